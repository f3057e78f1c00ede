// The PulseAudio endpoint backend against a real daemon of the test's own:
// what it lists and names, volume and mute in both directions (through the
// backend, checked with pactl, and the other way round), a change the server
// refuses, vanished devices, a killed daemon (every call comes back at
// once), and the same backend working again once the daemon is back. The
// backend answers from a mirror that the server's events keep current, so
// what pactl changes reaches it a moment later: those checks wait for it. The
// stopped daemon is in platform_audio_test.cpp.

#include "audio_backends.h"
#include "backends/pulse_connection.h"
#include "backends/pulse_core_audio.h"
#include "log_capture.h"
#include "private_pulse.h"
#include "qstring_literals.h"

#include <gtest/gtest.h>

#include <pulse/def.h>


#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace sonvara::testing {
namespace {

using namespace std::chrono_literals;

const QString kMainSink = QStringLiteral("spk_main");
const QString kSecondSink = QStringLiteral("spk_two");
const QString kMic = QStringLiteral("mic_main");
const QString kMainSinkText = u"Lautsprecher (Café Ü)"_q;
const QString kSecondSinkText = u"Kopfhörer Zwei – Ω"_q;
const QString kMicText = u"Mikrofon [Grüße]"_q;

// How long what one side changes may take to show on the other.
constexpr auto kSettle = 5000ms;

// The value of a result, or `fallback` for a failure.
template <class T>
T value_or(Result<T> r, T fallback) {
    return r.ok() ? std::move(r).value() : fallback;
}

template <class T>
T take(Result<T> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? std::string() : repr(Value(r.failure())).toStdString());
    if (!r.ok()) throw std::runtime_error("call failed");
    return std::move(r).value();
}

class PulseCoreAudioTest : public ::testing::Test {
protected:
    void SetUp() override { SONVARA_START_PRIVATE_PULSE(daemon_); }

    std::vector<QString> names(DataFlow flow) {
        auto enumerator = take(backend_.create_enumerator());
        auto collection = take(enumerator->enum_audio_endpoints(flow, kAllDeviceStates));
        std::vector<QString> out;
        const int n = take(collection->count());
        for (int i = 0; i < n; ++i) out.push_back(take(take(collection->item(i))->friendly_name()));
        return out;
    }

    std::unique_ptr<Endpoint> endpoint(DataFlow flow, const QString& friendly) {
        auto enumerator = take(backend_.create_enumerator());
        auto collection = take(enumerator->enum_audio_endpoints(flow, kAllDeviceStates));
        const int n = take(collection->count());
        for (int i = 0; i < n; ++i) {
            auto e = take(collection->item(i));
            if (take(e->friendly_name()) == friendly) return e;
        }
        ADD_FAILURE() << "no endpoint " << friendly.toStdString();
        throw std::runtime_error("no endpoint");
    }

    std::unique_ptr<EndpointVolume> volume(DataFlow flow, const QString& friendly) {
        return take(endpoint(flow, friendly)->activate_volume());
    }

    std::vector<int> pactl_volumes(DataFlow flow, const QString& device) {
        return daemon_.volumes(flow == DataFlow::Render, device);
    }
    bool pactl_mute(DataFlow flow, const QString& device) {
        return daemon_.muted(flow == DataFlow::Render, device);
    }

    void pactl_ok(const QStringList& args) {
        const CommandResult r = daemon_.pactl(args);
        ASSERT_EQ(r.exit_code, 0) << args.join(u' ').toStdString() << ": " << r.err.toStdString();
    }

    // Whether pactl comes to read these volumes, or this mute.
    bool daemon_shows(DataFlow flow, const QString& device, const std::vector<int>& volumes) {
        return wait_until([&] { return pactl_volumes(flow, device) == volumes; }, kSettle);
    }
    bool daemon_shows_mute(DataFlow flow, const QString& device, bool mute) {
        return wait_until([&] { return pactl_mute(flow, device) == mute; }, kSettle);
    }
    // Whether the backend comes to read this level, or this mute.
    static bool reads_level(EndpointVolume& v, float level, float tolerance = 0.0f) {
        return wait_until(
            [&] {
                auto l = v.get_master_volume_level_scalar();
                return l.ok() && std::fabs(l.value() - level) <= tolerance;
            },
            kSettle);
    }
    static bool reads_mute(EndpointVolume& v, bool mute) {
        return wait_until(
            [&] {
                auto m = v.get_mute();
                return m.ok() && m.value() == mute;
            },
            kSettle);
    }

