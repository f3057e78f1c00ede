// The shell's timings on the fakes, measured and printed here, never
// asserted (the tests check only what no load can break):
//
// BM_TickSpreadAfterAdd: a window with its two strips gets two more; the
// counter tick_spread_ms is the largest difference between the strips'
// next ticks right after (0 when every tick is due at the same moment); the
// time is that of the two additions.
// BM_ProbeOfInstanceThatDoesNotAnswer: what a second start waits for a
// running instance whose listen queue is full (it gives up after 500 ms).
// BM_ResumeToRefresh: from a resume message to the refresh of both strips
// (the program waits 900 ms; the rest is the event loop's lateness).

#include "audio_resume_native_filter.h"
#include "channel_strip.h"
#include "mixer_window.h"
#include "native_msg.h"
#include "single_instance.h"
#include "startup.h"
#include "window_fakes.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using namespace sonvara;
using namespace sonvara::testing;

void BM_TickSpreadAfterAdd(benchmark::State& state) {
    WindowFakes fakes;
    int largest = 0;
    double total = 0.0;
    for (auto _ : state) {
        MixerWindow w;
        // Let the first strips' ticks run a while, so that their phase
        // differs from that of a fresh timer.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QElapsedTimer add;
        add.start();
        w.add_new_channel(QStringLiteral("output"));
        w.add_new_channel(QStringLiteral("input"));
        state.SetIterationTime(static_cast<double>(add.nsecsElapsed()) * 1e-9);
        int lo = 1 << 30;
        int hi = -1;
        for (ChannelStrip* s : strips(w)) {
            const int left = s->timer->remainingTime();
            lo = std::min(lo, left);
            hi = std::max(hi, left);
        }
        largest = std::max(largest, hi - lo);
        total += hi - lo;
    }
    state.counters["tick_spread_ms"] = total / static_cast<double>(state.iterations());
    state.counters["largest_spread_ms"] = largest;
}
BENCHMARK(BM_TickSpreadAfterAdd)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A socket at `path` that listens with no room for pending connections and
// has that room filled, as a running instance that never accepts.
class FullListener {
public:
    explicit FullListener(const QByteArray& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un addr = address(path);
        ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 0) == 0;
        for (int i = 0; ok_ && i < 64; ++i) {
            const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                errno == EAGAIN) {
                ::close(c);
                full_ = true;
                break;
            }
            clients_.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : clients_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool full() const { return ok_ && full_; }

private:
    static sockaddr_un address(const QByteArray& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
        return addr;
    }
    int fd_ = -1;
    bool ok_ = false;
    bool full_ = false;
    std::vector<int> clients_;
};

void BM_ProbeOfInstanceThatDoesNotAnswer(benchmark::State& state) {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("sonvara_bench"));
    FullListener busy(name.toLocal8Bit());
    if (!busy.full()) return state.SkipWithError("cannot fill the listen queue");
    for (auto _ : state) {
        if (hand_over_to_running_instance(name) != ProbeResult::no_answer)
            return state.SkipWithError("the probe got an answer");
    }
}
BENCHMARK(BM_ProbeOfInstanceThatDoesNotAnswer)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ResumeToRefresh(benchmark::State& state) {
    WindowFakes fakes;
    MixerWindow window;
    AudioResumeNativeFilter filter(resume_refresh_for(window));
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    const auto refreshes = [&] {
        const QStringList messages = fakes.log.messages();
        return std::count_if(messages.begin(), messages.end(), [](const QString& m) {
            return m.contains(QStringLiteral("] update_device_list prefer_current=True "));
        });
    };
    for (auto _ : state) {
        fakes.log.clear();
        NativeMsg msg{nullptr, kWmPowerBroadcast, kPbtApmResumeAutomatic, 0};
        qintptr result = 0;
        QAbstractEventDispatcher::instance()->filterNativeEvent("windows_generic_MSG", &msg, &result);
        QElapsedTimer t;
        t.start();
        while (refreshes() < 2 && t.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (refreshes() < 2) {
            state.SkipWithError("no refresh came");
            break;
        }
    }
    QCoreApplication::instance()->removeNativeEventFilter(&filter);
}
BENCHMARK(BM_ResumeToRefresh)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
