// The listing and the sampler on the real PortAudio, recording through
// ALSA's pulse device from a private PulseAudio daemon whose default source
// is the monitor of a null sink that plays a tone.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "log_capture.h"
#include "portaudio_listing.h"
#include "private_pulse.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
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
using testing::PrivatePulseDaemon;
using testing::ScopedBackends;
using testing::operator""_q;

constexpr double kToneAmplitude = 0.5;

// Passes everything to the real PortAudio and watches the stream callbacks:
// how many arrive and whether they arrive on another thread than the test's.
class CallbackSpy final : public PortAudio {
public:
    struct Watch {
        PortAudioInputCallback callback = nullptr;
        void* user_data = nullptr;
        std::thread::id test_thread;
        std::atomic<long> calls{0};
        std::atomic<long> calls_on_test_thread{0};
    };

    explicit CallbackSpy(PortAudio& inner) : inner_(inner) {}

    Result<std::unique_ptr<PortAudioInit>> initialize() override {
        auto init = inner_.initialize();
        if (!init) return init.failure();
        return std::unique_ptr<PortAudioInit>(
            std::make_unique<Init>(*this, std::move(init).value()));
    }

    [[nodiscard]] long calls() const {
        long n = 0;
        for (const auto& w : watches_) n += w->calls.load();
        return n;
    }
    [[nodiscard]] long calls_on_test_thread() const {
        long n = 0;
        for (const auto& w : watches_) n += w->calls_on_test_thread.load();
        return n;
    }

private:
    static int watch(const void* input, unsigned long frames, const PortAudioTimeInfo* time_info,
                     PortAudioCallbackFlags status, void* user_data) {
        auto* w = static_cast<Watch*>(user_data);
        ++w->calls;
        if (std::this_thread::get_id() == w->test_thread) ++w->calls_on_test_thread;
        return w->callback(input, frames, time_info, status, w->user_data);
    }

    class Init final : public PortAudioInit {
    public:
        Init(CallbackSpy& spy, std::unique_ptr<PortAudioInit> inner)
            : spy_(spy), inner_(std::move(inner)) {}
        Result<int> wasapi_host_api_index() override { return inner_->wasapi_host_api_index(); }
        Result<PortAudioHostApiInfo> host_api_info(int h) override { return inner_->host_api_info(h); }
        Result<int> host_api_device_index_to_device_index(int h, int n) override {
            return inner_->host_api_device_index_to_device_index(h, n);
        }
        Result<int> device_count() override { return inner_->device_count(); }
        Result<PortAudioDeviceInfo> device_info(int d) override { return inner_->device_info(d); }
        Result<void> terminate() override { return inner_->terminate(); }
        Result<std::unique_ptr<PortAudioStream>> open_input_stream(
            const PortAudioInputStreamParams& params) override {
            auto w = std::make_unique<Watch>();
            w->callback = params.callback;
            w->user_data = params.user_data;
            w->test_thread = std::this_thread::get_id();
            PortAudioInputStreamParams watched = params;
            watched.callback = &CallbackSpy::watch;
            watched.user_data = w.get();
            spy_.watches_.push_back(std::move(w));
            return inner_->open_input_stream(watched);
        }

    private:
        CallbackSpy& spy_;
        std::unique_ptr<PortAudioInit> inner_;
    };

    PortAudio& inner_;
    std::vector<std::unique_ptr<Watch>> watches_;  // outlive every stream
};

template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        QThread::msleep(10);
    }
    return condition();
}

