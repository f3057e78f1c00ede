// What capturing costs the program: the same tone, from the same sink's
// monitor of a private PulseAudio daemon, captured by a sampler for a fixed
// time through the libpulse capture backend and through the real PortAudio
// on ALSA's pulse device, and once more through libpulse with every sample
// (no peak detection by the server). Reports the CPU time of this process
// (all its threads) per second of capture for each, and their ratios; the
// goal is a ratio of at most 1.0 against ALSA's device.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "backends/pulse_connection.h"
#include "backends/pulse_portaudio.h"
#include "log_capture.h"
#include "portaudio_listing.h"
#include "portaudio_spy.h"
#include "private_pulse.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonvara::AudioSampler;
using sonvara::DeviceMeta;
using sonvara::PortAudio;
using sonvara::testing::PortAudioSpy;
using sonvara::testing::PrivatePulseDaemon;

constexpr auto kWarmUp = 500ms;
constexpr auto kCapture = 3s;
const QString kSink = QStringLiteral("bench_spk");
const QString kSinkText = QStringLiteral("Bench Lautsprecher");

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One daemon for both runs, playing the tone into the sink whose monitor is
// also the default source (which ALSA's pulse device records).
PrivatePulseDaemon* daemon_playing(std::string* error) {
    static std::unique_ptr<PrivatePulseDaemon> daemon;
    static std::string why;
    if (!daemon && why.empty()) {
        auto d = std::make_unique<PrivatePulseDaemon>(
            std::vector<sonvara::testing::NullDevice>{{kSink, kSinkText}},
            std::vector<sonvara::testing::NullDevice>{});
        QString e;
        if (const auto missing = PrivatePulseDaemon::missing_tool())
            why = missing->toStdString() + " not installed";
        else if (!d->start(&e))
            why = e.toStdString();
        else if (!d->use_alsa_pulse_device_in_this_process())
            why = "cannot write the ALSA configuration";
        else if (d->pactl({QStringLiteral("set-default-source"), kSink + QStringLiteral(".monitor")})
                     .exit_code != 0)
            why = "cannot set the default source";
        else if (!d->play_tone(kSink, 0.5, 600.0))
            why = "cannot play the tone";
        if (why.empty()) {
            d->use_in_this_process();
            daemon = std::move(d);
        }
    }
    *error = why;
    return daemon.get();
}

// CPU seconds per second of capture of the last run of each, for the summary.
double g_libpulse = -1.0;
double g_libpulse_samples = -1.0;
double g_alsa = -1.0;

// Captures through `portaudio` from the listing's entry named `device` and
// reports the CPU time spent meanwhile.
void capture(benchmark::State& state, PortAudio& portaudio, const QString& device,
             double* result) {
    sonvara::testing::LogCapture log;
    std::string error;
    if (!daemon_playing(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    PortAudioSpy spy(portaudio);
    PortAudio* previous = sonvara::install_portaudio_backend(&spy);
    std::optional<DeviceMeta> entry;
    for (DeviceMeta& m : sonvara::enumerate_wasapi_devices(QStringLiteral("extra")))
        if (m.device_name == device) entry = m;
    if (!entry) {
        sonvara::install_portaudio_backend(previous);
        state.SkipWithError("the device is not listed");
        return;
    }

    for (auto _ : state) {
        AudioSampler sampler(*entry);
        sampler.start();
        if (!sampler._running) {
            state.SkipWithError("the sampler did not start");
            break;
        }
        std::this_thread::sleep_for(kWarmUp);
        const long blocks_before = spy.calls();
        const double cpu_before = process_cpu_seconds();
        const auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kCapture);
        const double cpu = process_cpu_seconds() - cpu_before;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        const long blocks = spy.calls() - blocks_before;
        const double peak = sampler.get_peak();
        sampler.stop();
        if (blocks == 0 || peak < 0.4) {
            state.SkipWithError("no tone was captured");
            break;
        }
        state.SetIterationTime(wall);
        state.counters["cpu_ms_per_s"] = 1000.0 * cpu / wall;
        state.counters["callbacks_per_s"] = static_cast<double>(blocks) / wall;
        *result = cpu / wall;
    }
    sonvara::install_portaudio_backend(previous);
}

void BM_CaptureThroughLibpulse(benchmark::State& state) {
    sonvara::PulsePortAudio libpulse(std::make_shared<sonvara::PulseConnection>());
    capture(state, libpulse, kSinkText + QLatin1String(sonvara::PulsePortAudio::kLoopbackSuffix),
            &g_libpulse);
}
BENCHMARK(BM_CaptureThroughLibpulse)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_CaptureThroughLibpulseSamples(benchmark::State& state) {
    sonvara::PulsePortAudio libpulse(std::make_shared<sonvara::PulseConnection>(),
                                     sonvara::PeakDetection::Off);
    capture(state, libpulse, kSinkText + QLatin1String(sonvara::PulsePortAudio::kLoopbackSuffix),
            &g_libpulse_samples);
}
BENCHMARK(BM_CaptureThroughLibpulseSamples)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_CaptureThroughAlsaPulseDevice(benchmark::State& state) {
    capture(state, sonvara::real_portaudio(), QStringLiteral("pulse"), &g_alsa);
}
BENCHMARK(BM_CaptureThroughAlsaPulseDevice)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_libpulse > 0.0 && g_alsa > 0.0)
        std::printf("capture CPU time: libpulse %.2f ms per s, real PortAudio on ALSA's pulse "
                    "device %.2f ms per s; ratio %.3f (goal at most 1.0)\n",
                    g_libpulse * 1e3, g_alsa * 1e3, g_libpulse / g_alsa);
    if (g_libpulse > 0.0 && g_libpulse_samples > 0.0)
        std::printf("libpulse with the server's peaks against every sample: %.2f against %.2f ms "
                    "per s; ratio %.3f\n",
                    g_libpulse * 1e3, g_libpulse_samples * 1e3, g_libpulse / g_libpulse_samples);
    return 0;
}
