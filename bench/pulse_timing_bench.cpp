// What the PulseAudio backends take in time, against a private daemon:
// measured and printed here, never asserted (the tests check only what no
// load can break).
//
// BM_CallToAnsweringDaemon: one volume read through the endpoint backend.
// BM_Delivery/interactive, /background: a capture stream of a null source
// through the libpulse backend, over three seconds: blocks per second
// (and the rate / 1024 they should come at), the longest wait between two
// blocks and the share of the time spent in waits of 0.2 s or more.
// BM_CallToHangingDaemon: the daemon stopped (SIGSTOP): an endpoint read
// answers from what the server last said; the first capture call waits for
// its timeout, the next fails at once.
// BM_CallToKilledDaemon: one volume read once the daemon is gone.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "backends/pulse_connection.h"
#include "backends/pulse_core_audio.h"
#include "backends/pulse_portaudio.h"
#include "endpoint_lookup.h"
#include "log_capture.h"
#include "portaudio_listing.h"
#include "portaudio_spy.h"
#include "private_pulse.h"
#include "scoped_backends.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace sonvara;
using namespace sonvara::testing;
using SteadyClock = std::chrono::steady_clock;

const QString kSink = QStringLiteral("bench_spk");
const QString kSinkText = QStringLiteral("Bench Lautsprecher");
const QString kQuietText = QStringLiteral("Stille");

PrivatePulseDaemon* the_daemon(std::string* error) {
    static std::unique_ptr<PrivatePulseDaemon> daemon;
    static std::string why;
    if (!daemon && why.empty()) {
        auto d = std::make_unique<PrivatePulseDaemon>(std::vector<NullDevice>{{kSink, kSinkText}},
                                                      std::vector<NullDevice>{});
        QString e;
        if (const auto missing = PrivatePulseDaemon::missing_tool())
            why = missing->toStdString() + " not installed";
        else if (!d->start(&e))
            why = e.toStdString();
        if (why.empty()) {
            d->use_in_this_process();
            daemon = std::move(d);
        }
    }
    *error = why;
    return daemon.get();
}

