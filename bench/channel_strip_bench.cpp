// Cost of one channel-strip update step, as a share of the 33 ms tick it
// runs in: the counter step_per_tick is the time of one step divided by
// 33 ms, so 0.01 means a step takes one hundredth of a tick.
//
// BM_StripStep: a running sampler and a bound endpoint on the fakes, the
// clock moving 33 ms per step, so one step in 46 pulls volume and mute.
// BM_StripStepPullingFromPulse: every step pulls, through the real PulseAudio
// endpoint backend from a private daemon.
//
// Only the step is timed: the block that keeps the sampler alive is
// delivered between steps, as PortAudio's thread would.

#include "channel_strip.h"

#include "fake_endpoints.h"
#include "fake_portaudio.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "scoped_backends.h"
#ifdef SONVARA_BENCH_PULSE
#include "private_pulse.h"
#include "backends/pulse_core_audio.h"
#endif


#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace sonvara;
using namespace sonvara::testing;

constexpr double kTickSeconds = 0.033;

// Times `iterations` steps of the strip, each after the clock moved by
// `clock_step` seconds and one block was delivered, and reports them
// against the tick.
void time_steps(benchmark::State& state, ChannelStrip& strip, FakePortAudio& pa, ManualClock& clock,
                double clock_step) {
    if (!strip.sampler || !strip.sampler->_running || !strip.hw_volume) {
        state.SkipWithError("the strip has no running sampler or no bound endpoint");
        return;
    }
    const std::vector<float> block(1024 * 2, 0.25f);
    double total = 0.0;
    for (auto _ : state) {
        clock.advance(clock_step);
        pa.deliver(block, 1024);
        const auto t0 = std::chrono::steady_clock::now();
        strip._update();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(took.count());
        total += took.count();
    }
    if (!strip.sampler->_running || pa.streams().size() != 1) {
        state.SkipWithError("the sampler was restarted while measuring");
        return;
    }
    const double ratio = total / static_cast<double>(state.iterations()) / kTickSeconds;
    state.counters["step_per_tick"] = ratio;
    char label[64];
    std::snprintf(label, sizeof label, "one step = %.4f %% of the 33 ms tick", ratio * 100.0);
    state.SetLabel(label);
}

void BM_StripStep(benchmark::State& state) {
    LogCapture log;
    FakePortAudio pa({FakePaDevice::wasapi_input(QStringLiteral("Mikrofon (USB)"))});
    FakeCoreAudio ca;
    ca.add_endpoint(DataFlow::Capture, QStringLiteral("Mikrofon (USB)"));
    ManualClock clock;
    ScopedBackends backends({.portaudio = &pa, .core_audio = &ca, .clock = &clock});
    ChannelStrip strip(QStringLiteral("Mikrofon"), QStringLiteral("extra"));
    strip.show();
    time_steps(state, strip, pa, clock, kTickSeconds);
}
BENCHMARK(BM_StripStep)->UseManualTime()->Unit(benchmark::kMicrosecond);

#ifdef SONVARA_BENCH_PULSE
void BM_StripStepPullingFromPulse(benchmark::State& state) {
    if (const auto missing = PrivatePulseDaemon::missing_tool()) {
        state.SkipWithError(("missing: " + missing->toStdString()).c_str());
        return;
    }
    const QString sink_text = QStringLiteral("Lautsprecher (USB)");
    PrivatePulseDaemon daemon({{QStringLiteral("spk_main"), sink_text}}, {});
    QString error;
    if (!daemon.start(&error)) {
        state.SkipWithError(("daemon: " + error.toStdString()).c_str());
        return;
    }
    daemon.use_in_this_process();
    LogCapture log;
    FakePortAudio pa({FakePaDevice::wasapi_loopback(sink_text + QStringLiteral(" [Loopback]"))});
    PulseCoreAudio pulse;
    ManualClock clock;
    ScopedBackends backends({.portaudio = &pa, .core_audio = &pulse, .clock = &clock});
    ChannelStrip strip(QStringLiteral("Desktop"), QStringLiteral("output"));
    strip.show();
    time_steps(state, strip, pa, clock, 1.5);
}
BENCHMARK(BM_StripStepPullingFromPulse)->UseManualTime()->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
