#pragma once

// The one connection to the PulseAudio server (or PipeWire's pulse server)
// that the endpoint backend and the capture backend share: a libpulse
// threaded loop, started once, and the context on it.
//
// The loop's own thread keeps the connection: it connects, and connects
// again a moment after the server has gone, and it keeps a mirror of the
// server's sinks, sources and defaults current from the server's change
// events. Reads of that state (read()) and changes sent without waiting for
// the reply (send()) never wait for the server once the mirror stands, so a
// server that hangs with its socket open does not hold the GUI thread: reads
// show what the server last said, and changes reach it once it answers
// again. A change the server refuses is logged, "[hw_volume] {what} failed:
// {error:r}", by the next call on the GUI thread.
//
// Requests that need the server's answer (call()) wait at most call_timeout.
// The loop thread asks the server for a sign of life after every second in
// which it sent nothing (a record stream's blocks count); while a
// request of its own or of a call has gone unanswered for longer than the
// call timeout, every call fails at once (PulseAudioError(8, 'Timeout')),
// until the server answers again. Connecting never spawns a server.
// Failures are PulseAudioError(code, text) with libpulse's error code and
// text.
//
// Calls run on the GUI thread. libpulse's callbacks (capture blocks among
// them) run with the loop's lock held, on the loop's own thread or, for
// what drain() reads, on the thread that drains; a call holds that lock
// too, except while it waits. While the connection stands and waits for no
// answer of its own, the loop's thread leaves reading the server to the
// drains of whoever reads the captured levels, and does not wake for every
// block (pulse_loop.h).

#include "endpoints.h"
#include "result.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

struct pa_context;
struct pa_mainloop_api;
struct pa_operation;
struct pa_time_event;
struct pa_server_info;
struct pa_sink_info;
struct pa_source_info;
struct timeval;

namespace sonvara {

class PulseLoop;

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

// The server's devices and defaults as its events last told them.
struct PulseServerState {
    std::vector<PulseDeviceInfo> sinks;    // in the server's order
    std::vector<PulseDeviceInfo> sources;  // monitors included
    std::string default_sink;              // empty when the server has none
    std::string default_source;

    [[nodiscard]] const std::vector<PulseDeviceInfo>& devices(DataFlow flow) const {
        return flow == DataFlow::Render ? sinks : sources;
    }
    // The device of that name, or null.
    [[nodiscard]] const PulseDeviceInfo* find(DataFlow flow, const std::string& name) const;
};

class PulseConnection {
public:
    // Short enough that a call the server leaves unanswered never holds the
    // window noticeably.
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{200};

    explicit PulseConnection(std::chrono::milliseconds call_timeout = kDefaultCallTimeout);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // What a call's body works with: a ready context, the loop's lock held.
    class Call {
    public:
        [[nodiscard]] pa_context* context() const;
        [[nodiscard]] PulseLoop* loop() const;
        // The failure the context reports, for a request libpulse refused.
        [[nodiscard]] Failure context_failure() const;

        // Waits until the operation has finished, then unrefs it; a null
        // operation (a refused request) gives context_failure(). A pending
        // operation is cancelled first, so its callback never runs later.
        Result<void> wait(pa_operation* operation);
        // Waits until settled() holds. settled() runs with the lock held,
        // after whatever woke the wait; whatever makes it true must wake the
        // loop (PulseLoop::signal).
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

    // Runs body(const PulseServerState&) on the mirror and returns its
    // result. Waits only while a connection is being made (at most the call
    // timeout); fails when there is none.
    template <class T, class Body>
    Result<T> read(Body&& body) {
        std::optional<Result<T>> result;
        const Result<void> ran =
            read_state([&](const PulseServerState& s) { result.emplace(body(s)); });
        if (!ran) return ran.failure();
        return std::move(*result);
    }

    // Sends a change of one device's volume or mute and returns without
    // waiting for the reply. start(context, device, done, slot) issues the
    // request and writes the change into `device`, the mirrored device, so
    // that reads show it at once; until the server has replied to it, events
    // do not take that field back. `what` names the change in the log line
    // of a refusal. PA_ERR_NOENTITY when the mirror has no such device.
    enum class Field { Volume, Mute };
    using SuccessCallback = Call::SuccessCallback;
    Result<void> send(DataFlow flow, const std::string& name, Field field, const QString& what,
                      const std::function<pa_operation*(pa_context*, PulseDeviceInfo&,
                                                        SuccessCallback, void*)>& start);

