// The listing and the sampler on the real PortAudio, recording through
// ALSA's pulse device from a private PulseAudio daemon whose default source
// is the monitor of a null sink that plays a tone.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "log_capture.h"
#include "portaudio_listing.h"
#include "portaudio_spy.h"
#include "private_pulse.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace sonvara {
namespace {

using testing::LogCapture;
using testing::NullDevice;
using testing::PortAudioSpy;
using testing::PrivatePulseDaemon;
using testing::ScopedBackends;
using testing::wait_until;
using testing::operator""_q;

constexpr double kToneAmplitude = 0.5;
// What real audio does in its own time has happened by then, or it hangs.
constexpr std::chrono::seconds kHang{30};

class RealAudio : public ::testing::Test {
protected:
    void SetUp() override {
        const auto missing = PrivatePulseDaemon::missing_tool();
        SONVARA_REQUIRE_OR_SKIP(!missing, missing.value_or(QString()).toStdString() + " not installed");
        QString error;
        SONVARA_REQUIRE_OR_SKIP(daemon_.start(&error), error.toStdString());
        // Before the first Pa_Initialize of this process: ALSA's pulse device
        // connects to the daemon named here.
        ASSERT_TRUE(daemon_.use_alsa_pulse_device_in_this_process());
        daemon_.use_in_this_process();
        // Small buffers, so the null sink renders (and its monitor delivers)
        // in short pieces rather than seconds at a time.
        set_env("PULSE_LATENCY_MSEC", "20");
        const auto set = daemon_.pactl({u"set-default-source"_q, u"sonvara_spk.monitor"_q});
        ASSERT_EQ(set.exit_code, 0) << set.err.toStdString();
        ASSERT_TRUE(daemon_.play_tone(u"sonvara_spk"_q, kToneAmplitude, 60.0));
    }

    void TearDown() override {
        for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }

    void set_env(const char* name, const QByteArray& value) {
        std::optional<QByteArray> old;
        if (qEnvironmentVariableIsSet(name)) old = qgetenv(name);
        saved_env_.emplace_back(QByteArray(name), old);
        qputenv(name, value);
    }

    // The listing's entry for ALSA's pulse device, else its default device.
    std::optional<DeviceMeta> pulse_entry() {
        const std::vector<DeviceMeta> list = enumerate_wasapi_devices(u"extra"_q);
        for (const char* name : {"pulse", "default"})
            for (const DeviceMeta& m : list)
                if (m.device_name == QLatin1String(name)) return m;
        return std::nullopt;
    }

    LogCapture log;
    PrivatePulseDaemon daemon_{{{u"sonvara_spk"_q, u"Sonvara Test Lautsprecher"_q}}, {}};
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_env_;
};

TEST_F(RealAudio, ListingOffersThePulseDevice) {
    const std::optional<DeviceMeta> entry = pulse_entry();
    SONVARA_REQUIRE_OR_SKIP(entry, "ALSA lists neither a pulse nor a default device");
    EXPECT_GT(entry->max_input_channels, 0);
    EXPECT_FALSE(entry->is_loopback);
    EXPECT_GT(entry->default_sample_rate, 0);
    EXPECT_EQ(entry->device_key, u"input::"_q + entry->device_name);
    // Linux has no WASAPI: the listing says so once and lists ALSA's devices.
    EXPECT_EQ(log.messages(),
              QStringList{u"[Enum] WASAPI-Host leer oder nicht verfügbar (channel='extra'), "
                          u"Fallback: alle PortAudio-Geräte"_q});
}

TEST_F(RealAudio, SamplerReadsTheTonesPeakOnPortAudiosThread) {
    PortAudioSpy spy(real_portaudio());
    ScopedBackends backends({.portaudio = &spy});
    const std::optional<DeviceMeta> entry = pulse_entry();
    SONVARA_REQUIRE_OR_SKIP(entry, "ALSA lists neither a pulse nor a default device");

    AudioSampler sampler(*entry);
    const auto started = std::chrono::steady_clock::now();
    sampler.start();
    ASSERT_TRUE(sampler._running) << log.messages().join(u'\n').toStdString();

    const bool heard = wait_until(
        [&] { return std::fabs(sampler.get_peak() - kToneAmplitude) < 0.05; },
        kHang);
    const double peak = sampler.get_peak();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("[ real audio ] peak %.4f after %lld ms, %ld callbacks\n", peak,
                static_cast<long long>(took.count()), spy.calls());
    EXPECT_TRUE(heard) << "peak " << peak << " after " << took.count() << " ms";
    EXPECT_GT(spy.calls(), 0);
    EXPECT_EQ(spy.calls_on_opening_thread(), 0);
    EXPECT_GT(sampler.last_activity.load(), 0.0);

    sampler.stop();
    const long at_stop = spy.calls();
    const double activity = sampler.last_activity.load();
    const double held = sampler.get_peak();
    EXPECT_NEAR(held, peak, 0.2);  // held, not reset
    QThread::msleep(300);
    EXPECT_EQ(spy.calls(), at_stop);
    EXPECT_EQ(spy.calls_after_stop(), 0);
    EXPECT_EQ(sampler.last_activity.load(), activity);
    // No block comes to a stopped sampler: past the grace it reads as silence.
    EXPECT_LT(sampler.get_peak(), held);
}

TEST_F(RealAudio, ListingWhileSamplerRunsLeavesItsStreamRunning) {
    PortAudioSpy spy(real_portaudio());
    ScopedBackends backends({.portaudio = &spy});
    const std::optional<DeviceMeta> entry = pulse_entry();
    SONVARA_REQUIRE_OR_SKIP(entry, "ALSA lists neither a pulse nor a default device");

    AudioSampler sampler(*entry);
    sampler.start();
    ASSERT_TRUE(sampler._running);
    ASSERT_TRUE(wait_until([&] { return spy.calls() > 0; }, kHang));

    // The listing initialises and terminates PortAudio once more; the
    // sampler's own initialisation keeps its stream alive.
    EXPECT_FALSE(enumerate_wasapi_devices(u"input"_q).empty());
    const long after_listing = spy.calls();
    EXPECT_TRUE(wait_until([&] { return spy.calls() > after_listing + 3; },
                           kHang));
    sampler.stop();
}

}  // namespace
}  // namespace sonvara
