// The microphone listing against fake endpoints, a fake PortAudio and a
// manual clock: the join of endpoints with PortAudio inputs, and the
// attempts with their pauses and log lines.

#include "input_listing.h"

#include "device_names.h"
#include "fake_endpoints.h"
#include "fake_portaudio.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonvara {

// This is declared in namespace sonvara so GoogleTest finds it by argument-dependent lookup and
// prints a mismatched DeviceMeta through repr(to_value(m)).
inline void PrintTo(const DeviceMeta& m, std::ostream* os) { *os << repr(to_value(m)).toStdString(); }

namespace {

using testing::EpCall;
using testing::EpFailure;
using testing::FakeCoreAudio;
using testing::FakePaDevice;
using testing::FakePortAudio;
using testing::LogCapture;
using testing::ManualClock;
using testing::ScopedBackends;
using testing::operator""_q;
using ::testing::DoubleNear;
using ::testing::ElementsAre;

// Returns the device names in list order, so a test can compare order and membership in one step.
std::vector<QString> names(const std::vector<DeviceMeta>& list) {
    std::vector<QString> out;
    for (const DeviceMeta& m : list) out.push_back(m.device_name);
    return out;
}

// These build the expected log lines for attempt `n` of four.
QString empty_line(int n) {
    return u"[InputEnum] leere Geräteliste, erneuter Versuch "_q + QString::number(n) + u"/4"_q;
}
QString failed_line(int n, const QString& error) {
    return u"[InputEnum] Versuch "_q + QString::number(n) + u"/4 fehlgeschlagen: "_q + error;
}

// This text is logged for an injected failure that sets no failure of its own, as the tests below
// show.
const QString kNotFound = u"OSError(-2147023728, 'Element nicht gefunden.')"_q;
// What the PortAudio listing writes when it finds no WASAPI input.
const QString kEnumInput =
    u"[Enum] WASAPI-Host leer oder nicht verfügbar (channel='input'), Fallback: alle PortAudio-Geräte"_q;

// TearDown requires that each PortAudio initialization a test made has been released again.
class InputListing : public ::testing::Test {
protected:
    LogCapture log;
    FakePortAudio pa;
    FakeCoreAudio core;
    ManualClock clock;
    ScopedBackends backends{{.portaudio = &pa, .core_audio = &core, .clock = &clock}};