    // The server sent something other than a reply (a record stream's
    // blocks): it is alive, and the next sign of life is asked for only
    // after a second without anything from it. Lock held.
    void heard();

    // Reads what the server has sent and runs its callbacks on this thread,
    // without waiting for more; nothing when the last drain is less than
    // `spacing` ago. Kept to less than a second, the loop's thread leaves
    // the reading to the drains.
    void drain(std::chrono::milliseconds spacing = std::chrono::milliseconds(0));

    // Holds the loop's lock: no libpulse callback runs meanwhile, and one in
    // progress has finished. For work that waits for nothing.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseLoop* loop_;
    };

private:
    struct Write;
    Result<void> run(const std::function<void(Call&)>& body);
    Result<void> read_state(const std::function<void(const PulseServerState&)>& body);
    // Runs body with the lock held once the connection is usable, within the
    // call timeout for connecting and body together. need_answer: fail at
    // once while the server leaves requests unanswered.
    Result<void> guarded(bool need_answer, const std::function<Result<void>()>& body);
    Result<void> ready_or_fail(bool need_answer);
    [[nodiscard]] bool usable() const;
    // Whether the loop's thread may leave reading the server to the drains:
    // the mirror stands and no answer is awaited. Lock held.
    [[nodiscard]] bool leaves_reading() const;
    void flush_refusals();

    // Kept by the loop thread, with the lock held.
    void connect_context();
    void drop_context();
    void answered();
    void start_loading();
    void ping();
    void arm_watch();
    [[nodiscard]] std::uint64_t next_ping() const;
    [[nodiscard]] std::uint64_t call_timeout_us() const;
    void refresh(DataFlow flow, const std::string& name);
    void keep_pending(DataFlow flow, PulseDeviceInfo& info) const;
    void store(DataFlow flow, PulseDeviceInfo info);
    void store_list(DataFlow flow, std::vector<PulseDeviceInfo> list, bool complete);
    void store_server(const pa_server_info& info);

    static void on_context_state(pa_context*, void* self);
    static void on_event(pa_context*, int type, std::uint32_t index, void* self);
    static void on_sink_list(pa_context*, const pa_sink_info*, int eol, void* self);
    static void on_source_list(pa_context*, const pa_source_info*, int eol, void* self);
    static void on_sink(pa_context*, const pa_sink_info*, int eol, void* self);
    static void on_source(pa_context*, const pa_source_info*, int eol, void* self);
    static void on_ping(pa_context*, const pa_server_info*, void* self);
    static void on_server(pa_context*, const pa_server_info*, void* self);
    static void on_written(pa_context*, int success, void* write);
    static void on_watch(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);
    static void on_deadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* self);

    std::chrono::milliseconds call_timeout_;
    std::unique_ptr<PulseLoop> loop_;
    // Guarded by the loop's lock.
    pa_context* context_ = nullptr;
    pa_time_event* watch_ = nullptr;
    bool timed_out_ = false;
    // A request has gone unanswered for longer than the call timeout, and the
    // server has not answered since.
    bool stalled_ = false;
    // libpulse's clock, in µs; 0 for none.
    std::uint64_t connecting_since_ = 0;
    std::uint64_t next_connect_ = 0;
    std::uint64_t ping_sent_ = 0;  // a sign of life asked for and not yet given
    std::uint64_t last_ping_ = 0;
    std::uint64_t last_heard_ = 0;  // stream data last came
    int last_error_ = 0;
    // The mirror; loading_ holds what it still waits for after connecting.
    PulseServerState state_;
    PulseServerState gathering_;
    int loading_ = 0;
    bool loaded_ = false;
    // Changes sent and not yet answered, per device and field.
    std::map<std::tuple<DataFlow, std::string, Field>, int> pending_;
    std::list<Write> writes_;
    // Log lines of refused changes, for the GUI thread to write.
    std::vector<QString> refusals_;
};

}  // namespace sonvara
