#include "pulse_core_audio.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/volume.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sonvara {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Failure pulse_failure(int code) {
    return Failure(QStringLiteral("PulseAudioError"),
                   {Value(code), Value(QString::fromUtf8(pa_strerror(code)))});
}

// The libpulse error code a pulse_failure() carries.
int pulse_code(const Failure& f) {
    if (f.args.empty()) return PA_ERR_UNKNOWN;
    const auto* code = std::get_if<std::int64_t>(&f.args.front().storage());
    return code ? static_cast<int>(*code) : PA_ERR_UNKNOWN;
}

// Owns one libpulse operation: cancels it when it is still running (so its
// callback, whose state lives on our stack, never runs later) and unrefs it.
class Operation {
public:
    explicit Operation(pa_operation* op) : op_(op) {}
    ~Operation() {
        if (!op_) return;
        if (pa_operation_get_state(op_) == PA_OPERATION_RUNNING) pa_operation_cancel(op_);
        pa_operation_unref(op_);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    [[nodiscard]] pa_operation* get() const { return op_; }
    explicit operator bool() const { return op_ != nullptr; }

private:
    pa_operation* op_;
};

}  // namespace

// The connection to the server: a libpulse loop that only runs inside our
// calls, and its context. Given up as soon as it fails or the server keeps a
// call waiting too long; the next call makes a new one.
class PulseConnection {
public:
    explicit PulseConnection(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    ~PulseConnection() { drop(); }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Runs body(deadline) on a ready connection; connecting and body share
    // one timeout.
    template <class T, class Body>
    Result<T> call(Body&& body) {
        const Deadline deadline = Clock::now() + timeout_;
        if (Result<void> ready = ensure_ready(deadline); !ready) return ready.failure();
        Result<T> result = body(deadline);
        // Only now, with body's operations released, can the context go.
        if (broken_) drop();
        return result;
    }

    [[nodiscard]] pa_context* context() const { return context_; }

    // The failure the context reports, for a request libpulse refused at once.
    [[nodiscard]] Failure context_failure() const {
        const int code = context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED;
        return pulse_failure(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code);
    }

    // Runs the loop until the operation has finished. A connection that fails
    // meanwhile, or a server that does not answer before the deadline, marks
    // the connection broken.
    Result<void> wait(const Operation& op, Deadline deadline) {
        while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) {
            if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
                broken_ = true;
                return context_failure();
            }
            if (const int error = iterate(deadline)) {
                broken_ = true;
                return pulse_failure(error);
            }
        }
        if (pa_operation_get_state(op.get()) != PA_OPERATION_DONE) {
            broken_ = true;
            return context_failure();
        }
        return {};
    }

private:
    Result<void> ensure_ready(Deadline deadline) {
        if (context_) {
            // Take in what happened since the last call: a server that went
            // away has left the end of the stream on the socket.
            dispatch_pending();
            if (pa_context_get_state(context_) != PA_CONTEXT_READY) drop();
        }
        if (context_) return {};
        return connect(deadline);
    }

    Result<void> connect(Deadline deadline) {
        loop_ = pa_mainloop_new();
        if (!loop_) return pulse_failure(PA_ERR_INTERNAL);
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Sonvara");
        if (!context_) {
            drop();
            return pulse_failure(PA_ERR_INTERNAL);
        }
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            Failure f = context_failure();
            drop();
            return f;
        }
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return {};
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                Failure f = context_failure();
                drop();
                return f;
            }
            if (const int error = iterate(deadline)) {
                drop();
                return pulse_failure(error);
            }
        }
    }

    // One loop iteration that waits no longer than the deadline; 0, or the
    // error code that ends the wait.
    int iterate(Deadline deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) return PA_ERR_TIMEOUT;
        const int timeout_us = static_cast<int>(std::min<long long>(left, INT_MAX));
        if (pa_mainloop_prepare(loop_, timeout_us) < 0) return PA_ERR_INTERNAL;
        // A failed poll leaves the loop unfit for dispatching.
        if (pa_mainloop_poll(loop_) < 0) return PA_ERR_IO;
        if (pa_mainloop_dispatch(loop_) < 0) return PA_ERR_INTERNAL;
        return 0;
    }

    void dispatch_pending() {
        for (int i = 0; i < 16; ++i) {
            if (pa_mainloop_prepare(loop_, 0) < 0 || pa_mainloop_poll(loop_) < 0) return;
            if (pa_mainloop_dispatch(loop_) <= 0) return;
        }
    }

    void drop() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_) {
            pa_mainloop_free(loop_);
            loop_ = nullptr;
        }
        broken_ = false;
    }

    std::chrono::milliseconds timeout_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool broken_ = false;
};

