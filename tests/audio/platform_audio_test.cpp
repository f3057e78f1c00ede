// The platform's two PulseAudio backends as start-up installs them, over one
// connection: both reach the daemon, and a daemon that hangs with its socket
// open (SIGSTOP) costs one timeout, after which both backends fail at once
// for the back-off. Prints how long such a daemon holds the GUI thread per
// minute under the load of two strips; the times of single calls are
// measured by sonvara_pulse_timing_bench.
//
// Only the call timeout itself is a time the checks rely on: a call that
// asks the hanging daemon takes at least that long, whatever the load, and a
// call that fails at once comes back before it.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "backends/platform_audio.h"
#include "backends/pulse_connection.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "portaudio_listing.h"
#include "private_pulse.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <gtest/gtest.h>

#include <pulse/def.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sonvara::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const QString kDeskSink = u"spk_desk"_q;
const QString kDeskText = u"Lautsprecher (Café Ü)"_q;
const ToneMicrophone kMic{{u"mic_tone"_q, u"Mikrofon „Grüße“"_q},
                          {u"mic_feed"_q, u"Zuspielung Ä"_q}};
const double kBackoff = std::chrono::duration<double>(PulseConnection::kDefaultBackoff).count();
constexpr auto kTimeout = PulseConnection::kDefaultCallTimeout;
// A call that has not come back by then hangs.
constexpr auto kHang = 30s;

class PlatformAudioTest : public ::testing::Test {
protected:
    void SetUp() override { SONVARA_START_PRIVATE_PULSE(daemon_); }

    // The volume of the endpoint with that friendly name.
    static std::unique_ptr<EndpointVolume> volume(CoreAudio& core_audio, DataFlow flow,
                                                  const QString& friendly) {
        auto enumerator = core_audio.create_enumerator();
        if (!enumerator) return nullptr;
        auto collection = enumerator.value()->enum_audio_endpoints(flow, kAllDeviceStates);
        if (!collection) return nullptr;
        for (int i = 0; i < collection.value()->count().value(); ++i) {
            auto endpoint = std::move(collection.value()->item(i)).value();
            if (endpoint->friendly_name().value() == friendly)
                return std::move(endpoint->activate_volume()).value();
        }
        return nullptr;
    }

    LogCapture log;
    PrivatePulseDaemon daemon_{{{kDeskSink, kDeskText}}, {}, {kMic}};
};

TEST_F(PlatformAudioTest, StartUpInstallsBothPulseAudioBackendsForEveryCaller) {
    PlatformAudio& installed = install_platform_audio();
    EXPECT_EQ(&portaudio_backend(), &installed.portaudio());
    EXPECT_EQ(&core_audio_backend(), installed.core_audio.get());
    EXPECT_NE(&portaudio_backend(), &real_portaudio());
    EXPECT_EQ(&install_platform_audio(), &installed);

    std::vector<QString> loopbacks;
    for (const DeviceMeta& m : enumerate_wasapi_devices(u"output"_q))
        loopbacks.push_back(m.device_name);
    EXPECT_EQ(loopbacks, (std::vector<QString>{kDeskText + u" [Loopback]"_q,
                                               kMic.feed.description + u" [Loopback]"_q}));
    auto enumerator = std::move(core_audio_backend().create_enumerator()).value();
    auto capture =
        std::move(enumerator->default_audio_endpoint(DataFlow::Capture, DeviceRole::Console))
            .value();
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->friendly_name().value(), kMic.source.description);

    install_portaudio_backend(nullptr);
    install_core_audio_backend(nullptr);
}

// Runs `call`, which must fail with a timeout, and returns how long it took.
template <class F>
SteadyClock::duration timed_timeout(const char* what, F call) {
    const auto start = SteadyClock::now();
    const Failure f = call().failure();
    const auto took = SteadyClock::now() - start;
    EXPECT_EQ(pulse_failure_code(f), PA_ERR_TIMEOUT) << what << ": " << repr(Value(f)).toStdString();
    return took;
}
// The call asks the daemon and waits for its timeout, but not for ever.
template <class F>
void expect_waited_timeout(const char* what, F call) {
    const auto took = timed_timeout(what, call);
    EXPECT_GE(took, kTimeout - 100ms) << what;
    EXPECT_LT(took, kHang) << what;
}
// The call fails without asking the daemon: it does not wait for the
// timeout. The quickest of three tries, so that a thread that a loaded
// machine holds back once cannot pass for one that waited.
template <class F>
void expect_timeout_at_once(const char* what, F call) {
    auto quickest = timed_timeout(what, call);
    for (int i = 0; i < 2; ++i) quickest = std::min(quickest, timed_timeout(what, call));
    EXPECT_LT(quickest, kTimeout / 2) << what;
}

TEST_F(PlatformAudioTest, AfterATimeoutBothBackendsFailAtOnceUntilTheBackOffHasPassed) {
    ManualClock clock;
    ScopedBackends backends({.clock = &clock});
    PlatformAudio platform = make_platform_audio();
    auto desk = volume(*platform.core_audio, DataFlow::Render, kDeskText);
    ASSERT_TRUE(desk);
    ASSERT_TRUE(platform.portaudio().initialize());

    ASSERT_TRUE(daemon_.pause());
    expect_waited_timeout("first call", [&] { return desk->get_master_volume_level_scalar(); });
    const auto capture = [&] { return platform.portaudio().initialize(); };
    const auto endpoints = [&] { return platform.core_audio->create_enumerator(); };
    expect_timeout_at_once("capture in back-off", capture);
    expect_timeout_at_once("endpoints in back-off", endpoints);
    expect_timeout_at_once("volume in back-off", [&] { return desk->get_mute(); });
    clock.advance(kBackoff - 0.1);
    expect_timeout_at_once("end of back-off", capture);

    // Once the back-off has passed, the daemon is asked again.
    clock.advance(0.2);
    expect_waited_timeout("after back-off", capture);

    // Answering again, but still in the back-off the timeout began: the
    // call fails without asking (which would succeed).
    ASSERT_TRUE(daemon_.resume());
    expect_timeout_at_once("answering, in back-off", endpoints);
    clock.advance(kBackoff + 0.1);
    EXPECT_TRUE(platform.core_audio->create_enumerator());
    EXPECT_TRUE(desk->set_master_volume_level_scalar(0.75f));
    EXPECT_TRUE(platform.portaudio().initialize());
}