double seconds_of(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_CallToAnsweringDaemon(benchmark::State& state) {
    std::string error;
    if (!the_daemon(&error)) return state.SkipWithError(error.c_str());
    PulseCoreAudio endpoints(std::make_shared<PulseConnection>());
    auto volume = endpoint_volume(endpoints, DataFlow::Render, kSinkText);
    if (!volume) return state.SkipWithError("the sink is not listed");
    for (auto _ : state) benchmark::DoNotOptimize(volume->get_master_volume_level_scalar().ok());
}
BENCHMARK(BM_CallToAnsweringDaemon)->Unit(benchmark::kMicrosecond);

// A null source for the time of one benchmark: silence at the pace its
// readers ask for. Its thread runs at real-time priority, so it must be gone
// before the daemon is stopped (SIGSTOP), or the daemon is killed for the
// CPU time it takes to catch up.
class QuietSource {
public:
    explicit QuietSource(PrivatePulseDaemon& daemon) : daemon_(daemon) {
        const CommandResult r = daemon.pactl(
            {QStringLiteral("load-module"), QStringLiteral("module-null-source"),
             QStringLiteral("source_name=bench_quiet"), QStringLiteral("description=") + kQuietText});
        if (r.exit_code == 0) module_ = r.out.trimmed().toInt();
    }
    ~QuietSource() {
        if (module_) daemon_.unload_module(*module_);
    }
    [[nodiscard]] bool loaded() const { return module_.has_value(); }

private:
    PrivatePulseDaemon& daemon_;
    std::optional<int> module_;
};

void BM_Delivery(benchmark::State& state, CapturePacing pacing) {
    LogCapture log;
    std::string error;
    PrivatePulseDaemon* daemon = the_daemon(&error);
    if (!daemon) return state.SkipWithError(error.c_str());
    QuietSource source(*daemon);
    if (!source.loaded()) return state.SkipWithError("cannot load the null source");
    PulsePortAudio capture(std::make_shared<PulseConnection>());
    PortAudioSpy spy(capture);
    ScopedBackends backends({.portaudio = &spy});
    std::optional<DeviceMeta> quiet;
    for (DeviceMeta& m : enumerate_wasapi_devices(QStringLiteral("extra")))
        if (m.device_name == kQuietText) quiet = m;
    if (!quiet) return state.SkipWithError("the null source is not listed");
    spy.set_capture_pacing(pacing);

    for (auto _ : state) {
        AudioSampler sampler(*quiet);
        sampler.start();
        if (!sampler._running) return state.SkipWithError("the sampler did not start");
        PortAudioSpy::Watch& w = *spy.watches().back();
        // Settled: a second of blocks delivered.
        const long settled = static_cast<long>(quiet->default_sample_rate / 1024.0);
        if (!wait_until([&] { return w.blocks.load() >= settled; }, 30s))
            return state.SkipWithError("no blocks came");

        w.forget_gaps_from_now();
        const long before = w.blocks.load();
        const auto since = SteadyClock::now();
        std::this_thread::sleep_for(3s);
        const auto span = SteadyClock::now() - since;
        const long blocks = w.blocks.load() - before;
        w.count_gap(PortAudioSpy::Watch::now_us());
        sampler.stop();

        state.SetIterationTime(seconds_of(span));
        state.counters["blocks_per_s"] = static_cast<double>(blocks) / seconds_of(span);
        state.counters["rate_per_1024"] = quiet->default_sample_rate / 1024.0;
        state.counters["longest_gap_ms"] = static_cast<double>(w.longest_gap_us.load()) / 1e3;
        state.counters["long_gap_share"] =
            static_cast<double>(w.long_gaps_us.load()) / 1e6 / seconds_of(span);
    }
    spy.set_capture_pacing(CapturePacing::Interactive);
}
BENCHMARK_CAPTURE(BM_Delivery, interactive, CapturePacing::Interactive)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Delivery, background, CapturePacing::Background)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_CallToHangingDaemon(benchmark::State& state) {
    std::string error;
    PrivatePulseDaemon* daemon = the_daemon(&error);
    if (!daemon) return state.SkipWithError(error.c_str());
    auto connection = std::make_shared<PulseConnection>();
    PulseCoreAudio endpoints(connection);
    PulsePortAudio capture(connection);
    auto volume = endpoint_volume(endpoints, DataFlow::Render, kSinkText);
    if (!volume) return state.SkipWithError("the sink is not listed");
    for (auto _ : state) {
        if (!daemon->pause()) return state.SkipWithError("cannot stop the daemon");
        // The endpoint answers from what the server last said; capture asks
        // the server and waits for its timeout once, then fails at once
        // until the server answers again.
        auto start = SteadyClock::now();
        const bool read = volume->get_master_volume_level_scalar().ok();
        const auto read_took = SteadyClock::now() - start;
        start = SteadyClock::now();
        const bool first_failed = !capture.initialize().ok();
        const auto timeout = SteadyClock::now() - start;
        start = SteadyClock::now();
        const bool again_failed = !capture.initialize().ok();
        const auto at_once = SteadyClock::now() - start;
        daemon->resume();
        if (!read) return state.SkipWithError("the endpoint read failed");
        if (!first_failed || !again_failed) return state.SkipWithError("capture opened");
        state.SetIterationTime(seconds_of(timeout));
        state.counters["endpoint_read_us"] = seconds_of(read_took) * 1e6;
        state.counters["timeout_ms"] = seconds_of(timeout) * 1e3;
        state.counters["call_timeout_ms"] =
            static_cast<double>(PulseConnection::kDefaultCallTimeout.count());
        state.counters["next_capture_us"] = seconds_of(at_once) * 1e6;
    }
}
BENCHMARK(BM_CallToHangingDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Last: the daemon does not come back.
void BM_CallToKilledDaemon(benchmark::State& state) {
    std::string error;
    PrivatePulseDaemon* daemon = the_daemon(&error);
    if (!daemon) return state.SkipWithError(error.c_str());
    PulseCoreAudio endpoints(std::make_shared<PulseConnection>());
    auto volume = endpoint_volume(endpoints, DataFlow::Render, kSinkText);
    if (!volume) return state.SkipWithError("the sink is not listed");
    daemon->kill();
    for (auto _ : state) benchmark::DoNotOptimize(volume->get_master_volume_level_scalar().ok());
}
// A fixed count: the benchmark runs once, as it kills the daemon.
BENCHMARK(BM_CallToKilledDaemon)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