namespace {

// What the server says about one sink or source.
struct DeviceInfo {
    std::string name;
    QString description;
    pa_cvolume volume{};
    bool mute = false;
    bool monitor = false;
};

DeviceInfo info_of(const pa_sink_info& i) {
    return {i.name ? i.name : "", QString::fromUtf8(i.description ? i.description : i.name),
            i.volume, i.mute != 0, false};
}

DeviceInfo info_of(const pa_source_info& i) {
    return {i.name ? i.name : "", QString::fromUtf8(i.description ? i.description : i.name),
            i.volume, i.mute != 0, i.monitor_of_sink != PA_INVALID_INDEX};
}

struct InfoQuery {
    std::vector<DeviceInfo> found;
    int error = PA_OK;
};

template <class Info>
void on_info(pa_context* context, const Info* info, int eol, void* userdata) {
    auto* q = static_cast<InfoQuery*>(userdata);
    if (eol < 0) {
        q->error = pa_context_errno(context);
        if (q->error == PA_OK) q->error = PA_ERR_UNKNOWN;
    } else if (eol == 0 && info) {
        q->found.push_back(info_of(*info));
    }
}

// Runs one info request that start() makes with (context, callback state).
template <class Start>
Result<std::vector<DeviceInfo>> query(PulseConnection& c, Deadline deadline, Start start) {
    InfoQuery q;
    const Operation op(start(c.context(), &q));
    if (!op) return c.context_failure();
    if (Result<void> done = c.wait(op, deadline); !done) return done.failure();
    if (q.error != PA_OK) return pulse_failure(q.error);
    return std::move(q.found);
}

Result<std::vector<DeviceInfo>> list_devices(PulseConnection& c, DataFlow flow, Deadline deadline) {
    return query(c, deadline, [flow](pa_context* ctx, InfoQuery* q) {
        return flow == DataFlow::Render
                   ? pa_context_get_sink_info_list(ctx, on_info<pa_sink_info>, q)
                   : pa_context_get_source_info_list(ctx, on_info<pa_source_info>, q);
    });
}

// The device's current state; PA_ERR_NOENTITY when the server has no such
// device (any more).
Result<DeviceInfo> device_info(PulseConnection& c, DataFlow flow, const std::string& name,
                               Deadline deadline) {
    auto found = query(c, deadline, [&](pa_context* ctx, InfoQuery* q) {
        return flow == DataFlow::Render
                   ? pa_context_get_sink_info_by_name(ctx, name.c_str(), on_info<pa_sink_info>, q)
                   : pa_context_get_source_info_by_name(ctx, name.c_str(),
                                                        on_info<pa_source_info>, q);
    });
    if (!found) return found.failure();
    if (found.value().empty()) return pulse_failure(PA_ERR_NOENTITY);
    return std::move(found.value().front());
}

struct DefaultsQuery {
    std::string sink;
    std::string source;
    bool answered = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<DefaultsQuery*>(userdata);
    if (!info) return;
    q->answered = true;
    if (info->default_sink_name) q->sink = info->default_sink_name;
    if (info->default_source_name) q->source = info->default_source_name;
}

Result<std::string> default_device_name(PulseConnection& c, DataFlow flow, Deadline deadline) {
    DefaultsQuery q;
    const Operation op(pa_context_get_server_info(c.context(), on_server_info, &q));
    if (!op) return c.context_failure();
    if (Result<void> done = c.wait(op, deadline); !done) return done.failure();
    if (!q.answered) return c.context_failure();
    return flow == DataFlow::Render ? q.sink : q.source;
}

struct SuccessQuery {
    int error = PA_OK;
};

void on_success(pa_context* context, int success, void* userdata) {
    auto* q = static_cast<SuccessQuery*>(userdata);
    if (!success) {
        q->error = pa_context_errno(context);
        if (q->error == PA_OK) q->error = PA_ERR_UNKNOWN;
    }
}

template <class Start>
Result<void> command(PulseConnection& c, Deadline deadline, Start start) {
    SuccessQuery q;
    const Operation op(start(c.context(), &q));
    if (!op) return c.context_failure();
    if (Result<void> done = c.wait(op, deadline); !done) return done.failure();
    if (q.error != PA_OK) return pulse_failure(q.error);
    return {};
}

// The endpoint's level: the channels' mean volume over the normal volume,
// clamped to 0..1.
float level_of(const pa_cvolume& v) {
    if (v.channels == 0) return 0.0f;
    double sum = 0.0;
    for (unsigned i = 0; i < v.channels; ++i) sum += v.values[i];
    const double level = sum / v.channels / PA_VOLUME_NORM;
    return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

// `current` scaled so that the channels keep their proportions and their
// mean is `level` times the normal volume. The target is rounded up and each
// channel too, so that level_of() of the result is never below `level`:
// callers cut the level to whole percent, and a set 29 % must not read back
// as 28 %.
pa_cvolume scaled_to(const pa_cvolume& current, float level) {
    const std::uint64_t target =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(level) * PA_VOLUME_NORM));
    pa_cvolume out = current;
    std::uint64_t sum = 0;
    for (unsigned i = 0; i < current.channels; ++i) sum += current.values[i];
    for (unsigned i = 0; i < current.channels; ++i) {
        const std::uint64_t v =
            sum == 0 ? target
                     : (current.values[i] * target * current.channels + sum - 1) / sum;
        out.values[i] = static_cast<pa_volume_t>(std::min<std::uint64_t>(v, PA_VOLUME_MAX));
    }
    return out;
}

