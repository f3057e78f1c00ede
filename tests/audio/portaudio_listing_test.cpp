// The PortAudio source listing against the fake PortAudio: merge order,
// duplicate keys, the channel-type filter, rates, failures and the one
// "[Enum]" line.

#include "portaudio_listing.h"

#include "device_names.h"
#include "fake_portaudio.h"
#include "log_capture.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sonvara {

// gtest output for records.
inline void PrintTo(const DeviceMeta& m, std::ostream* os) { *os << repr(to_value(m)).toStdString(); }

namespace {

using testing::FakePaDevice;
using testing::FakePortAudio;
using testing::LogCapture;
using testing::PaCall;
using testing::ScopedBackends;
using testing::operator""_q;

// Builds the record the listing is expected to give for a device, deriving the display name and
// key from the name and loopback flag. For example, record(2, "LAUTSPRECHER  (usb)", true, 8,
// 96000, 0) has display name "LAUTSPRECHER  (usb) [Loop]" and key "loop::lautsprecher (usb)".
DeviceMeta record(int pa_index, const QString& name, bool loopback, int channels, int rate,
                  int priority) {
    return DeviceMeta{pa_index,
                      name,
                      build_display_name(name, loopback),
                      loopback,
                      device_key(name, loopback),
                      channels,
                      rate,
                      priority};
}

// Reduces a listing to its PortAudio indexes so order and membership can be compared in one line.
// A record without an index shows as -100, which matches no real index.
std::vector<int> indexes(const std::vector<DeviceMeta>& list) {
    std::vector<int> out;
    for (const DeviceMeta& m : list) out.push_back(m.pa_index.value_or(-100));
    return out;
}

// The exact log line written when the WASAPI pass yields nothing for "output". It is compared
// literally, so its wording must match what the listing writes.
const QString kEnumLineOutput =
    u"[Enum] WASAPI-Host leer oder nicht verfügbar (channel='output'), Fallback: alle PortAudio-Geräte"_q;

// Each test lists against the fake PortAudio, which ScopedBackends installs for the whole test,
// while LogCapture collects what the listing writes.
class PortAudioListing : public ::testing::Test {
protected:
    LogCapture log;
    FakePortAudio pa;
    ScopedBackends backends{{.portaudio = &pa}};

