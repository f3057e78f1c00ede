#include "pulse_connection.h"

#include "audio_backends.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/rtclock.h>
#include <pulse/thread-mainloop.h>

#include <type_traits>
#include <utility>

namespace sonvara {

Failure pulse_failure(int code) {
    return Failure(QStringLiteral("PulseAudioError"),
                   {Value(code), Value(QString::fromUtf8(pa_strerror(code)))});
}

int pulse_failure_code(const Failure& failure) {
    if (failure.kind != QLatin1String("PulseAudioError") || failure.args.empty())
        return PA_ERR_UNKNOWN;
    const auto* code = std::get_if<std::int64_t>(&failure.args.front().storage());
    return code ? static_cast<int>(*code) : PA_ERR_UNKNOWN;
}

namespace {

void wake(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

void on_context_state(pa_context*, void* loop) {
    wake(static_cast<pa_threaded_mainloop*>(loop));
}

void on_operation_state(pa_operation*, void* loop) {
    wake(static_cast<pa_threaded_mainloop*>(loop));
}

QString description_of(const char* description, const char* name) {
    return QString::fromUtf8(description ? description : (name ? name : ""));
}

std::vector<std::uint32_t> volume_of(const pa_cvolume& v) {
    return {v.values, v.values + v.channels};
}

template <class Info>
PulseDeviceInfo info_of(const Info& i) {
    PulseDeviceInfo out;
    out.index = i.index;
    out.name = i.name ? i.name : "";
    out.description = description_of(i.description, i.name);
    out.channels = i.sample_spec.channels;
    out.rate = static_cast<int>(i.sample_spec.rate);
    out.volume = volume_of(i.volume);
    out.mute = i.mute != 0;
    if constexpr (std::is_same_v<Info, pa_source_info>) {
        if (i.monitor_of_sink != PA_INVALID_INDEX) out.monitor_of_sink = i.monitor_of_sink;
    }
    return out;
}

// The error a request reports through its callback.
int request_error(pa_context* context) {
    const int error = pa_context_errno(context);
    return error == PA_OK ? PA_ERR_UNKNOWN : error;
}

struct InfoQuery {
    std::vector<PulseDeviceInfo> found;
    int error = PA_OK;
};

template <class Info>
void on_info(pa_context* context, const Info* info, int eol, void* query) {
    auto* q = static_cast<InfoQuery*>(query);
    if (eol < 0)
        q->error = request_error(context);
    else if (eol == 0 && info)
        q->found.push_back(info_of(*info));
}

struct DefaultsQuery {
    std::string sink;
    std::string source;
    bool answered = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* query) {
    auto* q = static_cast<DefaultsQuery*>(query);
    if (!info) return;
    q->answered = true;
    if (info->default_sink_name) q->sink = info->default_sink_name;
    if (info->default_source_name) q->source = info->default_source_name;
}

void on_success(pa_context* context, int success, void* error) {
    if (!success) *static_cast<int*>(error) = request_error(context);
}

}  // namespace

PulseConnection::PulseConnection(std::chrono::milliseconds call_timeout,
                                 std::chrono::milliseconds backoff)
    : call_timeout_(call_timeout),
      backoff_seconds_(std::chrono::duration<double>(backoff).count()),
      loop_(pa_threaded_mainloop_new()) {
    if (!loop_) return;
    pa_threaded_mainloop_set_name(loop_, "sonvara-pulse");
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

PulseConnection::~PulseConnection() {
    if (!loop_) return;
    {
        const Lock lock(*this);
        drop_context();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
}

bool PulseConnection::backing_off(double now) const {
    // A clock that went back ends the back-off rather than stretching it.
    return backoff_since_ && now >= *backoff_since_ && now - *backoff_since_ < backoff_seconds_;
}

void PulseConnection::on_deadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    c->timed_out_ = true;
    wake(c->loop_);
}

Result<void> PulseConnection::run(const std::function<void(Call&)>& body) {
    if (!loop_) return pulse_failure(PA_ERR_INTERNAL);
    Clock& clock = clock_backend();
    if (backing_off(clock.now())) return pulse_failure(PA_ERR_TIMEOUT);
    backoff_since_.reset();

    const Lock lock(*this);
    // A server that went away has failed the context meanwhile.
    if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_context();
    const bool fresh = context_ == nullptr;
    if (fresh) {
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Sonvara");
        if (!context_) return pulse_failure(PA_ERR_INTERNAL);
        pa_context_set_state_callback(context_, on_context_state, loop_);
    }
    timed_out_ = false;
    const auto timeout_us = std::chrono::duration_cast<std::chrono::microseconds>(call_timeout_);
    pa_time_event* deadline =
        pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_us.count()),
                              &PulseConnection::on_deadline, this);
    if (!deadline) {
        // Without its deadline a call could wait for ever.
        if (fresh) drop_context();
        return pulse_failure(PA_ERR_INTERNAL);
    }

