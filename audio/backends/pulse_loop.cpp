/*
 * Runs a libpulse main loop (pa_mainloop_api) on a thread of its own, with a recursive lock for
 * callers and a condition variable for waits. LoopApi fills the table that libpulse calls through;
 * io, time and defer events are owned by the loop through unique_ptr. A freed event is only marked
 * dead, and cleanup() destroys it between iterations, so a pointer taken during an iteration stays
 * valid. Each iterate() runs defers and due timers, then polls the io fds and an eventfd with the
 * mutex released. Another thread writes to the eventfd when its change under the lock makes that
 * poll outdated. While gating() holds, input is not polled and drain(), on the readers' threads,
 * reads the socket instead.
 */
#include "pulse_loop.h"

#include <pulse/mainloop-api.h>
#include <pulse/timeval.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <type_traits>

// The event objects of the loop: libpulse declares them, each main loop
// gives them their shape.
struct pa_io_event {
    sonvara::PulseLoop* loop;
    int fd;
    pa_io_event_flags_t events;
    pa_io_event_cb_t callback;
    void* userdata;
    pa_io_event_destroy_cb_t destroy = nullptr;
    // Set when libpulse frees the event; the memory lives on until cleanup().
    bool dead = false;
};

struct pa_time_event {
    sonvara::PulseLoop* loop;
    bool enabled = false;
    // The deadline on the steady clock, used for poll timeouts, so that wall-clock jumps do not
    // move it.
    sonvara::PulseLoop::Clock::time_point at{};
    timeval when{};  // as given, for the callback
    pa_time_event_cb_t callback;
    void* userdata;
    pa_time_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

struct pa_defer_event {
    sonvara::PulseLoop* loop;
    // A new defer event runs on every iteration until libpulse disables it.
    bool enabled = true;
    pa_defer_event_cb_t callback;
    void* userdata;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

namespace sonvara {

namespace {

using Clock = PulseLoop::Clock;

// How long after the last drain the thread goes on leaving the socket to
// the drains; it looks again at its next timer.
constexpr auto kDrainsKeepReading = std::chrono::seconds(1);
// A drain right after another (the second sampler of the same tick) has
// nothing to read.
constexpr auto kDrainSpacing = std::chrono::milliseconds(2);
// Gating needs a drain within kDrainsKeepReading, so the spacing between drains must be shorter
// than that window.
static_assert(kDrainSpacing < kDrainsKeepReading);
// Rounds of a drain: callbacks that keep finding more end there.
constexpr int kDrainRounds = 64;

// With the gate on, input is left out of the poll and the thread sleeps through incoming data,
// which drain() then reads. Output is always polled.
short poll_events(pa_io_event_flags_t flags, bool gate) {
    short out = 0;
    if ((flags & PA_IO_EVENT_INPUT) && !gate) out |= POLLIN;
    if (flags & PA_IO_EVENT_OUTPUT) out |= POLLOUT;
    return out;
}

// Hangup and error are reported even when they were not asked for.
pa_io_event_flags_t io_flags(short revents) {
    int out = PA_IO_EVENT_NULL;
    if (revents & POLLIN) out |= PA_IO_EVENT_INPUT;
    if (revents & POLLOUT) out |= PA_IO_EVENT_OUTPUT;
    if (revents & POLLHUP) out |= PA_IO_EVENT_HANGUP;
    if (revents & (POLLERR | POLLNVAL)) out |= PA_IO_EVENT_ERROR;
    return static_cast<pa_io_event_flags_t>(out);
}

// A time libpulse gives as wall-clock time, on the steady clock.
Clock::time_point steady_at(const timeval& tv) {
    timeval now;
    pa_gettimeofday(&now);
    // pa_timeval_diff gives an unsigned distance, so the direction comes from pa_timeval_cmp. A
    // time 50 ms ahead maps to now + 50 ms; one 50 ms past maps to now − 50 ms, which run_timers
    // treats as due.
    const auto apart = std::chrono::microseconds(pa_timeval_diff(&tv, &now));
    return pa_timeval_cmp(&tv, &now) >= 0 ? Clock::now() + apart : Clock::now() - apart;
}

}  // namespace

// The table libpulse calls through.
struct LoopApi {
    // The constructor puts the loop's address in userdata.
    static PulseLoop& of(pa_mainloop_api* a) { return *static_cast<PulseLoop*>(a->userdata); }