    // Runs after every test body. It checks that each initialization made during the test was
    // ended and that nothing called PortAudio after terminating.
    void TearDown() override {
        EXPECT_EQ(pa.live_initializations(), 0);
        EXPECT_EQ(pa.calls_after_terminate(), 0);
    }
};

// WASAPI records come first in WASAPI order (1, then 3). After them come other host APIs' devices
// whose key is still new (4). Devices 0, 2 and 5 repeat a key already taken, and 6 is a loopback,
// so the input listing skips it.
TEST_F(PortAudioListing, WasapiFirstThenNewKeysOfAllHostApisInGlobalOrder) {
    pa.devices = {
        FakePaDevice::input(u"Mic A"_q),                            // 0: key taken by WASAPI
        FakePaDevice::wasapi_input(u"Mic B (VB-Audio Virtual Cable)"_q, 1, 44100.0),  // 1
        FakePaDevice::input(u"mic  b"_q),                           // 2: same key as 1
        FakePaDevice::wasapi_input(u"Mic A"_q, 2, 48000.0),         // 3
        FakePaDevice::input(u"QuadCast Line"_q, 4, 96000.0),        // 4: new key
        FakePaDevice::input(u"quadcast line"_q),                    // 5: key of 4
        FakePaDevice::wasapi_loopback(u"Lautsprecher"_q),           // 6: not an input
    };

    const std::vector<DeviceMeta> list = enumerate_wasapi_devices(u"input"_q);

    // Keys fold case and spacing and drop the "(VB-Audio Virtual Cable)" part: "mic  b" and "Mic B
    // (VB-Audio Virtual Cable)" both become "input::mic b". The priority of 8 for QuadCast is what
    // the listing gives.
    const std::vector<DeviceMeta> expected{
        {1, u"Mic B (VB-Audio Virtual Cable)"_q, u"Mic B"_q, false, u"input::mic b"_q, 1, 44100, 0},
        {3, u"Mic A"_q, u"Mic A"_q, false, u"input::mic a"_q, 2, 48000, 0},
        {4, u"QuadCast Line"_q, u"QuadCast Line"_q, false, u"input::quadcast line"_q, 4, 96000, 8},
    };
    EXPECT_EQ(list, expected);
    EXPECT_TRUE(log.messages().isEmpty());
    // A listing without a handed-in initialization initializes once and terminates once.
    EXPECT_EQ(pa.successful_initializations(), 1);
    EXPECT_EQ(pa.terminate_calls(), 1);
}

// Device 2 shares device 0's key, so it takes device 0's place at the front rather than being
// appended. Headset keeps its place after it, giving {2, 1}.
TEST_F(PortAudioListing, LaterWasapiRecordWithKnownKeyReplacesEarlierAtItsPosition) {
    pa.devices = {
        FakePaDevice::wasapi_loopback(u"Lautsprecher (USB)"_q, 2, 44100.0),  // 0
        FakePaDevice::wasapi_loopback(u"Headset"_q),                         // 1
        FakePaDevice::wasapi_loopback(u"LAUTSPRECHER  (usb)"_q, 8, 96000.0),  // 2: key of 0
        FakePaDevice::input(u"lautsprecher (usb)"_q),                        // 3: not loopback
    };
    pa.devices[3].is_loopback = true;  // another host API, key of 0: dropped

    const std::vector<DeviceMeta> list = enumerate_wasapi_devices(u"output"_q);

    ASSERT_EQ(indexes(list), (std::vector<int>{2, 1}));
    EXPECT_EQ(list[0], record(2, u"LAUTSPRECHER  (usb)"_q, true, 8, 96000, 0));
    EXPECT_EQ(list[0].display_name, u"LAUTSPRECHER  (usb) [Loop]"_q);
    EXPECT_EQ(list[0].device_key, u"loop::lautsprecher (usb)"_q);
    // Headset gets priority 0 under "output", while the Realtek speaker in the next test gets 5,
    // so priority depends on more than the channel type.
    EXPECT_EQ(list[1].priority, 0);
}

// The same device gets priority 5 when listed as "output" and 0 when listed as "extra".
TEST_F(PortAudioListing, PriorityFollowsTheListingsChannelType) {
    pa.devices = {FakePaDevice::wasapi_loopback(u"Lautsprecher (Realtek)"_q)};
    EXPECT_EQ(enumerate_wasapi_devices(u"output"_q).at(0).priority, 5);
    EXPECT_EQ(enumerate_wasapi_devices(u"extra"_q).at(0).priority, 0);
}

// Every way of having no usable WASAPI devices writes the line once and
// lists the other host APIs' devices in global order.
TEST_F(PortAudioListing, WithoutUsableWasapiWritesOneLineAndListsAllHostApis) {
    // setup changes a fresh fake so that the WASAPI pass finds nothing usable; expected is the
    // resulting order of indexes.
    struct Case {
        const char* what;
        void (*setup)(FakePortAudio&);
        std::vector<int> expected;
    };
    // The WASAPI loopback device 1, met again under its global index, is
    // listed by the all-devices pass when the WASAPI pass gave nothing.
    const Case cases[] = {
        {"no WASAPI host API", [](FakePortAudio& p) { p.has_wasapi = false; }, {1, 2, 3}},
        {"index fails", [](FakePortAudio& p) { p.fail(PaCall::WasapiHostApiIndex); }, {1, 2, 3}},
        {"info fails", [](FakePortAudio& p) { p.fail(PaCall::HostApiInfo); }, {1, 2, 3}},
        {"device count missing", [](FakePortAudio& p) { p.wasapi_device_count.emplace(); },
         {1, 2, 3}},
        {"device count 0", [](FakePortAudio& p) { p.wasapi_device_count = 0; }, {1, 2, 3}},
        {"WASAPI devices do not fit", [](FakePortAudio& p) { p.devices[1].is_loopback = false; },
         {2, 3}},
    };
    // Each case gets its own fake, installed for this iteration only, so a failure set by one case
    // cannot reach the next. The log is cleared so that exactly this case's line is counted.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortAudio fake;
        ScopedBackends use({.portaudio = &fake});
        fake.devices = {
            FakePaDevice::input(u"Stereo Mix"_q),
            FakePaDevice::wasapi_loopback(u"WASAPI Loop"_q),
            FakePaDevice::input(u"Loop 2"_q, 0),
            FakePaDevice::input(u"Loop 1"_q, 2),
        };
        // Devices 2 and 3 are marked as loopbacks so the output filter keeps them. Device 0 is a
        // plain input and never appears in an output listing.
        fake.devices[2].is_loopback = true;
        fake.devices[3].is_loopback = true;
        c.setup(fake);
        log.clear();

        // The fallback lists by global index (1, 2, 3), not in WASAPI order. In the last case
        // device 1 is no longer a loopback, leaving {2, 3}.
        EXPECT_EQ(indexes(enumerate_wasapi_devices(u"output"_q)), c.expected);
        EXPECT_EQ(log.messages(), QStringList{kEnumLineOutput});
        EXPECT_EQ(fake.live_initializations(), 0);
    }
}