    void TearDown() override { EXPECT_EQ(pa.live_initializations(), 0); }
};

// Endpoints come first in the order they were added, and only the capture flow counts. The
// unplugged, disabled and not-present endpoints are listed too, and the one state mask queried is
// 15. The endpoint whose key repeats an earlier one is dropped. Then come the PortAudio inputs
// whose key no endpoint has, without the loopback at index 4. Index 3 appears both as the match
// for two endpoints and on its own, because its own key belongs to no endpoint.
TEST_F(InputListing, JoinsEndpointsWithPortAudioInputs) {
    pa.devices = {
        FakePaDevice::wasapi_input(u"Line In (Realtek)"_q, 2, 44100.0),           // 0
        FakePaDevice::wasapi_input(u"LINE"_q, 1, 22050.0),                        // 1
        FakePaDevice::wasapi_input(u"mikrofon  (USB Audio Device)"_q, 4, 96000.0),  // 2
        FakePaDevice::wasapi_input(u"Headset Microphone (G2000)"_q, 2, 32000.0),   // 3
        FakePaDevice::wasapi_loopback(u"Headset"_q),                               // 4
        FakePaDevice::input(u"Only PortAudio"_q, 2, 48000.0),                      // 5
    };
    core.add_endpoint(DataFlow::Render, u"Lautsprecher"_q);  // another flow
    core.add_endpoint(DataFlow::Capture, u"Mikrofon (USB Audio Device)"_q);
    core.add_endpoint(DataFlow::Capture, u"Line"_q, testing::kStateUnplugged);
    core.add_endpoint(DataFlow::Capture, u"Headset  Microphone"_q);  // contained in 3
    core.add_endpoint(DataFlow::Capture, u"QuadCast (VB-Audio Virtual Cable)"_q,
                      testing::kStateDisabled);
    core.add_endpoint(DataFlow::Capture, u"MIKROFON (usb audio  device)"_q);  // same key
    core.add_endpoint(DataFlow::Capture, u"Headset Microphone (G2000) Extra"_q,
                      testing::kStateNotPresent);  // contains 3

    const std::vector<DeviceMeta> list = enumerate_windows_input_devices();

    const std::vector<DeviceMeta> expected{
        // exact canonical match: the endpoint's name with the entry's values
        {2, u"Mikrofon (USB Audio Device)"_q, u"Mikrofon (USB Audio Device)"_q, false,
         u"input::mikrofon (usb audio device)"_q, 4, 96000, 0},
        // an exact match wins over an earlier containment match
        {1, u"Line"_q, u"Line"_q, false, u"input::line"_q, 1, 22050, 0},
        // containment either way borrows the entry's values
        {3, u"Headset  Microphone"_q, u"Headset  Microphone"_q, false, u"input::headset microphone"_q,
         2, 32000, 10},
        // no match
        {std::nullopt, u"QuadCast (VB-Audio Virtual Cable)"_q, u"QuadCast"_q, false,
         u"input::quadcast"_q, 2, 48000, 8},
        {3, u"Headset Microphone (G2000) Extra"_q, u"Headset Microphone (G2000) Extra"_q, false,
         u"input::headset microphone (g2000) extra"_q, 2, 32000, 10},
        // then the PortAudio inputs whose key no endpoint has, in list order
        {0, u"Line In (Realtek)"_q, u"Line In (Realtek)"_q, false, u"input::line in (realtek)"_q, 2,
         44100, 0},
        {3, u"Headset Microphone (G2000)"_q, u"Headset Microphone (G2000)"_q, false,
         u"input::headset microphone (g2000)"_q, 2, 32000, 10},
        {5, u"Only PortAudio"_q, u"Only PortAudio"_q, false, u"input::only portaudio"_q, 2, 48000,
         0},
    };
    EXPECT_EQ(list, expected);
    EXPECT_TRUE(log.messages().isEmpty());
    EXPECT_TRUE(clock.pauses().empty());
    EXPECT_EQ(core.state_masks(), std::vector<unsigned>{15});
    EXPECT_EQ(pa.successful_initializations(), 1);
}

// An empty friendly name never makes a containment match. It matches exactly only a PortAudio name
// that canonicalizes to empty, here " " at index 1. "Mic" then follows as an unmatched PortAudio
// input.
TEST_F(InputListing, EmptyFriendlyNameMatchesOnlyAnEmptyPortAudioName) {
    struct Case {
        const char* what;
        std::vector<QString> pa_names;
        std::optional<int> expected_index;  // the endpoint's pa_index
    };
    const Case cases[] = {
        {"no containment for the empty name", {u"Mic"_q}, std::nullopt},
        {"exact match with an empty name", {u"Mic"_q, u" "_q}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortAudio fake;
        FakeCoreAudio endpoints;
        ScopedBackends use({.portaudio = &fake, .core_audio = &endpoints});
        for (const QString& n : c.pa_names) fake.devices.push_back(FakePaDevice::wasapi_input(n));
        endpoints.add_endpoint(DataFlow::Capture, QString());

        const std::vector<DeviceMeta> list = enumerate_windows_input_devices();

        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0].device_name, QString());
        EXPECT_EQ(list[0].device_key, u"input::"_q);
        EXPECT_EQ(list[0].pa_index, c.expected_index);
        EXPECT_EQ(names(list).at(1), u"Mic"_q);
    }
}