    PrivatePulseDaemon daemon_{{{kMainSink, kMainSinkText}, {kSecondSink, kSecondSinkText}},
                               {{kMic, kMicText}}};
    // The connection's thread reads the environment whenever it connects, so
    // the daemon's is set before that thread starts and never while it runs.
    bool daemon_in_environment_ = (daemon_.use_in_this_process(), true);
    std::shared_ptr<PulseConnection> connection_ = std::make_shared<PulseConnection>();
    PulseCoreAudio backend_{connection_};
};

// The libpulse error code of a backend failure, checking its shape.
int pulse_code(const Failure& f) {
    EXPECT_EQ(f.kind, QStringLiteral("PulseAudioError"));
    EXPECT_EQ(f.args.size(), 2u) << repr(Value(f)).toStdString();
    if (f.args.empty()) return -1;
    const auto* code = std::get_if<std::int64_t>(&f.args.front().storage());
    return code ? static_cast<int>(*code) : -1;
}

TEST_F(PulseCoreAudioTest, ListsSinksAndNonMonitorSourcesByDescriptionWithTheServersDefaults) {
    EXPECT_EQ(names(DataFlow::Render), (std::vector<QString>{kMainSinkText, kSecondSinkText}));
    // The daemon also has a monitor source for each sink; they are no
    // capture endpoints.
    EXPECT_EQ(names(DataFlow::Capture), std::vector<QString>{kMicText});

    auto enumerator = take(backend_.create_enumerator());
    auto render = take(enumerator->default_audio_endpoint(DataFlow::Render, DeviceRole::Console));
    auto capture = take(enumerator->default_audio_endpoint(DataFlow::Capture, DeviceRole::Console));
    ASSERT_TRUE(render && capture);
    EXPECT_EQ(take(render->friendly_name()), kMainSinkText);
    EXPECT_EQ(take(capture->friendly_name()), kMicText);

    pactl_ok({QStringLiteral("set-default-sink"), kSecondSink});
    EXPECT_TRUE(wait_until(
        [&] {
            auto changed = enumerator->default_audio_endpoint(DataFlow::Render, DeviceRole::Console);
            return changed.ok() && changed.value() &&
                   value_or(changed.value()->friendly_name(), QString()) == kSecondSinkText;
        },
        kSettle));

    auto collection = take(enumerator->enum_audio_endpoints(DataFlow::Render, kAllDeviceStates));
    EXPECT_EQ(pulse_code(collection->item(2).failure()), PA_ERR_INVALID);
    EXPECT_EQ(pulse_code(collection->item(-1).failure()), PA_ERR_INVALID);
}

TEST_F(PulseCoreAudioTest, StateMaskWithoutActiveListsNothingAndUnknownBitsFail) {
    auto enumerator = take(backend_.create_enumerator());
    for (unsigned mask : {2u, 4u, 8u, 14u}) {
        auto c = take(enumerator->enum_audio_endpoints(DataFlow::Render, mask));
        EXPECT_EQ(take(c->count()), 0) << mask;
    }
    EXPECT_EQ(take(take(enumerator->enum_audio_endpoints(DataFlow::Render, 1u))->count()), 2);
    EXPECT_EQ(pulse_code(enumerator->enum_audio_endpoints(DataFlow::Render, 16u).failure()),
              PA_ERR_INVALID);
}

TEST_F(PulseCoreAudioTest, NoDefaultCaptureEndpointWhenTheDefaultSourceIsAMonitor) {
    auto enumerator = take(backend_.create_enumerator());
    ASSERT_TRUE(take(enumerator->default_audio_endpoint(DataFlow::Capture, DeviceRole::Console)));
    pactl_ok({QStringLiteral("set-default-source"), kMainSink + QStringLiteral(".monitor")});
    EXPECT_TRUE(wait_until(
        [&] {
            auto capture = enumerator->default_audio_endpoint(DataFlow::Capture, DeviceRole::Console);
            return capture.ok() && !capture.value();
        },
        kSettle));
}

struct FlowCase {
    DataFlow flow;
    QString device;
    QString text;
};

class PulseCoreAudioFlowTest : public PulseCoreAudioTest,
                               public ::testing::WithParamInterface<int> {
protected:
    FlowCase c() const {
        return GetParam() == 0 ? FlowCase{DataFlow::Render, kMainSink, kMainSinkText}
                               : FlowCase{DataFlow::Capture, kMic, kMicText};
    }
};

