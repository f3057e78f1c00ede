/*
 * Implements the endpoint interfaces over a shared PulseConnection, answering every query from the
 * connection's mirror of the server's devices. The enumerator picks device names out of the
 * mirror. Each collection, endpoint and volume object keeps only the connection, the flow and a
 * name, and looks the device up again on every call. So a device that has left the mirror gives
 * PA_ERR_NOENTITY at its next use, not when the object was made. Volume and mute changes go
 * through PulseConnection::send. Its start callback writes the new value into the mirrored device
 * and issues the by-name libpulse request in the same step.
 */
#include "pulse_core_audio.h"

#include "pulse_connection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/volume.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sonvara {

namespace {

// The endpoint's level: the channels' mean volume over the normal volume,
// clamped to 0..1.
float level_of(const std::vector<std::uint32_t>& volume) {
    // With no channels there is no mean, so the level is 0 and nothing is divided by zero.
    if (volume.empty()) return 0.0f;
    double sum = 0.0;
    for (const std::uint32_t v : volume) sum += v;
    // For example, channels at PA_VOLUME_NORM and at half of it have a mean of 0.75 × NORM, giving
    // a level of 0.75. A boost above NORM clamps to 1.
    const double level = sum / static_cast<double>(volume.size()) / PA_VOLUME_NORM;
    return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

// `current` scaled so that the channels keep their proportions and their
// mean is `level` times the normal volume. The target is rounded up and each
// channel too, so that level_of() of the result is never below `level`:
// callers cut the level to whole percent, and a set 29 % must not read back
// as 28 %.
pa_cvolume scaled_to(const std::vector<std::uint32_t>& current, float level) {
    // Rounded up, so the target volume is never below level × NORM.
    const std::uint64_t target =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(level) * PA_VOLUME_NORM));
    const std::uint64_t channels = current.size();
    pa_cvolume out{};
    out.channels = static_cast<std::uint8_t>(channels);
    std::uint64_t sum = 0;
    for (const std::uint32_t v : current) sum += v;
    for (std::size_t i = 0; i < current.size(); ++i) {
        // Each channel gets its share of the total target × channels, rounded up by adding sum − 1
        // before dividing. The 64-bit arithmetic keeps the product from wrapping at 32 bits. For
        // example, current {100, 300} with target 150 gives sum 400: channel 0 is (30000 + 399) /
        // 400 = 75 and channel 1 is (90000 + 399) / 400 = 225, a mean of 150. All-zero channels
        // have no proportions to keep, so each takes the target.
        const std::uint64_t v =
            sum == 0 ? target : (current[i] * target * channels + sum - 1) / sum;
        out.values[i] = static_cast<pa_volume_t>(std::min<std::uint64_t>(v, PA_VOLUME_MAX));
    }
    return out;
}

using Field = PulseConnection::Field;

// The device of that name in the mirror, or PA_ERR_NOENTITY.
Result<const PulseDeviceInfo*> mirrored(const PulseServerState& s, DataFlow flow,
                                        const std::string& name) {
    const PulseDeviceInfo* d = s.find(flow, name);
    if (!d) return pulse_failure(PA_ERR_NOENTITY);
    return d;
}

class PulseEndpointVolume final : public EndpointVolume {
public:
    PulseEndpointVolume(std::shared_ptr<PulseConnection> c, DataFlow flow, std::string name)
        : c_(std::move(c)), flow_(flow), name_(std::move(name)) {}

    Result<float> get_master_volume_level_scalar() override {
        // The mirror is read on every call, so a renamed or vanished device is noticed here. A
        // hung server gives its last known value.
        return c_->read<float>([&](const PulseServerState& s) -> Result<float> {
            auto d = mirrored(s, flow_, name_);
            if (!d) return d.failure();
            return level_of(d.value()->volume);
        });
    }

    Result<void> set_master_volume_level_scalar(float level) override {
        // Written as a negated range test so that NaN is rejected too, because every comparison
        // with NaN is false.
        if (!(level >= 0.0f && level <= 1.0f)) return pulse_failure(PA_ERR_INVALID);
        // Set from inside the start callback when the mirrored device has no channels. The caller
        // then returns PA_ERR_INVALID instead of whatever send reports for the null operation.
        bool no_channels = false;
        Result<void> sent = c_->send(
            flow_, name_, Field::Volume, QStringLiteral("SetMasterVolumeLevelScalar"),
            [&](pa_context* ctx, PulseDeviceInfo& device, PulseConnection::SuccessCallback done,
                void* slot) -> pa_operation* {
                if (device.volume.empty()) {
                    no_channels = true;
                    return nullptr;
                }
                const pa_cvolume v = scaled_to(device.volume, level);
                // The mirror holds the rounded channel values that are sent. A following get
                // therefore reads level_of of exactly what the server was asked for, which is at
                // least the requested level.
                device.volume.assign(v.values, v.values + v.channels);
                // The request names the device, so it reaches whatever device the server has under
                // that name now.
                return flow_ == DataFlow::Render
                           ? pa_context_set_sink_volume_by_name(ctx, name_.c_str(), &v, done, slot)
                           : pa_context_set_source_volume_by_name(ctx, name_.c_str(), &v, done,
                                                                  slot);
            });
        if (no_channels) return pulse_failure(PA_ERR_INVALID);
        return sent;
    }

