#include "pulse_connection.h"

#include "pulse_loop.h"

#include "debug_log.h"
#include "value_notation.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <algorithm>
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

void wake(PulseLoop* loop) { loop->signal(); }

void on_operation_state(pa_operation*, void* loop) { wake(static_cast<PulseLoop*>(loop)); }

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

const PulseDeviceInfo* PulseServerState::find(DataFlow flow, const std::string& name) const {
    for (const PulseDeviceInfo& d : devices(flow))
        if (d.name == name) return &d;
    return nullptr;
}

namespace {

// How often the loop thread looks after the connection, how often it asks
// for a sign of life, and how soon after a loss it connects again.
constexpr pa_usec_t kWatchUs = 250 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPingUs = 1000 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kReconnectUs = 500 * PA_USEC_PER_MSEC;
// A connection still not made after this long is given up and made anew.
constexpr pa_usec_t kConnectGiveUpUs = 5000 * PA_USEC_PER_MSEC;

// What the mirror still waits for before it stands.
constexpr int kLoadingSinks = 1;
constexpr int kLoadingSources = 2;
constexpr int kLoadingServer = 4;

std::vector<PulseDeviceInfo>& devices_of(PulseServerState& s, DataFlow flow) {
    return flow == DataFlow::Render ? s.sinks : s.sources;
}

pa_time_event* new_time_event(PulseLoop& loop, pa_usec_t in_us, pa_time_event_cb_t callback,
                              void* self) {
    timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), in_us);
    return loop.api()->time_new(loop.api(), &tv, callback, self);
}

}  // namespace

// A change sent and not yet answered.
struct PulseConnection::Write {
    PulseConnection* connection;
    DataFlow flow;
    std::string name;
    Field field;
    QString what;
};

PulseConnection::PulseConnection(std::chrono::milliseconds call_timeout)
    : call_timeout_(call_timeout), loop_(std::make_unique<PulseLoop>()) {
    if (!loop_->valid()) {
        loop_.reset();
        return;
    }
    loop_->set_leave_reading([this] { return leaves_reading(); });
    // Before the loop's thread runs, so no lock is needed yet.
    connect_context();
    watch_ = new_time_event(*loop_, kWatchUs, &PulseConnection::on_watch, this);
    if (!loop_->start("sonvara-pulse")) {
        if (watch_) loop_->api()->time_free(watch_);
        watch_ = nullptr;
        drop_context();
        loop_.reset();
    }
}

PulseConnection::~PulseConnection() {
    if (!loop_) return;
    {
        const Lock lock(*this);
        if (watch_) loop_->api()->time_free(watch_);
        watch_ = nullptr;
        drop_context();
    }
    loop_->stop();
}

PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_.get()) {
    if (loop_) loop_->lock();
}

PulseConnection::Lock::~Lock() {
    if (loop_) loop_->unlock();
}

// ---- kept by the loop thread (and by a call that finds no connection) ----

void PulseConnection::connect_context() {
    drop_context();
    // Without shared memory: the record streams carry one maximum per block,
    // a few bytes a delivery, and each piece sent through shared memory
    // costs a release sent back and the server's wake-up for it.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
    context_ = pa_context_new_with_proplist(loop_->api(), "Sonvara", props);
    pa_proplist_free(props);
    if (!context_) {
        last_error_ = PA_ERR_INTERNAL;
        return;
    }
    pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
            on_event(context, static_cast<int>(type), index, self);
        },
        this);
    connecting_since_ = pa_rtclock_now();
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        last_error_ = pa_context_errno(context_);
        drop_context();
    }
}

void PulseConnection::drop_context() {
    loaded_ = false;
    loading_ = 0;
    state_ = {};
    gathering_ = {};
    pending_.clear();
    ping_sent_ = 0;
    connecting_since_ = 0;
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    // Their replies never come now.
    writes_.clear();
    next_connect_ = pa_rtclock_now() + kReconnectUs;
}

bool PulseConnection::usable() const {
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY && loaded_;
}

void PulseConnection::answered() { stalled_ = false; }

void PulseConnection::on_context_state(pa_context* context, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        c->connecting_since_ = 0;
        c->answered();
        c->start_loading();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        // The mirror holds no more; the watch makes a new context, or a call
        // that comes first does.
        c->last_error_ = pa_context_errno(context);
        c->loaded_ = false;
        c->stalled_ = false;
    }
    c->arm_watch();
    wake(c->loop_.get());
}