TEST_P(PulseCoreAudioFlowTest, VolumeAndMuteSetThroughTheBackendReachTheDaemon) {
    const FlowCase fc = c();
    auto v = volume(fc.flow, fc.text);

    // Reads show a change at once, before the server has answered it.
    ASSERT_TRUE(v->set_master_volume_level_scalar(0.5f).ok());
    EXPECT_EQ(take(v->get_master_volume_level_scalar()), 0.5f);
    EXPECT_TRUE(daemon_shows(fc.flow, fc.device, {32768, 32768}));

    ASSERT_TRUE(v->set_mute(true).ok());
    EXPECT_TRUE(take(v->get_mute()));
    EXPECT_TRUE(daemon_shows_mute(fc.flow, fc.device, true));
    ASSERT_TRUE(v->set_mute(false).ok());
    EXPECT_FALSE(take(v->get_mute()));
    EXPECT_TRUE(daemon_shows_mute(fc.flow, fc.device, false));

    // Changes in quick succession end where the last one went, in the
    // server and in what the backend reads once the server has answered.
    for (float level : {0.1f, 0.9f, 0.3f}) ASSERT_TRUE(v->set_master_volume_level_scalar(level).ok());
    EXPECT_TRUE(daemon_shows(fc.flow, fc.device, {19661, 19661}));
    EXPECT_EQ(take(v->get_master_volume_level_scalar()), 19661.0f / 65536.0f);
    ASSERT_TRUE(v->set_master_volume_level_scalar(0.5f).ok());
    EXPECT_TRUE(daemon_shows(fc.flow, fc.device, {32768, 32768}));

    // Levels outside 0..1 are refused and change nothing.
    for (float bad : {-0.01f, 1.01f, std::nanf("")})
        EXPECT_EQ(pulse_code(v->set_master_volume_level_scalar(bad).failure()),
                  PA_ERR_INVALID);
    EXPECT_EQ(pactl_volumes(fc.flow, fc.device), (std::vector<int>{32768, 32768}));
}

TEST_P(PulseCoreAudioFlowTest, VolumeAndMuteSetWithPactlReadThroughTheBackend) {
    const FlowCase fc = c();
    auto v = volume(fc.flow, fc.text);
    const QString set_volume = fc.flow == DataFlow::Render ? QStringLiteral("set-sink-volume")
                                                           : QStringLiteral("set-source-volume");
    const QString set_mute = fc.flow == DataFlow::Render ? QStringLiteral("set-sink-mute")
                                                         : QStringLiteral("set-source-mute");

    pactl_ok({set_volume, fc.device, QStringLiteral("19661")});
    EXPECT_TRUE(reads_level(*v, 19661.0f / 65536.0f));
    // The level is the channels' mean; louder than normal reads as 1.0.
    pactl_ok({set_volume, fc.device, QStringLiteral("40%"), QStringLiteral("80%")});
    EXPECT_TRUE(reads_level(*v, 0.6f, 1e-4f));
    pactl_ok({set_volume, fc.device, QStringLiteral("150%")});
    EXPECT_TRUE(reads_level(*v, 1.0f));
    pactl_ok({set_volume, fc.device, QStringLiteral("0")});
    EXPECT_TRUE(reads_level(*v, 0.0f));

    pactl_ok({set_mute, fc.device, QStringLiteral("1")});
    EXPECT_TRUE(reads_mute(*v, true));
    pactl_ok({set_mute, fc.device, QStringLiteral("0")});
    EXPECT_TRUE(reads_mute(*v, false));
}

TEST_P(PulseCoreAudioFlowTest, SettingTheLevelKeepsTheChannelBalance) {
    const FlowCase fc = c();
    auto v = volume(fc.flow, fc.text);
    const QString set_volume = fc.flow == DataFlow::Render ? QStringLiteral("set-sink-volume")
                                                           : QStringLiteral("set-source-volume");
    pactl_ok({set_volume, fc.device, QStringLiteral("20000"), QStringLiteral("40000")});
    ASSERT_TRUE(reads_level(*v, 30000.0f / 65536.0f));
    ASSERT_TRUE(v->set_master_volume_level_scalar(0.75f).ok());
    // Mean 49152 (0.75), ratio 1 : 2 kept.
    EXPECT_TRUE(daemon_shows(fc.flow, fc.device, {32768, 65536}));

    // From silence there is no balance left to keep: all channels alike.
    pactl_ok({set_volume, fc.device, QStringLiteral("0")});
    ASSERT_TRUE(reads_level(*v, 0.0f));
    ASSERT_TRUE(v->set_master_volume_level_scalar(0.25f).ok());
    EXPECT_TRUE(daemon_shows(fc.flow, fc.device, {16384, 16384}));
}