// "output" takes loopbacks even with 0 channels. "input" takes non-loopbacks with channels, and a
// missing loopback flag counts as not loopback (5). "extra" takes either kind but only with
// channels. Type names are case-sensitive.
TEST_F(PortAudioListing, ChannelTypeFilter) {
    FakePaDevice no_flags;
    no_flags.name = u"no flags"_q;
    no_flags.is_loopback.reset();
    no_flags.max_input_channels.reset();
    FakePaDevice unflagged_input = FakePaDevice::input(u"unflagged input"_q, 1);
    unflagged_input.is_loopback.reset();
    pa.devices = {
        FakePaDevice::wasapi_loopback(u"loop 0ch"_q, 0),  // 0
        FakePaDevice::wasapi_loopback(u"loop 2ch"_q, 2),  // 1
        FakePaDevice::input(u"input 2ch"_q, 2),           // 2
        FakePaDevice::input(u"input 0ch"_q, 0),           // 3
        no_flags,                                         // 4
        unflagged_input,                                  // 5
    };

    struct Case {
        QString channel_type;
        std::vector<int> expected;
        // Whether the WASAPI pass finds a matching device. If it finds none, exactly one fallback
        // line is expected. Devices 0 and 1 are WASAPI loopbacks, so "input" falls back.
        bool wasapi_fits;
    };
    const Case cases[] = {
        {u"output"_q, {0, 1}, true},
        {u"input"_q, {2, 5}, false},
        {u"extra"_q, {1, 2, 5}, true},
        {u"Output"_q, {}, false},
        {u""_q, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel_type.toStdString());
        log.clear();
        EXPECT_EQ(indexes(enumerate_wasapi_devices(c.channel_type)), c.expected);
        EXPECT_EQ(log.messages().size(), c.wasapi_fits ? 0 : 1);
    }
    const std::vector<DeviceMeta> inputs = enumerate_wasapi_devices(u"input"_q);
    // The unflagged input keeps its single channel and is listed as not a loopback.
    EXPECT_EQ(inputs.at(1), record(5, u"unflagged input"_q, false, 1, 48000, 0));
    // A 0-channel loopback is still listed, with max_input_channels 0.
    EXPECT_EQ(enumerate_wasapi_devices(u"output"_q).at(0).max_input_channels, 0);
}

