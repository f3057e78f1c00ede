// The platform's two PulseAudio backends as start-up installs them, over one
// connection: both reach the daemon; while it hangs with its socket open
// (SIGSTOP) the endpoints answer from what it last said and take changes,
// capture fails at once after at most one call timeout, and once it answers
// again the changes reach it and capture opens. Prints how long such a
// daemon holds the GUI thread per minute under the load of two strips.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "backends/platform_audio.h"
#include "backends/pulse_connection.h"
#include "endpoint_lookup.h"
#include "log_capture.h"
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

// The value of a result, or `fallback` for a failure.
template <class T>
T value_or(Result<T> r, T fallback) {
    return r.ok() ? std::move(r).value() : fallback;
}

const QString kDeskSink = u"spk_desk"_q;
const QString kDeskText = u"Lautsprecher (Café Ü)"_q;
const ToneMicrophone kMic{{u"mic_tone"_q, u"Mikrofon „Grüße“"_q},
                          {u"mic_feed"_q, u"Zuspielung Ä"_q}};
// How long the calls take is what sonvara_stopped_daemon and
// sonvara_pulse_timing_bench measure; a call that hangs ends the test at
// ctest's timeout.
constexpr auto kSettle = 5000ms;

class PlatformAudioTest : public ::testing::Test {
protected:
    void SetUp() override { SONVARA_START_PRIVATE_PULSE(daemon_); }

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


TEST_F(PlatformAudioTest, AStoppedDaemonLeavesTheEndpointsAnsweringAndCaptureFailingAtOnce) {
    PlatformAudio platform = make_platform_audio();
    auto desk = endpoint_volume(*platform.core_audio, DataFlow::Render, kDeskText);
    auto mic = endpoint_volume(*platform.core_audio, DataFlow::Capture, kMic.source.description);
    ASSERT_TRUE(desk && mic);
    ASSERT_TRUE(desk->set_master_volume_level_scalar(0.5f));
    ASSERT_TRUE(mic->set_mute(false));
    ASSERT_TRUE(wait_until([&] { return daemon_.volumes(true, kDeskSink) ==
                                        std::vector<int>{32768, 32768}; }, kSettle));
    ASSERT_TRUE(platform.portaudio().initialize());
    // The microphone's blocks come before the stop and after it, as a
    // strip's do: they tell that the daemon lives, not that it answers.
    ScopedBackends backends({.portaudio = &platform.portaudio()});
    std::unique_ptr<AudioSampler> sampler;
    for (const DeviceMeta& m : enumerate_wasapi_devices(u"extra"_q))
        if (m.device_name == kMic.source.description) sampler = std::make_unique<AudioSampler>(m);
    ASSERT_TRUE(sampler);
    sampler->start();
    ASSERT_TRUE(sampler->_running);

    ASSERT_TRUE(daemon_.pause());
    // Reads show what the daemon last said; changes are taken and shown.
    EXPECT_EQ(value_or(desk->get_master_volume_level_scalar(), -1.0f), 0.5f);
    EXPECT_EQ(value_or(mic->get_mute(), true), false);
    EXPECT_TRUE(desk->set_master_volume_level_scalar(0.25f));
    EXPECT_TRUE(mic->set_mute(true));
    EXPECT_EQ(value_or(desk->get_master_volume_level_scalar(), -1.0f), 0.25f);
    EXPECT_EQ(value_or(mic->get_mute(), false), true);
    EXPECT_NE(endpoint_volume(*platform.core_audio, DataFlow::Render, kDeskText), nullptr);

    // Capture needs the daemon's answer: once a request has gone unanswered,
    // every call fails at once with a timeout.
    for (int i = 0; i < 3; ++i) {
        const Failure f = platform.portaudio().initialize().failure();
        EXPECT_EQ(pulse_failure_code(f), PA_ERR_TIMEOUT) << repr(Value(f)).toStdString();
    }

    ASSERT_TRUE(daemon_.resume());
    const double heard = sampler->last_activity.load();
    EXPECT_TRUE(wait_until([&] { return sampler->last_activity.load() > heard; }, kSettle));
    EXPECT_TRUE(wait_until([&] { return platform.portaudio().initialize().ok(); }, kSettle));
    EXPECT_TRUE(wait_until([&] { return daemon_.volumes(true, kDeskSink) ==
                                        std::vector<int>{16384, 16384}; }, kSettle));
    EXPECT_TRUE(wait_until([&] { return daemon_.muted(false, kMic.source.name); }, kSettle));
    // And what changes in the daemon reaches the reads again.
    ASSERT_EQ(daemon_.pactl({u"set-sink-volume"_q, kDeskSink, u"49152"_q}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return value_or(desk->get_master_volume_level_scalar(), 0.0f) == 0.75f; },
                           kSettle));
}