// "\t" canonicalizes to empty and so is contained in "foo". Entry 0 comes before "Foo Bar" in list
// order and wins, so the endpoint takes its 8000 Hz rate. Neither entry's key is "input::foo", so
// both are listed after it.
TEST_F(InputListing, PortAudioNameThatCanonicalisesToEmptyIsContainedInEveryName) {
    pa.devices = {FakePaDevice::wasapi_input(u"\t"_q, 1, 8000.0), FakePaDevice::wasapi_input(u"Foo Bar"_q)};
    core.add_endpoint(DataFlow::Capture, u"Foo"_q);
    const std::vector<DeviceMeta> list = enumerate_windows_input_devices();
    ASSERT_EQ(names(list), (std::vector<QString>{u"Foo"_q, u"\t"_q, u"Foo Bar"_q}));
    EXPECT_EQ(list[0].pa_index, 0);
    EXPECT_EQ(list[0].default_sample_rate, 8000);
}

// With no endpoints and no PortAudio devices, all four attempts come up empty. Attempt n pauses
// 0.12 × n seconds, the last one included, so the pauses total 1.2. The WASAPI fallback line is
// logged once per attempt and once more for the final listing.
TEST_F(InputListing, EveryAttemptEmpty) {
    const std::vector<DeviceMeta> list = enumerate_windows_input_devices();

    EXPECT_TRUE(list.empty());
    // Each attempt's PortAudio listing and the final one write their own line.
    EXPECT_EQ(log.messages(), (QStringList{kEnumInput, empty_line(1), kEnumInput, empty_line(2),
                                           kEnumInput, empty_line(3), kEnumInput, empty_line(4),
                                           kEnumInput}));
    EXPECT_THAT(clock.pauses(), ElementsAre(DoubleNear(0.12, 1e-12), DoubleNear(0.24, 1e-12),
                                            DoubleNear(0.36, 1e-12), DoubleNear(0.48, 1e-12)));
    EXPECT_NEAR(clock.total_paused(), 1.2, 1e-9);
    EXPECT_EQ(core.calls(EpCall::CreateEnumerator), 4);
    // Four attempts and the final listing each take PortAudio once.
    EXPECT_EQ(pa.successful_initializations(), 5);
}

// A WASAPI input exists, so no fallback line is logged. The single failure costs one 0.12-second
// pause.
TEST_F(InputListing, FirstAttemptFailsSecondSucceeds) {
    pa.devices = {FakePaDevice::wasapi_input(u"PA Mic"_q)};
    core.add_endpoint(DataFlow::Capture, u"Mic"_q);
    core.fail({.call = EpCall::CreateEnumerator, .times = 1});

    const std::vector<DeviceMeta> list = enumerate_windows_input_devices();

    EXPECT_EQ(names(list), (std::vector<QString>{u"Mic"_q, u"PA Mic"_q}));
    EXPECT_EQ(log.messages(), QStringList{failed_line(1, kNotFound)});
    EXPECT_THAT(clock.pauses(), ElementsAre(DoubleNear(0.12, 1e-12)));
}

// The injected failures hit four successive steps, each once. The FriendlyName failure has no
// count and still fails attempt 4. After the retries, the last failure is logged and only the
// non-loopback PortAudio input is returned. The texts follow the repr pattern: the single quote in
// the COMError message forces double quotes, and its line feed is written escaped.
TEST_F(InputListing, EveryAttemptFailsThenPortAudioInputs) {
    pa.devices = {FakePaDevice::wasapi_input(u"PA Mic"_q), FakePaDevice::wasapi_loopback(u"Loop"_q)};
    const auto mic = core.add_endpoint(DataFlow::Capture, u"Mic"_q);
    // Each attempt gets one step further before it fails.
    core.fail({.call = EpCall::CreateEnumerator,
               .failure = Failure(u"OSError"_q, {Value(-2147221164), Value(u"Klasse nicht registriert"_q)}),
               .times = 1});
    core.fail({.call = EpCall::EnumEndpoints, .times = 1, .flow = DataFlow::Capture});
    core.fail({.call = EpCall::Count,
               .failure = Failure::with_message(u"COMError"_q, u"Zeile 1\nZeile 'zwei'"_q),
               .times = 1});
    core.fail({.call = EpCall::FriendlyName,
               .failure = Failure(u"OSError"_q, {Value(-2147024891), Value(u"Zugriff verweigert"_q)}),
               .endpoint = mic});

    const std::vector<DeviceMeta> list = enumerate_windows_input_devices();

    EXPECT_EQ(names(list), std::vector<QString>{u"PA Mic"_q});
    EXPECT_EQ(log.messages(),
              (QStringList{
                  failed_line(1, u"OSError(-2147221164, 'Klasse nicht registriert')"_q),
                  failed_line(2, kNotFound),
                  failed_line(3, u"COMError(\"Zeile 1\\nZeile 'zwei'\")"_q),
                  failed_line(4, u"OSError(-2147024891, 'Zugriff verweigert')"_q),
                  u"[InputEnum] Windows-Enumeration nach Retries: OSError(-2147024891, 'Zugriff verweigert')"_q,
              }));
    // No failure text splits a log line.
    EXPECT_EQ(log.bytes().count("\r\n"), 5);
    EXPECT_NEAR(clock.total_paused(), 1.2, 1e-9);
}