    static pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events,
                               pa_io_event_cb_t cb, void* userdata) {
        PulseLoop& loop = of(a);
        // unique_ptr keeps each event at a fixed address while the vector grows, so the pointers
        // handed to libpulse stay valid.
        loop.io_events_.push_back(
            std::make_unique<pa_io_event>(pa_io_event{&loop, fd, events, cb, userdata}));
        return loop.io_events_.back().get();
    }
    static void io_enable(pa_io_event* e, pa_io_event_flags_t events) { e->events = events; }
    // The destroy callback runs later, from cleanup().
    static void io_free(pa_io_event* e) {
        e->dead = true;
        e->loop->has_dead_ = true;
    }
    static void io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) { e->destroy = cb; }

    static pa_time_event* time_new(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb,
                                   void* userdata) {
        PulseLoop& loop = of(a);
        auto e = std::make_unique<pa_time_event>();
        e->loop = &loop;
        e->callback = cb;
        e->userdata = userdata;
        loop.time_events_.push_back(std::move(e));
        pa_time_event* out = loop.time_events_.back().get();
        time_restart(out, tv);
        return out;
    }
    static void time_restart(pa_time_event* e, const timeval* tv) {
        // A null time disables the timer without freeing it.
        e->enabled = tv != nullptr;
        if (!tv) return;
        e->when = *tv;
        e->at = steady_at(*tv);
    }
    static void time_free(pa_time_event* e) {
        e->dead = true;
        e->enabled = false;
        e->loop->has_dead_ = true;
    }
    static void time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) {
        e->destroy = cb;
    }

    static pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
        PulseLoop& loop = of(a);
        auto e = std::make_unique<pa_defer_event>();
        e->loop = &loop;
        e->callback = cb;
        e->userdata = userdata;
        loop.defer_events_.push_back(std::move(e));
        return loop.defer_events_.back().get();
    }
    static void defer_enable(pa_defer_event* e, int b) { e->enabled = b != 0; }
    static void defer_free(pa_defer_event* e) {
        e->dead = true;
        e->enabled = false;
        e->loop->has_dead_ = true;
    }
    static void defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) {
        e->destroy = cb;
    }

    // Takes effect once the current iteration returns to run().
    static void quit(pa_mainloop_api* a, int) { of(a).quit_ = true; }
};

// The eventfd is nonblocking, so neither the wake write nor the read that empties it can block.
// Several wakes add up in its counter and are taken in one read.
PulseLoop::PulseLoop()
    : api_(std::make_unique<pa_mainloop_api>()),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    *api_ = pa_mainloop_api{this,
                            &LoopApi::io_new,
                            &LoopApi::io_enable,
                            &LoopApi::io_free,
                            &LoopApi::io_set_destroy,
                            &LoopApi::time_new,
                            &LoopApi::time_restart,
                            &LoopApi::time_free,
                            &LoopApi::time_set_destroy,
                            &LoopApi::defer_new,
                            &LoopApi::defer_enable,
                            &LoopApi::defer_free,
                            &LoopApi::defer_set_destroy,
                            &LoopApi::quit};
}