class PulseEndpointVolume final : public EndpointVolume {
public:
    PulseEndpointVolume(std::shared_ptr<PulseConnection> c, DataFlow flow, std::string name)
        : c_(std::move(c)), flow_(flow), name_(std::move(name)) {}

    Result<float> get_master_volume_level_scalar() override {
        return c_->call<float>([&](Deadline d) -> Result<float> {
            auto info = device_info(*c_, flow_, name_, d);
            if (!info) return info.failure();
            return level_of(info.value().volume);
        });
    }

    Result<void> set_master_volume_level_scalar(float level) override {
        if (!(level >= 0.0f && level <= 1.0f)) return pulse_failure(PA_ERR_INVALID);
        return c_->call<void>([&](Deadline d) -> Result<void> {
            auto info = device_info(*c_, flow_, name_, d);
            if (!info) return info.failure();
            if (info.value().volume.channels == 0) return pulse_failure(PA_ERR_INVALID);
            const pa_cvolume v = scaled_to(info.value().volume, level);
            return command(*c_, d, [&](pa_context* ctx, SuccessQuery* q) {
                return flow_ == DataFlow::Render
                           ? pa_context_set_sink_volume_by_name(ctx, name_.c_str(), &v,
                                                                on_success, q)
                           : pa_context_set_source_volume_by_name(ctx, name_.c_str(), &v,
                                                                  on_success, q);
            });
        });
    }

    Result<bool> get_mute() override {
        return c_->call<bool>([&](Deadline d) -> Result<bool> {
            auto info = device_info(*c_, flow_, name_, d);
            if (!info) return info.failure();
            return info.value().mute;
        });
    }

    Result<void> set_mute(bool mute) override {
        return c_->call<void>([&](Deadline d) {
            return command(*c_, d, [&](pa_context* ctx, SuccessQuery* q) {
                return flow_ == DataFlow::Render
                           ? pa_context_set_sink_mute_by_name(ctx, name_.c_str(), mute, on_success,
                                                              q)
                           : pa_context_set_source_mute_by_name(ctx, name_.c_str(), mute,
                                                                on_success, q);
            });
        });
    }

private:
    std::shared_ptr<PulseConnection> c_;
    DataFlow flow_;
    std::string name_;
};

class PulseEndpoint final : public Endpoint {
public:
    PulseEndpoint(std::shared_ptr<PulseConnection> c, DataFlow flow, std::string name)
        : c_(std::move(c)), flow_(flow), name_(std::move(name)) {}

    Result<QString> friendly_name() override {
        return c_->call<QString>([&](Deadline d) -> Result<QString> {
            auto info = device_info(*c_, flow_, name_, d);
            if (!info) return info.failure();
            return info.value().description;
        });
    }