void PulseConnection::on_sink_list(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    if (eol == 0 && info) {
        c->gathering_.sinks.push_back(info_of(*info));
        return;
    }
    c->store_list(DataFlow::Render, std::move(c->gathering_.sinks), eol > 0);
}

void PulseConnection::on_source_list(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    if (eol == 0 && info) {
        c->gathering_.sources.push_back(info_of(*info));
        return;
    }
    c->store_list(DataFlow::Capture, std::move(c->gathering_.sources), eol > 0);
}

void PulseConnection::on_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (eol == 0 && info) static_cast<PulseConnection*>(self)->store(DataFlow::Render, info_of(*info));
}

void PulseConnection::on_source(pa_context*, const pa_source_info* info, int eol, void* self) {
    if (eol == 0 && info)
        static_cast<PulseConnection*>(self)->store(DataFlow::Capture, info_of(*info));
}

void PulseConnection::on_ping(pa_context*, const pa_server_info* info, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    c->ping_sent_ = 0;
    // No info: the request failed or libpulse gave up on it; the next
    // watch asks again.
    if (info) c->store_server(*info);
    c->arm_watch();
}

void PulseConnection::on_server(pa_context*, const pa_server_info* info, void* self) {
    if (info) static_cast<PulseConnection*>(self)->store_server(*info);
}

void PulseConnection::start_loading() {
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(context_, mask, nullptr, nullptr))
        pa_operation_unref(op);
    loading_ = kLoadingSinks | kLoadingSources | kLoadingServer;
    gathering_ = {};
    if (pa_operation* op = pa_context_get_sink_info_list(context_, &on_sink_list, this))
        pa_operation_unref(op);
    if (pa_operation* op = pa_context_get_source_info_list(context_, &on_source_list, this))
        pa_operation_unref(op);
    ping();
}

void PulseConnection::ping() {
    last_ping_ = pa_rtclock_now();
    if (pa_operation* op = pa_context_get_server_info(context_, &on_ping, this)) {
        pa_operation_unref(op);
        ping_sent_ = last_ping_;
    }
}

void PulseConnection::on_event(pa_context* context, int type, std::uint32_t index, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    c->answered();
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        if (pa_operation* op = pa_context_get_server_info(context, &on_server, self))
            pa_operation_unref(op);
        return;
    }
    DataFlow flow;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK)
        flow = DataFlow::Render;
    else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE)
        flow = DataFlow::Capture;
    else
        return;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        std::erase_if(devices_of(c->state_, flow),
                      [index](const PulseDeviceInfo& d) { return d.index == index; });
        std::erase_if(devices_of(c->gathering_, flow),
                      [index](const PulseDeviceInfo& d) { return d.index == index; });
        return;
    }
    pa_operation* op =
        flow == DataFlow::Render
            ? pa_context_get_sink_info_by_index(context, index, &on_sink, self)
            : pa_context_get_source_info_by_index(context, index, &on_source, self);
    if (op) pa_operation_unref(op);
}

void PulseConnection::refresh(DataFlow flow, const std::string& name) {
    pa_operation* op =
        flow == DataFlow::Render
            ? pa_context_get_sink_info_by_name(context_, name.c_str(), &on_sink, this)
            : pa_context_get_source_info_by_name(context_, name.c_str(), &on_source, this);
    if (op) pa_operation_unref(op);
}

// A field with a change on its way keeps the value that change gave it: what
// the server says meanwhile may predate it.
void PulseConnection::keep_pending(DataFlow flow, PulseDeviceInfo& info) const {
    const PulseDeviceInfo* mirrored = state_.find(flow, info.name);
    if (!mirrored) return;
    if (pending_.contains({flow, info.name, Field::Volume})) info.volume = mirrored->volume;
    if (pending_.contains({flow, info.name, Field::Mute})) info.mute = mirrored->mute;
}

void PulseConnection::store(DataFlow flow, PulseDeviceInfo info) {
    answered();
    keep_pending(flow, info);
    std::vector<PulseDeviceInfo>& list = devices_of(state_, flow);
    const auto at = std::lower_bound(list.begin(), list.end(), info.index,
                                     [](const PulseDeviceInfo& d, std::uint32_t i) { return d.index < i; });
    if (at != list.end() && at->index == info.index)
        *at = std::move(info);
    else
        list.insert(at, std::move(info));
    wake(loop_.get());
}