PulseLoop::~PulseLoop() {
    // The thread is joined before teardown, so no callback runs while events are destroyed.
    stop();
    // Whatever was never freed is gone with the loop; its owners are too.
    for (auto& e : io_events_) e->dead = true;
    for (auto& e : time_events_) e->dead = true;
    for (auto& e : defer_events_) e->dead = true;
    has_dead_ = true;
    cleanup();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool PulseLoop::valid() const { return wake_fd_ >= 0; }

pa_mainloop_api* PulseLoop::api() { return api_.get(); }

bool PulseLoop::start(const char* name) {
    // Fails when the eventfd could not be made or the thread already runs. `name` is read on the
    // new thread, so it must stay valid after start returns.
    if (!valid() || thread_.joinable()) return false;
    try {
        thread_ = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            run();
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void PulseLoop::stop() {
    if (!thread_.joinable()) return;
    // quit_ is set under the lock and the thread is woken out of poll. The join comes after unlock
    // because the thread needs the mutex to finish its iteration.
    lock();
    quit_ = true;
    wake();
    unlock();
    thread_.join();
}

void PulseLoop::set_leave_reading(std::function<bool()> leave_reading) {
    // gating() calls this; with none set, the thread never leaves input to the drains.
    leave_reading_ = std::move(leave_reading);
}

// The lock is recursive by owner thread. owner_ can equal this thread's id only if this thread
// stored it, so a relaxed load is enough for this test.
void PulseLoop::lock() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    mutex_.lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

void PulseLoop::unlock() {
    // On the outermost unlock from another thread, the sleeping loop thread is woken if its poll
    // set no longer matches an enabled defer, an earlier timer or changed io flags. Otherwise it
    // would sleep on a stale set.
    if (--depth_ > 0) return;
    // What another thread changed, the sleeping thread must see.
    if (polling_ && !in_thread() && outdated()) wake();
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
}

void PulseLoop::wait() {
    // While waiters_ is above zero gating is off, so the loop thread polls input itself for the
    // awaited answer. The wake makes it rebuild a poll set that was gated.
    ++waiters_;
    // The thread now reads the socket itself, for whatever is waited for.
    if (polling_ && outdated()) wake();
    // The recursion depth is saved and cleared so that other threads can take the lock while this
    // one waits.
    const int depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    // The mutex is already held, so it is adopted for the wait and released afterwards; otherwise
    // unique_lock would unlock it on leaving scope. A spurious wakeup also returns, so callers
    // must recheck their condition.
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    cond_.wait(held);
    held.release();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = depth;
    --waiters_;
}

// notify_all, because several threads may wait on different conditions and each must recheck its
// own.
void PulseLoop::signal() { cond_.notify_all(); }

bool PulseLoop::in_thread() const {
    return thread_id_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool PulseLoop::drain_due(std::chrono::milliseconds spacing) const {
    // The spacing is never below kDrainSpacing: a spacing of 0, for example, still waits 2 ms.
    return Clock::now() - last_drain_.load(std::memory_order_relaxed) >=
           std::max<Clock::duration>(spacing, kDrainSpacing);
}

// Each round runs enabled defers, polls every io fd without blocking, ungated so input counts, and
// dispatches what is ready. It returns once nothing was ready and no defer ran, or after
// kDrainRounds rounds.
void PulseLoop::drain(std::chrono::milliseconds spacing) {
    if (!drain_due(spacing)) return;
    // Stamped before reading. This spaces the next drain and also opens the one-second window in
    // which gating() may leave input to the drains.
    last_drain_.store(Clock::now(), std::memory_order_relaxed);
    for (int round = 0; round < kDrainRounds; ++round) {
        const bool deferred = run_defers();
        // clear() keeps the capacity of the member vectors, so repeated drains do not allocate
        // again.
        drained_.clear();
        drained_ios_.clear();
        describe(drained_, drained_ios_, false);
        const int ready = drained_.empty() ? 0 : ::poll(drained_.data(), drained_.size(), 0);
        if (ready > 0)
            dispatch(drained_, drained_ios_, 0);
        else if (!deferred)
            return;
    }
}

bool PulseLoop::input_waiting() const {
    std::vector<pollfd> fds;
    std::vector<pa_io_event*> ios;
    describe(fds, ios, false);
    std::erase_if(fds, [](const pollfd& p) { return !(p.events & POLLIN); });
    // A zero-timeout poll of only the fds that want input; it never dispatches.
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return false;
    return std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents & POLLIN; });
}

void PulseLoop::run() {
    // Stored first so that in_thread() can recognise this thread. The lock is then held for the
    // thread's whole life, except during poll and waits.
    thread_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lock();
    while (!quit_) iterate();
    unlock();
}

void PulseLoop::iterate() {
    run_defers();
    run_timers(Clock::now());
    cleanup();
    if (quit_) return;

    // An enabled defer needs another pass at once, so the poll must not block.
    const bool deferred = std::any_of(defer_events_.begin(), defer_events_.end(),
                                      [](const auto& e) { return e->enabled; });
    Clock::time_point until = Clock::time_point::max();
    for (const auto& e : time_events_)
        if (e->enabled) until = std::min(until, e->at);
    const Clock::time_point now = Clock::now();
    const bool gate = gating(now);
    // Leaving the socket to the drains, the thread looks again at its next
    // timer, or a while after the last drain when it has none.
    if (gate && until == Clock::time_point::max())
        until = last_drain_.load(std::memory_order_relaxed) + kDrainsKeepReading;
    int timeout = -1;
    if (deferred) {
        timeout = 0;
    } else if (until != Clock::time_point::max()) {
        // Rounded up, so the thread does not wake just before its timer is due and spin. For
        // example, 2.3 ms becomes 3. With no deadline the timeout stays −1, which waits without
        // limit.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        timeout =
            static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
    }

    // Slot 0 is always the eventfd, which is why dispatch starts at 1.
    polled_.assign(1, pollfd{wake_fd_, POLLIN, 0});
    polled_ios_.clear();
    describe(polled_, polled_ios_, gate);
    // polled_ and polling_until_ record what this sleep watches, for outdated() on other threads.
    // poll writes revents into its array, so a copy is polled and polled_ stays as it was.
    polling_until_ = until;
    polling_ = true;
    std::vector<pollfd> fds = polled_;
    const std::vector<pa_io_event*> ios = polled_ios_;

    // The mutex is released by hand, with owner and depth cleared, so other threads can take the
    // lock and change events while this thread sleeps.
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    depth_ = 0;
    mutex_.unlock();
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = 1;
    polling_ = false;

    // A timeout or an interrupted poll dispatches nothing; due timers run on the next iteration.
    if (ready <= 0) return;
    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
    }
    // The events are those of the poll time. Any freed since are skipped by their dead flag and
    // are not destroyed before the next cleanup().
    dispatch(fds, ios, 1);
}

bool PulseLoop::run_defers() {
    bool ran = false;
    // Callbacks may add events: only those there now, by index.
    const std::size_t count = defer_events_.size();
    for (std::size_t i = 0; i < count; ++i) {
        pa_defer_event* e = defer_events_[i].get();
        if (e->dead || !e->enabled) continue;
        ran = true;
        e->callback(api_.get(), e, e->userdata);
    }
    return ran;
}

void PulseLoop::run_timers(Clock::time_point now) {
    const std::size_t count = time_events_.size();
    for (std::size_t i = 0; i < count; ++i) {
        pa_time_event* e = time_events_[i].get();
        if (e->dead || !e->enabled || e->at > now) continue;
        // Fired once; the callback may set it again.
        e->enabled = false;
        // A copy, because a callback that restarts the timer overwrites e->when.
        const timeval when = e->when;
        e->callback(api_.get(), e, &when, e->userdata);
    }
}

void PulseLoop::describe(std::vector<pollfd>& fds, std::vector<pa_io_event*>& ios,
                         bool gate) const {
    // The fds follow the order of io_events_, dead ones skipped. outdated() depends on this order.
    for (const auto& e : io_events_) {
        if (e->dead) continue;
        fds.push_back(pollfd{e->fd, poll_events(e->events, gate), 0});
        ios.push_back(e.get());
    }
}

void PulseLoop::dispatch(const std::vector<pollfd>& fds, const std::vector<pa_io_event*>& ios,
                         std::size_t first) {
    for (std::size_t i = 0; i < ios.size(); ++i) {
        pa_io_event* e = ios[i];
        const short revents = fds[first + i].revents;
        if (e->dead || revents == 0) continue;
        // What it no longer asks for since the poll began is not reported.
        const auto flags = static_cast<pa_io_event_flags_t>(
            io_flags(revents) & (e->events | PA_IO_EVENT_HANGUP | PA_IO_EVENT_ERROR));
        if (flags != PA_IO_EVENT_NULL)
            e->callback(e->loop->api(), e, e->fd, flags, e->userdata);
    }
}

void PulseLoop::cleanup() {
    if (!has_dead_) return;
    has_dead_ = false;
    // Dead events are moved out and the emptied slots erased before any destroy callback runs. The
    // vectors are therefore consistent when a callback frees or adds events.
    const auto sweep = [this](auto& events) {
        // Taken out first: a destroy callback may free or make other events.
        std::remove_reference_t<decltype(events)> gone;
        for (auto& e : events)
            if (e->dead) gone.push_back(std::move(e));
        std::erase_if(events, [](const auto& e) { return !e; });
        for (auto& e : gone)
            if (e->destroy) e->destroy(api_.get(), e.get(), e->userdata);
    };
    sweep(io_events_);
    sweep(time_events_);
    sweep(defer_events_);
}

bool PulseLoop::gating(Clock::time_point now) const {
    const Clock::time_point drained = last_drain_.load(std::memory_order_relaxed);
    // For example, with the last drain 1.2 s ago the gate is closed and the thread reads input
    // itself. It also stays closed while anyone waits and until the first drain.
    return waiters_ == 0 && leave_reading_ && drained != Clock::time_point{} &&
           now - drained < kDrainsKeepReading && leave_reading_();
}

bool PulseLoop::outdated() const {
    if (std::any_of(defer_events_.begin(), defer_events_.end(),
                    [](const auto& e) { return e->enabled; }))
        return true;
    // A timer earlier than the deadline the thread sleeps until would fire late.
    for (const auto& e : time_events_)
        if (e->enabled && e->at < polling_until_) return true;
    const bool gate = gating(Clock::now());
    // Index 0 of polled_ is the eventfd, so the io events are compared from index 1.
    std::size_t i = 1;
    for (const auto& e : io_events_) {
        if (e->dead) continue;
        if (i >= polled_.size() || polled_[i].fd != e->fd ||
            polled_[i].events != poll_events(e->events, gate))
            return true;
        ++i;
    }
    // A different count of live io events means the poll set changed.
    return i != polled_.size();
}

void PulseLoop::wake() {
    // Adds one to the eventfd counter, making a poll on it return.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace sonvara
