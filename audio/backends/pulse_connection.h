#pragma once

// The one connection to the PulseAudio server (or PipeWire's pulse server)
// that the endpoint backend and the capture backend share: a libpulse
// threaded loop, started once, and the context on it, made anew whenever the
// last one has gone.
//
// Every call is bounded: connecting and the call's requests together wait at
// most call_timeout. A call that times out drops the context and starts a
// back-off: for that long every call, of either backend, fails at once, so a
// server that hangs with its socket open holds the GUI thread for one
// timeout per back-off instead of one per call. The back-off reads the
// program's clock (audio_backends.h). Failures are PulseAudioError(code,
// text) with libpulse's error code and text. Connecting never spawns a
// server.
//
// Calls run on the GUI thread. The loop's own thread runs libpulse's
// callbacks (capture blocks among them) with the loop's lock held; a call
// holds that lock too, except while it waits.

#include "endpoints.h"
#include "result.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct pa_context;
struct pa_mainloop_api;
struct pa_operation;
struct pa_threaded_mainloop;
struct pa_time_event;
struct timeval;

namespace sonvara {

// PulseAudioError(code, text): libpulse's error code and its text.
[[nodiscard]] Failure pulse_failure(int code);
// The libpulse error code of a pulse_failure(); PA_ERR_UNKNOWN for others.
[[nodiscard]] int pulse_failure_code(const Failure& failure);

// One sink (render) or source (capture), as the server describes it.
struct PulseDeviceInfo {
    std::uint32_t index = 0;
    std::string name;
    QString description;  // the name when the server gives none
    int channels = 0;
    int rate = 0;
    std::vector<std::uint32_t> volume;  // per channel, PA_VOLUME_NORM = 100 %
    bool mute = false;
    // Sources only: the sink this source monitors.
    std::optional<std::uint32_t> monitor_of_sink;
};

class PulseConnection {
public:
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{1000};
    static constexpr std::chrono::milliseconds kDefaultBackoff{5000};

    explicit PulseConnection(std::chrono::milliseconds call_timeout = kDefaultCallTimeout,
                             std::chrono::milliseconds backoff = kDefaultBackoff);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // What a call's body works with: a ready context, the loop's lock held.
    class Call {
    public:
        [[nodiscard]] pa_context* context() const;
        [[nodiscard]] pa_threaded_mainloop* loop() const;
        // The failure the context reports, for a request libpulse refused.
        [[nodiscard]] Failure context_failure() const;

        // Waits until the operation has finished, then unrefs it; a null
        // operation (a refused request) gives context_failure(). A pending
        // operation is cancelled first, so its callback never runs later.
        Result<void> wait(pa_operation* operation);
        // Waits until settled() holds. settled() runs with the lock held,
        // after whatever woke the wait; whatever makes it true must wake the
        // loop (pa_threaded_mainloop_signal).
        Result<void> wait_until(const std::function<bool()>& settled);

        Result<std::vector<PulseDeviceInfo>> list(DataFlow flow);
        // PA_ERR_NOENTITY when the server has no such device (any more).
        Result<PulseDeviceInfo> device(DataFlow flow, const std::string& name);
        // The server's default sink or source; empty when it has none.
        Result<std::string> default_name(DataFlow flow);
        // Runs a request that reports success through a callback.
        using SuccessCallback = void (*)(pa_context*, int, void*);
        Result<void> command(
            const std::function<pa_operation*(pa_context*, SuccessCallback, void*)>& start);

    private:
        friend class PulseConnection;
        explicit Call(PulseConnection& connection) : c_(connection) {}
        PulseConnection& c_;
    };

    // Runs body(Call&) on a ready connection and returns its result.
    template <class T, class Body>
    Result<T> call(Body&& body) {
        std::optional<Result<T>> result;
        const Result<void> ran = run([&](Call& c) { result.emplace(body(c)); });
        if (!ran) return ran.failure();
        return std::move(*result);
    }

    // Holds the loop's lock: no libpulse callback runs meanwhile, and one in
    // progress has finished. For work that waits for nothing.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

private:
    Result<void> run(const std::function<void(Call&)>& body);
    Result<void> connect_context();
    void drop_context();
    [[nodiscard]] bool backing_off(double now) const;
    static void on_deadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    std::chrono::milliseconds call_timeout_;
    double backoff_seconds_;
    pa_threaded_mainloop* loop_ = nullptr;
    // Guarded by the loop's lock.
    pa_context* context_ = nullptr;
    bool timed_out_ = false;
    // GUI thread only: when the current back-off began.
    std::optional<double> backoff_since_;
};

}  // namespace sonvara