INSTANTIATE_TEST_SUITE_P(Flows, PulseCoreAudioFlowTest, ::testing::Values(0, 1),
                         [](const auto& info) {
                             return std::string(info.param == 0 ? "Sink" : "Source");
                         });

TEST_F(PulseCoreAudioTest, EveryWholePercentReadsBackAsTheSamePercent) {
    // Callers set percent / 100 and cut what they read back to whole
    // percent; a level read back a hair low would move the slider.
    auto v = volume(DataFlow::Render, kSecondSinkText);
    for (int percent = 0; percent <= 100; ++percent) {
        ASSERT_TRUE(v->set_master_volume_level_scalar(static_cast<float>(percent / 100.0)).ok());
        const float back = take(v->get_master_volume_level_scalar());
        EXPECT_EQ(static_cast<int>(back * 100), percent) << back;
    }
    // Unbalanced channels too, set once the server holds the last of those:
    // they were sent without waiting, and a change that came after pactl's
    // would undo it.
    ASSERT_TRUE(daemon_shows(DataFlow::Render, kSecondSink, {65536, 65536}));
    pactl_ok({QStringLiteral("set-sink-volume"), kSecondSink, QStringLiteral("12345"),
              QStringLiteral("54321")});
    ASSERT_TRUE(reads_level(*v, 33333.0f / 65536.0f));
    for (int percent : {1, 29, 36, 57, 99}) {
        ASSERT_TRUE(v->set_master_volume_level_scalar(static_cast<float>(percent / 100.0)).ok());
        const float back = take(v->get_master_volume_level_scalar());
        EXPECT_EQ(static_cast<int>(back * 100), percent) << back;
    }
}

TEST_F(PulseCoreAudioTest, AVanishedDeviceFailsAndItsNeighboursGoOn) {
    auto gone = endpoint(DataFlow::Render, kSecondSinkText);
    auto gone_volume = take(gone->activate_volume());
    auto stays = volume(DataFlow::Render, kMainSinkText);

    const CommandResult modules =
        daemon_.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    QString id;
    for (const QString& line : modules.out.split(u'\n'))
        if (line.contains(QStringLiteral("sink_name=") + kSecondSink)) id = line.section(u'\t', 0, 0);
    ASSERT_FALSE(id.isEmpty()) << modules.out.toStdString();
    pactl_ok({QStringLiteral("unload-module"), id});

    ASSERT_TRUE(wait_until([&] { return !gone->friendly_name().ok(); }, kSettle));
    EXPECT_EQ(pulse_code(gone->friendly_name().failure()), PA_ERR_NOENTITY);
    EXPECT_EQ(pulse_code(gone->activate_volume().failure()), PA_ERR_NOENTITY);
    EXPECT_EQ(pulse_code(gone_volume->get_master_volume_level_scalar().failure()),
              PA_ERR_NOENTITY);
    EXPECT_EQ(pulse_code(gone_volume->set_master_volume_level_scalar(0.5f).failure()),
              PA_ERR_NOENTITY);
    EXPECT_EQ(pulse_code(gone_volume->get_mute().failure()), PA_ERR_NOENTITY);
    EXPECT_EQ(pulse_code(gone_volume->set_mute(true).failure()), PA_ERR_NOENTITY);
    EXPECT_TRUE(repr(Value(gone_volume->get_mute().failure()))
                    .startsWith(QStringLiteral("PulseAudioError(5, '")));

    EXPECT_TRUE(stays->set_mute(true).ok());
    EXPECT_TRUE(take(stays->get_mute()));
    EXPECT_TRUE(daemon_shows_mute(DataFlow::Render, kMainSink, true));
    EXPECT_EQ(names(DataFlow::Render), std::vector<QString>{kMainSinkText});
}