// Attempt 1 fails after its PortAudio listing has already logged the fallback line. The closing
// line still reports that failure even though the attempts after it were only empty.
TEST_F(InputListing, FailedThenEmptyAttemptsStillReportTheFailure) {
    core.fail({.call = EpCall::Count, .times = 1});

    EXPECT_TRUE(enumerate_windows_input_devices().empty());

    // Attempt 1 fails after its PortAudio listing.
    EXPECT_EQ(log.messages(),
              (QStringList{kEnumInput, failed_line(1, kNotFound), kEnumInput, empty_line(2),
                           kEnumInput, empty_line(3), kEnumInput, empty_line(4),
                           u"[InputEnum] Windows-Enumeration nach Retries: "_q + kNotFound,
                           kEnumInput}));
    EXPECT_NEAR(clock.total_paused(), 1.2, 1e-9);
}

// Item 1 fails in two attempts, and each failure discards that attempt's readable endpoint too.
// Attempt 3 lists everything again, so no duplicates are carried over from earlier attempts.
TEST_F(InputListing, OneUnreadableEndpointFailsTheWholeAttempt) {
    pa.devices = {FakePaDevice::wasapi_input(u"PA Mic"_q)};
    core.add_endpoint(DataFlow::Capture, u"Readable"_q);
    core.add_endpoint(DataFlow::Capture, u"Other"_q);
    core.fail({.call = EpCall::Item, .times = 2, .flow = DataFlow::Capture, .index = 1});

    const std::vector<DeviceMeta> list = enumerate_windows_input_devices();

    // Attempts 1 and 2 fail on item 1; attempt 3 lists everything afresh.
    EXPECT_EQ(names(list), (std::vector<QString>{u"Readable"_q, u"Other"_q, u"PA Mic"_q}));
    EXPECT_EQ(log.messages(), (QStringList{failed_line(1, kNotFound), failed_line(2, kNotFound)}));
    EXPECT_THAT(clock.pauses(), ElementsAre(DoubleNear(0.12, 1e-12), DoubleNear(0.24, 1e-12)));
}

// Quotes, a line feed, a control character, an astral character and "%1" all reach the name and
// the display name unchanged. The PortAudio name equals the endpoint's canonical form, so they
// match exactly. It shares the endpoint's key, so it is not listed a second time.
TEST_F(InputListing, UnusualFriendlyNamesPassUnharmed) {
    const QString odd = u"Mic \"A\" it's\n\x01 \U0001F3A4 %1"_q;
    core.add_endpoint(DataFlow::Capture, odd);
    pa.devices = {FakePaDevice::wasapi_input(u"mic \"a\" it's \x01 \U0001F3A4 %1"_q, 1)};

    const std::vector<DeviceMeta> list = enumerate_windows_input_devices();

    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].device_name, odd);
    EXPECT_EQ(list[0].display_name, odd);
    EXPECT_EQ(list[0].pa_index, 0);
    EXPECT_EQ(list[0].device_key, device_key(odd, false));
}

}  // namespace
}  // namespace sonvara