// Real time, plus the pauses asked for, which pass at once: a GUI thread's
// minute takes only as long as its calls.
class SkippingClock final : public Clock {
public:
    double now() override {
        return 1'700'000'000.0 + skipped_ +
               std::chrono::duration<double>(SteadyClock::now() - start_).count();
    }
    void sleep(double seconds) override { skipped_ += std::max(0.0, seconds); }

private:
    SteadyClock::time_point start_ = SteadyClock::now();
    double skipped_ = 0.0;
};

TEST_F(PlatformAudioTest, AHangingDaemonHoldsTheGuiThreadForOneTimeoutPerBackOff) {
    SkippingClock clock;
    PlatformAudio platform = make_platform_audio();
    ScopedBackends backends(
        {.portaudio = &platform.portaudio(), .core_audio = platform.core_audio.get(), .clock = &clock});

    // The two fixed strips: each pulls its endpoint's volume and mute every
    // 1.5 s, and restarts its silent sampler every 5 s.
    std::vector<std::unique_ptr<EndpointVolume>> volumes;
    volumes.push_back(volume(*platform.core_audio, DataFlow::Render, kDeskText));
    volumes.push_back(volume(*platform.core_audio, DataFlow::Capture, kMic.source.description));
    std::vector<std::unique_ptr<AudioSampler>> samplers;
    for (const DeviceMeta& m : enumerate_wasapi_devices(u"extra"_q))
        if (m.device_name == kMic.source.description || m.device_name == kDeskText + u" [Loopback]"_q)
            samplers.push_back(std::make_unique<AudioSampler>(m));
    ASSERT_TRUE(volumes[0] && volumes[1]);
    ASSERT_EQ(samplers.size(), 2u);
    for (auto& s : samplers) {
        s->start();
        ASSERT_TRUE(s->_running);
    }

    ASSERT_TRUE(daemon_.pause());
    double held = 0.0;
    double longest_call = 0.0;
    // The longest time the window gets no event loop turn: calls that follow
    // each other with no pause between them; and how many of those calls
    // waited for the timeout.
    double freeze = 0.0;
    double longest_freeze = 0.0;
    int waited_in_freeze = 0;
    int most_waited_in_freeze = 0;
    int waited = 0;
    int at_once = 0;
    int answered = 0;
    // A call that asked the daemon took the whole timeout, however loaded
    // the machine; one that failed at once comes back long before it.
    const double waited_at_least =
        std::chrono::duration<double>(PulseConnection::kDefaultCallTimeout - 100ms).count();
    const auto timed = [&](const std::function<bool()>& call) {
        const auto start = SteadyClock::now();
        if (call()) ++answered;
        const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
        held += took;
        freeze += took;
        longest_call = std::max(longest_call, took);
        longest_freeze = std::max(longest_freeze, freeze);
        if (took >= waited_at_least) {
            ++waited;
            most_waited_in_freeze = std::max(most_waited_in_freeze, ++waited_in_freeze);
        } else {
            ++at_once;
        }
    };
    const auto real_begin = SteadyClock::now();
    const double begin = clock.now();
    double next_pull = begin;
    double next_restart = begin + 5.0;
    while (clock.now() - begin < 60.0) {
        if (clock.now() >= next_pull) {
            for (auto& v : volumes) {
                timed([&] { return v->get_master_volume_level_scalar().ok(); });
                timed([&] { return v->get_mute().ok(); });
            }
            next_pull += 1.5;
        }
        if (clock.now() >= next_restart) {
            for (auto& s : samplers)
                timed([&] {
                    s->stop();
                    s->start();
                    return s->_running;
                });
            next_restart += 5.0;
        }
        const double idle = std::min(next_pull, next_restart) - clock.now();
        if (idle > 0.0) {
            freeze = 0.0;
            waited_in_freeze = 0;
        }
        clock.sleep(idle);
    }
    ASSERT_TRUE(daemon_.resume());

    const double minute = clock.now() - begin;
    std::printf("[ hanging daemon ] GUI thread held %.1f s per minute (%.0f %%), at most %.2f s "
                "without a break: %d calls waited for their timeout, %d came back at once "
                "(%d of them answered); the minute took %.1f s\n",
                held * 60.0 / minute, 100.0 * held / minute, longest_freeze, waited, at_once,
                answered, std::chrono::duration<double>(SteadyClock::now() - real_begin).count());
    EXPECT_EQ(answered, 0) << "the stopped daemon answered";
    EXPECT_LT(longest_call, std::chrono::duration<double>(kHang).count());
    // Without the back-off the calls of one pull would wait a second each,
    // back to back, until the stopped daemon's listen queue is full.
    EXPECT_EQ(most_waited_in_freeze, 1);
    // One timeout per back-off: without it every call of the minute waits.
    EXPECT_LE(waited, static_cast<int>(minute / kBackoff) + 1);
    EXPECT_GT(at_once, waited);
}

}  // namespace
}  // namespace sonvara::testing