class RealAudio : public ::testing::Test {
protected:
    void SetUp() override {
        const auto missing = PrivatePulseDaemon::missing_tool();
        SONVARA_REQUIRE_OR_SKIP(!missing, missing.value_or(QString()).toStdString() + " not installed");
        QString error;
        SONVARA_REQUIRE_OR_SKIP(daemon_.start(&error), error.toStdString());
        // ALSA sees only the pulse device (also as its default): PortAudio
        // probes nothing else of the machine (no JACK, no OSS, no cards).
        QFile conf(alsa_dir_.filePath(u"asound.conf"_q));
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("pcm.pulse { type pulse }\nctl.pulse { type pulse }\n"
                   "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
        conf.close();
        set_env("ALSA_CONFIG_PATH", conf.fileName().toLocal8Bit());
        // Before the first Pa_Initialize of this process: ALSA's pulse device
        // connects to the daemon named here.
        daemon_.use_in_this_process();
        // Small buffers, so the null sink renders (and its monitor delivers)
        // in short pieces rather than seconds at a time.
        set_env("PULSE_LATENCY_MSEC", "20");
        const auto set = daemon_.pactl({u"set-default-source"_q, u"sonvara_spk.monitor"_q});
        ASSERT_EQ(set.exit_code, 0) << set.err.toStdString();
        ASSERT_TRUE(daemon_.play_tone(u"sonvara_spk"_q, kToneAmplitude, 60.0));
        // The null sink renders its first piece at its longest latency; only
        // after that one the monitor delivers in short pieces.
        ASSERT_TRUE(wait_until([&] { return sink_latency_usec() < 100000; },
                               std::chrono::milliseconds(5000)))
            << "sink latency stays at " << sink_latency_usec() << " us";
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

    // The sink's current latency as pactl reports it; -1 when unreadable.
    long sink_latency_usec() const {
        static const QRegularExpression latency(u"Latency: (\\d+) usec"_q);
        const auto m = latency.match(daemon_.pactl({u"list"_q, u"sinks"_q}).out);
        return m.hasMatch() ? m.captured(1).toLong() : -1;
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
    QTemporaryDir alsa_dir_;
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
    CallbackSpy spy(real_portaudio());
    ScopedBackends backends({.portaudio = &spy});
    const std::optional<DeviceMeta> entry = pulse_entry();
    SONVARA_REQUIRE_OR_SKIP(entry, "ALSA lists neither a pulse nor a default device");

    AudioSampler sampler(*entry);
    const auto started = std::chrono::steady_clock::now();
    sampler.start();
    ASSERT_TRUE(sampler._running) << log.messages().join(u'\n').toStdString();

    const bool heard = wait_until(
        [&] { return std::fabs(sampler.get_peak() - kToneAmplitude) < 0.05; },
        std::chrono::milliseconds(2000));
    const double peak = sampler.get_peak();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("[ real audio ] peak %.4f after %lld ms, %ld callbacks\n", peak,
                static_cast<long long>(took.count()), spy.calls());
    EXPECT_TRUE(heard) << "peak " << peak << " after " << took.count() << " ms";
    EXPECT_GT(spy.calls(), 0);
    EXPECT_EQ(spy.calls_on_test_thread(), 0);
    EXPECT_GT(sampler.last_activity.load(), 0.0);

    sampler.stop();
    const long at_stop = spy.calls();
    const double activity = sampler.last_activity.load();
    QThread::msleep(300);
    EXPECT_EQ(spy.calls(), at_stop);
    EXPECT_EQ(sampler.last_activity.load(), activity);
    EXPECT_NEAR(sampler.get_peak(), peak, 0.2);  // held, not reset
}

TEST_F(RealAudio, ListingWhileSamplerRunsLeavesItsStreamRunning) {
    CallbackSpy spy(real_portaudio());
    ScopedBackends backends({.portaudio = &spy});
    const std::optional<DeviceMeta> entry = pulse_entry();
    SONVARA_REQUIRE_OR_SKIP(entry, "ALSA lists neither a pulse nor a default device");

    AudioSampler sampler(*entry);
    sampler.start();
    ASSERT_TRUE(sampler._running);
    ASSERT_TRUE(wait_until([&] { return spy.calls() > 0; }, std::chrono::milliseconds(3000)));

    // The listing initialises and terminates PortAudio once more; the
    // sampler's own initialisation keeps its stream alive.
    EXPECT_FALSE(enumerate_wasapi_devices(u"input"_q).empty());
    const long after_listing = spy.calls();
    EXPECT_TRUE(wait_until([&] { return spy.calls() > after_listing + 3; },
                           std::chrono::milliseconds(2000)));
    sampler.stop();
}

}  // namespace
}  // namespace sonvara