void PulseConnection::store_list(DataFlow flow, std::vector<PulseDeviceInfo> list, bool complete) {
    if (complete) {
        answered();
        for (PulseDeviceInfo& info : list) keep_pending(flow, info);
        std::sort(list.begin(), list.end(),
                  [](const auto& a, const auto& b) { return a.index < b.index; });
        devices_of(state_, flow) = std::move(list);
    }
    // A list that failed leaves the mirror as it is; the connection it came
    // on has most likely failed too.
    loading_ &= ~(flow == DataFlow::Render ? kLoadingSinks : kLoadingSources);
    loaded_ = loading_ == 0;
    wake(loop_.get());
}

void PulseConnection::store_server(const pa_server_info& info) {
    answered();
    state_.default_sink = info.default_sink_name ? info.default_sink_name : "";
    state_.default_source = info.default_source_name ? info.default_source_name : "";
    loading_ &= ~kLoadingServer;
    loaded_ = loading_ == 0 && context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
    wake(loop_.get());
}

void PulseConnection::on_written(pa_context* context, int success, void* write) {
    auto* w = static_cast<Write*>(write);
    PulseConnection* c = w->connection;
    const int error = success ? PA_OK : request_error(context);
    if (error != PA_ERR_TIMEOUT) c->answered();
    const auto key = std::make_tuple(w->flow, w->name, w->field);
    if (const auto it = c->pending_.find(key); it != c->pending_.end() && --it->second <= 0) {
        c->pending_.erase(it);
        // What the server now holds, whether it took the change or not.
        c->refresh(w->flow, w->name);
    }
    if (error != PA_OK)
        c->refusals_.push_back(QStringLiteral("[hw_volume] ") + w->what +
                               QStringLiteral(" failed: ") + repr(Value(pulse_failure(error))));
    c->writes_.remove_if([w](const Write& x) { return &x == w; });
}

void PulseConnection::on_watch(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    const pa_usec_t now = pa_rtclock_now();
    const pa_usec_t timeout_us = c->call_timeout_us();
    const pa_context_state_t state =
        c->context_ ? pa_context_get_state(c->context_) : PA_CONTEXT_FAILED;
    if (!PA_CONTEXT_IS_GOOD(state)) {
        if (c->context_) c->drop_context();
        if (now >= c->next_connect_) c->connect_context();
    } else if (state != PA_CONTEXT_READY) {
        if (now - c->connecting_since_ > timeout_us) c->stalled_ = true;
        if (now - c->connecting_since_ > kConnectGiveUpUs) c->drop_context();
    } else if (c->ping_sent_ != 0) {
        if (now - c->ping_sent_ > timeout_us) c->stalled_ = true;
    } else if (now >= c->next_ping()) {
        // What the server sent and the drains have not read yet tells as
        // much as a reply would.
        if (c->loop_->input_waiting())
            c->heard();
        else
            c->ping();
    }
    c->arm_watch();
}

pa_usec_t PulseConnection::call_timeout_us() const {
    return static_cast<pa_usec_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(call_timeout_).count());
}

// A sign of life is asked for after a second in which the server sent
// nothing: the blocks of a record stream, which its main loop sends, tell as
// much as a reply would. While it is known to have left a request
// unanswered, every second regardless, as only a reply ends that.
std::uint64_t PulseConnection::next_ping() const {
    return (stalled_ ? last_ping_ : std::max(last_ping_, last_heard_)) + kPingUs;
}

void PulseConnection::heard() { last_heard_ = pa_rtclock_now(); }

void PulseConnection::drain(std::chrono::milliseconds spacing) {
    // Most ticks find the last drain too recent: they take no lock.
    if (!loop_ || !loop_->drain_due(spacing)) return;
    const Lock lock(*this);
    loop_->drain(spacing);
}

bool PulseConnection::leaves_reading() const {
    return usable() && ping_sent_ == 0 && writes_.empty() && !stalled_;
}

// The watch wakes the loop only when there is something to look at: on a
// standing connection when the next sign of life is due, or when the one
// asked for is overdue; while none stands, every quarter second. Once the
// server is known to hang, the reply that ends it re-arms the watch.
void PulseConnection::arm_watch() {
    if (!watch_) return;
    const pa_usec_t now = pa_rtclock_now();
    const pa_context_state_t state =
        context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
    pa_usec_t due = now + kWatchUs;
    if (state == PA_CONTEXT_READY) {
        if (ping_sent_ == 0)
            due = std::max(now, next_ping());
        else if (!stalled_)
            due = std::max(now, ping_sent_ + call_timeout_us() + PA_USEC_PER_MSEC);
        else
            due = now + kPingUs;
    }
    timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), due - now);
    loop_->api()->time_restart(watch_, &tv);
}

void PulseConnection::on_deadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    c->timed_out_ = true;
    wake(c->loop_.get());
}

// ---- the GUI thread's side ----------------------------------------------