    // Checks that the device is still there, as activating a vanished one
    // fails on Windows.
    Result<std::unique_ptr<EndpointVolume>> activate_volume() override {
        return c_->call<std::unique_ptr<EndpointVolume>>(
            [&](Deadline d) -> Result<std::unique_ptr<EndpointVolume>> {
                auto info = device_info(*c_, flow_, name_, d);
                if (!info) return info.failure();
                return std::unique_ptr<EndpointVolume>(
                    std::make_unique<PulseEndpointVolume>(c_, flow_, name_));
            });
    }

private:
    std::shared_ptr<PulseConnection> c_;
    DataFlow flow_;
    std::string name_;
};

// The devices the server listed when the collection was made, by name.
class PulseEndpointCollection final : public EndpointCollection {
public:
    PulseEndpointCollection(std::shared_ptr<PulseConnection> c, DataFlow flow,
                            std::vector<std::string> names)
        : c_(std::move(c)), flow_(flow), names_(std::move(names)) {}

    Result<int> count() override { return static_cast<int>(names_.size()); }

    Result<std::unique_ptr<Endpoint>> item(int index) override {
        if (index < 0 || index >= static_cast<int>(names_.size()))
            return pulse_failure(PA_ERR_INVALID);
        return std::unique_ptr<Endpoint>(std::make_unique<PulseEndpoint>(
            c_, flow_, names_[static_cast<std::size_t>(index)]));
    }

private:
    std::shared_ptr<PulseConnection> c_;
    DataFlow flow_;
    std::vector<std::string> names_;
};

class PulseDeviceEnumerator final : public DeviceEnumerator {
public:
    explicit PulseDeviceEnumerator(std::shared_ptr<PulseConnection> c) : c_(std::move(c)) {}

    // The server lists only devices that are there and usable: all of them
    // count as active. A mask without "active" gives none.
    Result<std::unique_ptr<EndpointCollection>> enum_audio_endpoints(
        DataFlow flow, unsigned state_mask) override {
        if ((state_mask & ~kAllDeviceStates) != 0) return pulse_failure(PA_ERR_INVALID);
        return c_->call<std::unique_ptr<EndpointCollection>>(
            [&](Deadline d) -> Result<std::unique_ptr<EndpointCollection>> {
                auto devices = list_devices(*c_, flow, d);
                if (!devices) return devices.failure();
                std::vector<std::string> names;
                if (state_mask & 1u) {
                    for (const DeviceInfo& info : devices.value())
                        if (!info.monitor) names.push_back(info.name);
                }
                return std::unique_ptr<EndpointCollection>(
                    std::make_unique<PulseEndpointCollection>(c_, flow, std::move(names)));
            });
    }

    // The server's default sink or source; none when it has none, when the
    // named device does not exist, or when the default source is a monitor
    // (which is no capture endpoint here).
    Result<std::unique_ptr<Endpoint>> default_audio_endpoint(DataFlow flow, DeviceRole) override {
        return c_->call<std::unique_ptr<Endpoint>>(
            [&](Deadline d) -> Result<std::unique_ptr<Endpoint>> {
                auto name = default_device_name(*c_, flow, d);
                if (!name) return name.failure();
                if (name.value().empty()) return std::unique_ptr<Endpoint>();
                auto info = device_info(*c_, flow, name.value(), d);
                if (!info) {
                    if (pulse_code(info.failure()) == PA_ERR_NOENTITY)
                        return std::unique_ptr<Endpoint>();
                    return info.failure();
                }
                if (info.value().monitor) return std::unique_ptr<Endpoint>();
                return std::unique_ptr<Endpoint>(
                    std::make_unique<PulseEndpoint>(c_, flow, name.value()));
            });
    }

private:
    std::shared_ptr<PulseConnection> c_;
};

}  // namespace

PulseCoreAudio::PulseCoreAudio(std::chrono::milliseconds call_timeout)
    : connection_(std::make_shared<PulseConnection>(call_timeout)) {}

PulseCoreAudio::~PulseCoreAudio() = default;

Result<std::unique_ptr<DeviceEnumerator>> PulseCoreAudio::create_enumerator() {
    return connection_->call<std::unique_ptr<DeviceEnumerator>>(
        [&](Deadline) -> Result<std::unique_ptr<DeviceEnumerator>> {
            return std::unique_ptr<DeviceEnumerator>(
                std::make_unique<PulseDeviceEnumerator>(connection_));
        });
}

}  // namespace sonvara