// An unknown channel type lists nothing. Its line quotes the type with the apostrophe and newline
// backslash-escaped, and the raw log holds exactly one CRLF, so the embedded newline did not break
// the line.
TEST_F(PortAudioListing, OtherChannelTypeShowsItInTheLine) {
    pa.devices = {FakePaDevice::wasapi_input(u"Mic"_q)};
    EXPECT_TRUE(enumerate_wasapi_devices(u"it's \"odd\"\n"_q).empty());
    EXPECT_EQ(log.messages(),
              QStringList{u"[Enum] WASAPI-Host leer oder nicht verfügbar (channel='it\\'s \"odd\"\\n'), "
                          u"Fallback: alle PortAudio-Geräte"_q});
    EXPECT_EQ(log.bytes().count("\r\n"), 1);
}

// Zero, missing and 0.4 all give 48000. Fractions are cut toward zero, so 44100.9 gives 44100 and
// 22050.5 gives 22050. NaN, infinity and 1e12 remove the device from the list.
TEST_F(PortAudioListing, SampleRates) {
    struct Case {
        std::optional<double> rate;
        std::optional<int> expected;  // none: device left out
    };
    const Case cases[] = {
        {0.0, 48000},       {std::nullopt, 48000}, {44100.0, 44100},
        {44100.9, 44100},   {22050.5, 22050},      {192000.0, 192000},
        {0.4, 48000},       {std::nan(""), {}},    {INFINITY, {}},
        {1e12, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate ? std::to_string(*c.rate) : "missing");
        FakePaDevice dev = FakePaDevice::wasapi_input(u"Mic"_q);
        dev.default_sample_rate = c.rate;
        // "Other" is always listed at index 1, so a dropped "Mic" shows as the list {1}.
        pa.devices = {dev, FakePaDevice::wasapi_input(u"Other"_q, 2, 32000.0)};
        const std::vector<DeviceMeta> list = enumerate_wasapi_devices(u"extra"_q);
        if (c.expected) {
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list[0].default_sample_rate, *c.expected);
        } else {
            EXPECT_EQ(indexes(list), std::vector<int>{1});
        }
    }
}

// When initialization fails, nothing else is called: no device count, no terminate and no fallback
// line.
TEST_F(PortAudioListing, FailingInitialisationGivesEmptyListAndNoLine) {
    pa.devices = {FakePaDevice::input(u"Mic"_q)};
    pa.fail(PaCall::Initialize);
    EXPECT_TRUE(enumerate_wasapi_devices(u"input"_q).empty());
    EXPECT_TRUE(log.messages().isEmpty());
    EXPECT_EQ(pa.terminate_calls(), 0);
    EXPECT_EQ(pa.calls(PaCall::DeviceCount), 0);
}

// A handed-in initialization is only borrowed. The listing neither initializes nor terminates, and
// the handle stays live for its owner. The WASAPI "Mic 2" (1) still comes before "Mic" (0).
TEST_F(PortAudioListing, HandedInInitialisationIsNeitherInitialisedNorTerminated) {
    pa.devices = {FakePaDevice::input(u"Mic"_q), FakePaDevice::wasapi_input(u"Mic 2"_q)};
    auto init = pa.initialize();
    ASSERT_TRUE(init);
    const int inits = pa.initialize_calls();

    const std::vector<DeviceMeta> list = enumerate_wasapi_devices(u"input"_q, init.value().get());

    EXPECT_EQ(indexes(list), (std::vector<int>{1, 0}));
    EXPECT_EQ(pa.initialize_calls(), inits);
    EXPECT_EQ(pa.terminate_calls(), 0);
    EXPECT_EQ(pa.live_initializations(), 1);
    // Still usable by its owner.
    EXPECT_TRUE(init.value()->device_count());
}