void PulseConnection::flush_refusals() {
    std::vector<QString> lines;
    {
        const Lock lock(*this);
        lines.swap(refusals_);
    }
    for (const QString& line : lines) debug_log(line);
}

Result<void> PulseConnection::ready_or_fail(bool need_answer) {
    if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_context();
    if (!context_) {
        // The server is asked at once rather than at the watch's next turn,
        // unless it has just left a connection unanswered.
        if (stalled_) return pulse_failure(PA_ERR_TIMEOUT);
        connect_context();
        if (!context_) return pulse_failure(last_error_ ? last_error_ : PA_ERR_CONNECTIONREFUSED);
    }
    for (;;) {
        if (usable()) {
            if (need_answer && stalled_) return pulse_failure(PA_ERR_TIMEOUT);
            return {};
        }
        const pa_context_state_t state = pa_context_get_state(context_);
        if (!PA_CONTEXT_IS_GOOD(state)) {
            const int error = pa_context_errno(context_);
            return pulse_failure(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error);
        }
        if (stalled_) return pulse_failure(PA_ERR_TIMEOUT);
        if (timed_out_) {
            stalled_ = true;
            return pulse_failure(PA_ERR_TIMEOUT);
        }
        loop_->wait();
    }
}

Result<void> PulseConnection::guarded(bool need_answer,
                                      const std::function<Result<void>()>& body) {
    if (!loop_) return pulse_failure(PA_ERR_INTERNAL);
    flush_refusals();
    const Lock lock(*this);
    // A read or a send on a standing mirror waits for nothing, so it needs no
    // deadline: making and freeing one would wake the loop thread twice, for
    // every look the strips take at their volumes.
    if (!need_answer && usable()) return body();
    timed_out_ = false;
    pa_time_event* deadline =
        new_time_event(*loop_, call_timeout_us(), &PulseConnection::on_deadline, this);
    // Without its deadline a call could wait for ever.
    if (!deadline) return pulse_failure(PA_ERR_INTERNAL);
    Result<void> done = ready_or_fail(need_answer);
    if (done) done = body();
    loop_->api()->time_free(deadline);
    // The request given up on was cancelled; the server that left it
    // unanswered is not asked again until it answers.
    if (timed_out_) stalled_ = true;
    return done;
}

Result<void> PulseConnection::run(const std::function<void(Call&)>& body) {
    return guarded(true, [&]() -> Result<void> {
        Call call(*this);
        body(call);
        return {};
    });
}

Result<void> PulseConnection::read_state(
    const std::function<void(const PulseServerState&)>& body) {
    return guarded(false, [&]() -> Result<void> {
        body(state_);
        return {};
    });
}

Result<void> PulseConnection::send(
    DataFlow flow, const std::string& name, Field field, const QString& what,
    const std::function<pa_operation*(pa_context*, PulseDeviceInfo&, SuccessCallback, void*)>&
        start) {
    return guarded(false, [&]() -> Result<void> {
        auto& list = devices_of(state_, flow);
        const auto device = std::find_if(list.begin(), list.end(),
                                         [&](const PulseDeviceInfo& d) { return d.name == name; });
        if (device == list.end()) return pulse_failure(PA_ERR_NOENTITY);
        const PulseDeviceInfo before = *device;
        Write& write = writes_.emplace_back(Write{this, flow, name, field, what});
        pa_operation* op = start(context_, *device, &PulseConnection::on_written, &write);
        if (!op) {
            *device = before;
            writes_.pop_back();
            return Call(*this).context_failure();
        }
        pa_operation_unref(op);
        ++pending_[{flow, name, field}];
        return {};
    });
}

pa_context* PulseConnection::Call::context() const { return c_.context_; }

PulseLoop* PulseConnection::Call::loop() const { return c_.loop_.get(); }

Failure PulseConnection::Call::context_failure() const {
    const int code = c_.context_ ? pa_context_errno(c_.context_) : PA_ERR_CONNECTIONTERMINATED;
    return pulse_failure(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
}

Result<void> PulseConnection::Call::wait_until(const std::function<bool()>& settled) {
    for (;;) {
        if (settled()) return {};
        if (c_.timed_out_) return pulse_failure(PA_ERR_TIMEOUT);
        if (pa_context_get_state(c_.context_) != PA_CONTEXT_READY) return context_failure();
        c_.loop_->wait();
    }
}

Result<void> PulseConnection::Call::wait(pa_operation* operation) {
    if (!operation) return context_failure();
    pa_operation_set_state_callback(operation, on_operation_state, c_.loop_.get());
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
