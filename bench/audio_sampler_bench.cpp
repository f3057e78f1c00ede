// The capture callback's cost per block, against the time one block of 1024
// frames lasts at 48 kHz (21.3 ms): the callback must stay a small fraction
// of it, since it runs on PortAudio's real-time thread.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "fake_portaudio.h"
#include "log_capture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using sonvara::AudioSampler;
using sonvara::DeviceMeta;
using sonvara::testing::FakePaDevice;
using sonvara::testing::FakePortAudio;

constexpr unsigned long kFrames = 1024;
constexpr int kChannels = 2;
constexpr double kPi = 3.14159265358979323846;
constexpr double kBlockPeriod = static_cast<double>(kFrames) / 48000.0;  // seconds

// Nanoseconds per block of the last (measured) run, for the summary line.
double g_last_ns_per_block = -1.0;

void BM_CallbackStereoBlock(benchmark::State& state) {
    sonvara::testing::LogCapture log;  // keeps the start-up line out of the real log
    FakePortAudio pa({FakePaDevice::wasapi_input(QStringLiteral("Mic"), kChannels)});
    sonvara::install_portaudio_backend(&pa);

    DeviceMeta meta;
    meta.device_name = QStringLiteral("Mic");
    meta.device_key = QStringLiteral("input::mic");
    AudioSampler sampler(meta);
    sampler.start();
    if (!sampler._running) {
        state.SkipWithError("sampler did not start on the fake PortAudio");
        sonvara::install_portaudio_backend(nullptr);
        return;
    }

    // A 440 Hz tone, the realistic case for the max-abs pass.
    std::vector<float> block(kFrames * kChannels);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 0.5f * static_cast<float>(std::sin(2.0 * kPi * 440.0 * double(i / kChannels) / 48000.0));

    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(sampler._callback(block.data(), kFrames, nullptr, 0));
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
    if (state.iterations() > 0) g_last_ns_per_block = took.count() / double(state.iterations());

    using benchmark::Counter;
    // Both are elapsed time divided by the value given: time per block in
    // nanoseconds, and time per block as a share of the block period.
    state.counters["ns_per_block"] =
        Counter(static_cast<double>(state.iterations()) / 1e9, Counter::kIsRate | Counter::kInvert);
    state.counters["ratio_to_period"] =
        Counter(static_cast<double>(state.iterations()) * kBlockPeriod,
                Counter::kIsRate | Counter::kInvert);

    sampler.stop();
    sonvara::install_portaudio_backend(nullptr);
}
BENCHMARK(BM_CallbackStereoBlock)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_last_ns_per_block >= 0)
        std::printf("capture callback: %.0f ns per %lu-frame stereo block, %.6f of the %.1f ms "
                    "block period at 48 kHz (limit 1.0)\n",
                    g_last_ns_per_block, kFrames, g_last_ns_per_block * 1e-9 / kBlockPeriod,
                    kBlockPeriod * 1e3);
    return 0;
}
