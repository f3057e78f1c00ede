#pragma once

// The libpulse main loop of the connection, on a thread of its own: like
// libpulse's threaded loop, a lock that the thread holds except while it
// waits for something to happen, and a condition for callers to wait on
// with the lock held.
//
// Unlike it, the thread can leave reading the server's socket to the
// thread that reads the captured levels anyway: drain() reads and
// dispatches what the server has sent, without waiting for more. While the
// owner allows it (leave_reading, asked whenever the thread is about to
// wait), nobody waits on the condition and a drain came within the last
// second, the thread does not wake for what arrives on the socket, only for
// its timers, for writes that cannot go at once and for a socket that
// fails. Captured blocks then reach their callbacks when the levels are
// read, in order and complete, and the loop's thread stays asleep.
//
// A change made by another thread (a request sent, a timer set) wakes the
// thread when that thread gives up the lock, if the change needs it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct pa_mainloop_api;
struct pa_io_event;
struct pa_time_event;
struct pa_defer_event;
struct pollfd;

namespace sonvara {

class PulseLoop {
public:
    PulseLoop();
    // Stops the thread first; the lock must not be held.
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    // False when the wake-up descriptor could not be made; nothing works then.
    [[nodiscard]] bool valid() const;
    // The API to build a context on. Before start(), without the lock.
    [[nodiscard]] pa_mainloop_api* api();

    // Starts the thread; false when it cannot be started.
    bool start(const char* name);
    // Ends the thread once it has finished what it was dispatching. Not
    // from the thread itself; the lock must not be held.
    void stop();

    // Whether the thread may leave the socket to drain() for now; asked on
    // the thread with the lock held.
    void set_leave_reading(std::function<bool()> leave_reading);

    // Recursive. While a callback runs, the thread holds it.
    void lock();
    void unlock();
    // Lock held once: gives it up until signal() is called, then takes it
    // again. While anybody waits, the thread reads the socket itself.
    void wait();
    // Wakes every wait().
    void signal();
    [[nodiscard]] bool in_thread() const;

    // Lock held: whether something has arrived that nobody has read yet.
    [[nodiscard]] bool input_waiting() const;
    // Without the lock: whether the last drain is `spacing` or more ago, so
    // that a drain would read.
    [[nodiscard]] bool drain_due(std::chrono::milliseconds spacing) const;
    // Lock held: reads and dispatches what has arrived, without waiting;
    // nothing when the drain is not due.
    void drain(std::chrono::milliseconds spacing);

    using Clock = std::chrono::steady_clock;

private:
    friend struct LoopApi;

    void run();
    // One turn of the thread: what is due, then a wait for the next thing.
    void iterate();
    // Runs the enabled deferred events once; true when any ran.
    bool run_defers();
    void run_timers(Clock::time_point now);
    // The descriptors to poll for the live IO events, appended to `fds` with
    // their events to `ios`; `gate`: without asking for input.
    void describe(std::vector<pollfd>& fds, std::vector<pa_io_event*>& ios, bool gate) const;
    // Runs the callbacks of what poll() found; fds[first + i] is ios[i].
    static void dispatch(const std::vector<pollfd>& fds, const std::vector<pa_io_event*>& ios,
                         std::size_t first);
    void cleanup();
    [[nodiscard]] bool gating(Clock::time_point now) const;
    // Whether what the thread waits for no longer matches the events, so it
    // must be woken. Lock held.
    [[nodiscard]] bool outdated() const;
    void wake();

    std::unique_ptr<pa_mainloop_api> api_;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<std::thread::id> thread_id_{};
    bool quit_ = false;

    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
    std::condition_variable cond_;
    int waiters_ = 0;

    // Guarded by the lock.
    std::vector<std::unique_ptr<pa_io_event>> io_events_;
    std::vector<std::unique_ptr<pa_time_event>> time_events_;
    std::vector<std::unique_ptr<pa_defer_event>> defer_events_;
    bool has_dead_ = false;
    std::function<bool()> leave_reading_;
    // Written by drains with the lock held; read without it by drain_due().
    std::atomic<Clock::time_point> last_drain_{};
    // What the thread waits for while it polls: whether it is polling, until
    // when, and the events it asked for, by descriptor.
    bool polling_ = false;
    Clock::time_point polling_until_{};
    std::vector<pollfd> polled_;
    std::vector<pa_io_event*> polled_ios_;
    // What a drain polls, kept so that a drain on every tick allocates
    // nothing.
    std::vector<pollfd> drained_;
    std::vector<pa_io_event*> drained_ios_;
};

}  // namespace sonvara