TEST_F(PortAudioListing, UnreadableDevicesAreLeftOutSilently) {
    pa.devices = {
        FakePaDevice::wasapi_input(u"W0"_q),  // 0
        FakePaDevice::wasapi_input(u"W1"_q),  // 1: host-API number 1 cannot be mapped
        FakePaDevice::wasapi_input(u"W2"_q),  // 2: info fails once (in the WASAPI pass)
        FakePaDevice::input(u"A3"_q),         // 3: info always fails
        FakePaDevice::input(u"A4"_q),         // 4
    };
    pa.fail(PaCall::HostApiDeviceIndex, 1);
    pa.fail(PaCall::DeviceInfo, 2, 1);
    pa.fail(PaCall::DeviceInfo, 3);

    // W1 and W2 are met again in the all-devices pass, behind the WASAPI
    // records.
    EXPECT_EQ(indexes(enumerate_wasapi_devices(u"input"_q)), (std::vector<int>{0, 1, 2, 4}));
    // No line is written, because the WASAPI pass still produced W0.
    EXPECT_TRUE(log.messages().isEmpty());
}

// When the device count cannot be read, the all-devices pass is skipped without a line, and A1 is
// lost while W0 stays.
TEST_F(PortAudioListing, UnreadableDeviceCountKeepsTheWasapiRecordsOnly) {
    pa.devices = {FakePaDevice::wasapi_input(u"W0"_q), FakePaDevice::input(u"A1"_q)};
    pa.fail(PaCall::DeviceCount);
    EXPECT_EQ(indexes(enumerate_wasapi_devices(u"input"_q)), std::vector<int>{0});
    EXPECT_TRUE(log.messages().isEmpty());
}

// A failing terminate is tried once and does not discard the listing.
TEST_F(PortAudioListing, FailingTerminateIsIgnored) {
    pa.devices = {FakePaDevice::input(u"A0"_q)};
    pa.fail(PaCall::Terminate);
    EXPECT_EQ(indexes(enumerate_wasapi_devices(u"input"_q)), std::vector<int>{0});
    EXPECT_EQ(pa.terminate_calls(), 1);
}

// Control characters, quotes, line breaks, an emoji, a no-break space, placeholders and the empty
// name all reach device_name and display_name unchanged.
TEST_F(PortAudioListing, UnusualNamesPassUnharmed) {
    const QString names[] = {
        u"Mic\x01\x7f\t(ctl)"_q,
        u"It's \"quoted\""_q,
        u"Zeile 1\nZeile 2\r"_q,
        u"Mikro \U0001F3A4 \u00a0%1 %2"_q,
        u""_q,
    };
    // With no WASAPI host API every device comes from the all-devices pass, so exactly one
    // fallback line is written.
    pa.has_wasapi = false;
    pa.devices.clear();
    for (const QString& n : names) pa.devices.push_back(FakePaDevice::input(n));
    FakePaDevice unnamed = FakePaDevice::input(QString());
    unnamed.name.reset();
    pa.devices.push_back(unnamed);  // same key as the empty name: dropped

    const std::vector<DeviceMeta> list = enumerate_wasapi_devices(u"input"_q);

    ASSERT_EQ(list.size(), std::size(names));
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].device_name, names[i]);
        EXPECT_EQ(list[i].display_name, names[i]);
    }
    // In the key, the space plus no-break space collapse to one space and letters are lowercased.
    EXPECT_EQ(list[3].device_key, u"input::mikro \U0001F3A4 %1 %2"_q);
    EXPECT_EQ(list[4].device_key, u"input::"_q);
    // repr shows the line breaks escaped, proving the name kept its raw newline and carriage
    // return.
    EXPECT_EQ(repr(Value(list[2].device_name)), u"'Zeile 1\\nZeile 2\\r'"_q);
    EXPECT_EQ(log.messages().size(), 1);
}

}  // namespace
}  // namespace sonvara