TEST_F(PlatformAudioTest, BothBackendsWorkAgainSoonAfterARestartedDaemonAnswers) {
    PlatformAudio platform = make_platform_audio();
    auto desk = endpoint_volume(*platform.core_audio, DataFlow::Render, kDeskText);
    ASSERT_TRUE(desk);
    daemon_.kill();
    EXPECT_FALSE(platform.portaudio().initialize());
    // The endpoints fail once the connection's end has been seen.
    EXPECT_TRUE(wait_until([&] { return !desk->get_master_volume_level_scalar().ok(); }, kSettle));

    // Started again while nothing calls: the connection is made anew on its
    // own, and the first calls find it standing.
    QString error;
    ASSERT_TRUE(daemon_.start(&error)) << error.toStdString();
    ASSERT_TRUE(wait_until(
        [&] {
            return daemon_.pactl({u"list"_q, u"clients"_q})
                .out.contains(u"application.name = \"Sonvara\""_q);
        },
        kSettle));
    EXPECT_TRUE(platform.portaudio().initialize());
    EXPECT_TRUE(desk->set_master_volume_level_scalar(0.75f));
    EXPECT_TRUE(wait_until([&] { return daemon_.volumes(true, kDeskSink) ==
                                        std::vector<int>{49152, 49152}; }, kSettle));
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

TEST_F(PlatformAudioTest, AHangingDaemonLeavesEveryReadAnsweredAndNoCaptureOpen) {
    SkippingClock clock;
    PlatformAudio platform = make_platform_audio();
    ScopedBackends backends(
        {.portaudio = &platform.portaudio(), .core_audio = platform.core_audio.get(), .clock = &clock});

    // The two fixed strips: each pulls its endpoint's volume and mute every
    // 1.5 s, and restarts its silent sampler every 5 s.
    std::vector<std::unique_ptr<EndpointVolume>> volumes;
    volumes.push_back(endpoint_volume(*platform.core_audio, DataFlow::Render, kDeskText));
    volumes.push_back(endpoint_volume(*platform.core_audio, DataFlow::Capture, kMic.source.description));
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
    // The longest time the window gets no event loop turn: calls that follow
    // each other with no pause between them.
    double freeze = 0.0;
    double longest_freeze = 0.0;
    int waited = 0;
    int at_once = 0;
    int reads = 0;
    int reads_answered = 0;
    int captures_opened = 0;
    const auto timed = [&](const std::function<void()>& call) {
        const auto start = SteadyClock::now();
        call();
        const double took = std::chrono::duration<double>(SteadyClock::now() - start).count();
        held += took;
        freeze += took;
        longest_freeze = std::max(longest_freeze, freeze);
        ++(took > 0.1 ? waited : at_once);
    };
    const auto read = [&](bool ok) {
        ++reads;
        if (ok) ++reads_answered;
    };
    const double begin = clock.now();
    double next_pull = begin;
    double next_restart = begin + 5.0;
    while (clock.now() - begin < 60.0) {
        if (clock.now() >= next_pull) {
            for (auto& v : volumes) {
                timed([&] { read(v->get_master_volume_level_scalar().ok()); });
                timed([&] { read(v->get_mute().ok()); });
            }
            next_pull += 1.5;
        }
        if (clock.now() >= next_restart) {
            for (auto& s : samplers)
                timed([&] {
                    s->stop();
                    s->start();
                    if (s->_running) ++captures_opened;
                });
            next_restart += 5.0;
        }
        const double idle = std::min(next_pull, next_restart) - clock.now();
        if (idle > 0.0) freeze = 0.0;
        clock.sleep(idle);
    }
    ASSERT_TRUE(daemon_.resume());

    const double minute = clock.now() - begin;
    std::printf("[ hanging daemon ] GUI thread held %.1f s per minute (%.0f %%), at most %.2f s "
                "without a break: %d calls took over 0.1 s, %d came back sooner\n",
                held * 60.0 / minute, 100.0 * held / minute, longest_freeze, waited, at_once);
    // The endpoints answer every read from what the server last said, and
    // no capture opens on a server that does not answer; nothing hangs.
    EXPECT_EQ(reads_answered, reads);
    EXPECT_EQ(captures_opened, 0);
}

}  // namespace
}  // namespace sonvara::testing