    Result<void> ready = fresh ? connect_context() : Result<void>();
    if (ready) {
        Call call(*this);
        body(call);
    }

    pa_threaded_mainloop_get_api(loop_)->time_free(deadline);
    if (timed_out_) {
        // The server may still answer a request we have given up on: only a
        // new context is safe to use.
        backoff_since_ = clock.now();
        drop_context();
    } else if (!ready) {
        drop_context();
    }
    return ready;
}

Result<void> PulseConnection::connect_context() {
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return Call(*this).context_failure();
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) return {};
        if (!PA_CONTEXT_IS_GOOD(state)) return Call(*this).context_failure();
        if (timed_out_) return pulse_failure(PA_ERR_TIMEOUT);
        pa_threaded_mainloop_wait(loop_);
    }
}

void PulseConnection::drop_context() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

pa_context* PulseConnection::Call::context() const { return c_.context_; }

pa_threaded_mainloop* PulseConnection::Call::loop() const { return c_.loop_; }

Failure PulseConnection::Call::context_failure() const {
    const int code = c_.context_ ? pa_context_errno(c_.context_) : PA_ERR_CONNECTIONTERMINATED;
    return pulse_failure(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
}

Result<void> PulseConnection::Call::wait_until(const std::function<bool()>& settled) {
    for (;;) {
        if (settled()) return {};
        if (c_.timed_out_) return pulse_failure(PA_ERR_TIMEOUT);
        if (pa_context_get_state(c_.context_) != PA_CONTEXT_READY) return context_failure();
        pa_threaded_mainloop_wait(c_.loop_);
    }
}

Result<void> PulseConnection::Call::wait(pa_operation* operation) {
    if (!operation) return context_failure();
    pa_operation_set_state_callback(operation, on_operation_state, c_.loop_);
    Result<void> done = wait_until(
        [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    const pa_operation_state_t state = pa_operation_get_state(operation);
    if (done && state != PA_OPERATION_DONE) done = context_failure();
    pa_operation_set_state_callback(operation, nullptr, nullptr);
    if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
}

Result<std::vector<PulseDeviceInfo>> PulseConnection::Call::list(DataFlow flow) {
    InfoQuery q;
    pa_operation* op =
        flow == DataFlow::Render
            ? pa_context_get_sink_info_list(context(), on_info<pa_sink_info>, &q)
            : pa_context_get_source_info_list(context(), on_info<pa_source_info>, &q);
    if (Result<void> done = wait(op); !done) return done.failure();
    if (q.error != PA_OK) return pulse_failure(q.error);
    return std::move(q.found);
}

Result<PulseDeviceInfo> PulseConnection::Call::device(DataFlow flow, const std::string& name) {
    InfoQuery q;
    pa_operation* op =
        flow == DataFlow::Render
            ? pa_context_get_sink_info_by_name(context(), name.c_str(), on_info<pa_sink_info>, &q)
            : pa_context_get_source_info_by_name(context(), name.c_str(),
                                                 on_info<pa_source_info>, &q);
    if (Result<void> done = wait(op); !done) return done.failure();
    if (q.error != PA_OK) return pulse_failure(q.error);
    if (q.found.empty()) return pulse_failure(PA_ERR_NOENTITY);
    return std::move(q.found.front());
}

Result<std::string> PulseConnection::Call::default_name(DataFlow flow) {
    DefaultsQuery q;
    if (Result<void> done = wait(pa_context_get_server_info(context(), on_server_info, &q)); !done)
        return done.failure();
    if (!q.answered) return context_failure();
    return flow == DataFlow::Render ? q.sink : q.source;
}

Result<void> PulseConnection::Call::command(
    const std::function<pa_operation*(pa_context*, SuccessCallback, void*)>& start) {
    int error = PA_OK;
    if (Result<void> done = wait(start(context(), on_success, &error)); !done) return done;
    if (error != PA_OK) return pulse_failure(error);
    return {};
}

}  // namespace sonvara