    // Like the volume getter, this answers from the mirror and never waits for the server.
    Result<bool> get_mute() override {
        return c_->read<bool>([&](const PulseServerState& s) -> Result<bool> {
            auto d = mirrored(s, flow_, name_);
            if (!d) return d.failure();
            return d.value()->mute;
        });
    }

    Result<void> set_mute(bool mute) override {
        return c_->send(flow_, name_, Field::Mute, QStringLiteral("SetMute"),
                        [&](pa_context* ctx, PulseDeviceInfo& device,
                            PulseConnection::SuccessCallback done, void* slot) {
                            // Mute has no channels to check. The mirror takes the new flag before
                            // the request is issued.
                            device.mute = mute;
                            return flow_ == DataFlow::Render
                                       ? pa_context_set_sink_mute_by_name(ctx, name_.c_str(), mute,
                                                                          done, slot)
                                       : pa_context_set_source_mute_by_name(
                                             ctx, name_.c_str(), mute, done, slot);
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
        return c_->read<QString>([&](const PulseServerState& s) -> Result<QString> {
            auto d = mirrored(s, flow_, name_);
            if (!d) return d.failure();
            return d.value()->description;
        });
    }

    // Checks that the device is still there, as activating a vanished one
    // fails on Windows.
    Result<std::unique_ptr<EndpointVolume>> activate_volume() override {
        // The volume object is handed out only while the mirror has the device. After that, each
        // of its calls checks again by name.
        return c_->read<std::unique_ptr<EndpointVolume>>(
            [&](const PulseServerState& s) -> Result<std::unique_ptr<EndpointVolume>> {
                auto d = mirrored(s, flow_, name_);
                if (!d) return d.failure();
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
    // The names are a snapshot. count() and item() never consult the server, so an item can name a
    // device that is gone; it fails only when it is used.
    PulseEndpointCollection(std::shared_ptr<PulseConnection> c, DataFlow flow,
                            std::vector<std::string> names)
        : c_(std::move(c)), flow_(flow), names_(std::move(names)) {}

    Result<int> count() override { return static_cast<int>(names_.size()); }

    Result<std::unique_ptr<Endpoint>> item(int index) override {
        // With three names, for example, index 3 or −1 gives PA_ERR_INVALID.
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
        // Bits outside kAllDeviceStates fail before any read, so a bad mask is rejected even while
        // there is no connection.
        if ((state_mask & ~kAllDeviceStates) != 0) return pulse_failure(PA_ERR_INVALID);
        return c_->read<std::unique_ptr<EndpointCollection>>(
            [&](const PulseServerState& s) -> Result<std::unique_ptr<EndpointCollection>> {
                std::vector<std::string> names;
                // Only this bit yields devices; any other valid mask gives an empty collection,
                // not a failure.
                if (state_mask & 1u) {
                    // Sources that monitor a sink are skipped, so only sources that are not
                    // monitors are listed for capture. The order follows the server's order in the
                    // mirror.
                    for (const PulseDeviceInfo& info : s.devices(flow))
                        if (!info.monitor_of_sink) names.push_back(info.name);
                }
                return std::unique_ptr<EndpointCollection>(
                    std::make_unique<PulseEndpointCollection>(c_, flow, std::move(names)));
            });
    }

    // The server's default sink or source; none when it has none, when the
    // named device does not exist, or when the default source is a monitor
    // (which is no capture endpoint here).
    Result<std::unique_ptr<Endpoint>> default_audio_endpoint(DataFlow flow, DeviceRole) override {
        return c_->read<std::unique_ptr<Endpoint>>(
            [&](const PulseServerState& s) -> Result<std::unique_ptr<Endpoint>> {
                const std::string& name =
                    flow == DataFlow::Render ? s.default_sink : s.default_source;
                const PulseDeviceInfo* d = s.find(flow, name);
                // An empty pointer is a success that carries no endpoint, not a failure.
                if (name.empty() || !d || d->monitor_of_sink) return std::unique_ptr<Endpoint>();
                return std::unique_ptr<Endpoint>(std::make_unique<PulseEndpoint>(c_, flow, name));
            });
    }

private:
    std::shared_ptr<PulseConnection> c_;
};

}  // namespace

// Makes a connection that nothing else shares.
PulseCoreAudio::PulseCoreAudio() : PulseCoreAudio(std::make_shared<PulseConnection>()) {}

PulseCoreAudio::PulseCoreAudio(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

PulseCoreAudio::~PulseCoreAudio() = default;

Result<std::unique_ptr<DeviceEnumerator>> PulseCoreAudio::create_enumerator() {
    // The body ignores the state. read is used only so that creating an enumerator fails when
    // there is no connection.
    return connection_->read<std::unique_ptr<DeviceEnumerator>>(
        [&](const PulseServerState&) -> Result<std::unique_ptr<DeviceEnumerator>> {
            return std::unique_ptr<DeviceEnumerator>(
                std::make_unique<PulseDeviceEnumerator>(connection_));
        });
}

}  // namespace sonvara