TEST_F(PulseCoreAudioTest, AChangeTheServerRefusesIsLoggedAndTheReadsShowTheServersState) {
    LogCapture log;
    auto v = volume(DataFlow::Render, kSecondSinkText);
    auto main_volume = volume(DataFlow::Render, kMainSinkText);
    ASSERT_TRUE(v->set_mute(false).ok());
    const CommandResult modules =
        daemon_.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    QString id;
    for (const QString& line : modules.out.split(u'\n'))
        if (line.contains(QStringLiteral("sink_name=") + kSecondSink)) id = line.section(u'\t', 0, 0);
    ASSERT_FALSE(id.isEmpty()) << modules.out.toStdString();
    {
        // The loop thread cannot take in the removal meanwhile: the change is
        // sent to a device the server no longer has.
        const PulseConnection::Lock lock(*connection_);
        pactl_ok({QStringLiteral("unload-module"), id});
        ASSERT_TRUE(v->set_mute(true).ok());
        ASSERT_TRUE(v->set_master_volume_level_scalar(0.5f).ok());
    }
    // The next call of any kind writes the refusals.
    const QStringList refused{
        u"[hw_volume] SetMute failed: PulseAudioError(5, 'No such entity')"_q,
        u"[hw_volume] SetMasterVolumeLevelScalar failed: PulseAudioError(5, 'No such entity')"_q};
    EXPECT_TRUE(wait_until(
        [&] {
            (void)main_volume->get_mute();
            return log.messages() == refused;
        },
        kSettle))
        << log.messages().join(u'\n').toStdString();
    EXPECT_EQ(pulse_code(v->get_mute().failure()), PA_ERR_NOENTITY);
}

// Runs `call` and checks that it comes back with a failure; one that hangs
// ends the test at ctest's timeout. How long such calls take is measured by
// sonvara_pulse_timing_bench.
void expect_bounded_failure(const char* what, const std::function<Failure()>& call) {
    const Failure f = call();
    EXPECT_EQ(f.kind, QStringLiteral("PulseAudioError")) << what << ": " << repr(Value(f)).toStdString();
}

TEST_F(PulseCoreAudioTest, KilledDaemonGivesPromptFailuresAndTheSameBackendWorksOnceItIsBack) {
    auto enumerator = take(backend_.create_enumerator());
    auto sink = endpoint(DataFlow::Render, kMainSinkText);
    auto sink_volume = take(sink->activate_volume());
    ASSERT_TRUE(sink_volume->set_master_volume_level_scalar(0.5f).ok());

    // A restart between two calls goes unnoticed by the caller.
    daemon_.kill();
    QString error;
    ASSERT_TRUE(daemon_.start(&error)) << error.toStdString();
    ASSERT_TRUE(sink_volume->set_master_volume_level_scalar(0.5f).ok());

    daemon_.kill();
    // Once the backend has seen the connection end, every call fails at once.
    ASSERT_TRUE(wait_until([&] { return !sink_volume->get_mute().ok(); }, kSettle));
    expect_bounded_failure("get level", [&] {
        return sink_volume->get_master_volume_level_scalar().failure();
    });
    expect_bounded_failure("set level", [&] {
        return sink_volume->set_master_volume_level_scalar(0.2f).failure();
    });
    expect_bounded_failure("get mute", [&] { return sink_volume->get_mute().failure(); });
    expect_bounded_failure("set mute", [&] { return sink_volume->set_mute(true).failure(); });
    expect_bounded_failure("friendly name", [&] { return sink->friendly_name().failure(); });
    expect_bounded_failure("activate", [&] { return sink->activate_volume().failure(); });
    expect_bounded_failure("list endpoints", [&] {
        return enumerator->enum_audio_endpoints(DataFlow::Render, kAllDeviceStates).failure();
    });
    expect_bounded_failure("default endpoint", [&] {
        return enumerator->default_audio_endpoint(DataFlow::Capture, DeviceRole::Console).failure();
    });
    expect_bounded_failure("create enumerator",
                           [&] { return backend_.create_enumerator().failure(); });

    ASSERT_TRUE(daemon_.start(&error)) << error.toStdString();
    // Everything made before the daemon went works again: the devices are
    // back under their names.
    ASSERT_TRUE(sink_volume->set_master_volume_level_scalar(0.25f).ok());
    EXPECT_TRUE(daemon_shows(DataFlow::Render, kMainSink, {16384, 16384}));
    EXPECT_EQ(take(sink->friendly_name()), kMainSinkText);
    EXPECT_EQ(take(take(enumerator->enum_audio_endpoints(DataFlow::Capture, kAllDeviceStates))
                       ->count()),
              1);
    EXPECT_EQ(names(DataFlow::Render), (std::vector<QString>{kMainSinkText, kSecondSinkText}));
}

}  // namespace
}  // namespace sonvara::testing
