/*
 * Puts the endpoint seam on top of the mmdevice layer. Each adapter owns one mmdevice object taken
 * by move and forwards every call to it, turning wide names into QString and any mmdevice Error
 * into an OSError Failure through os_error. The chain runs from ComCoreAudio::create_enumerator to
 * an enumerator's collections or default endpoint, then to an endpoint's volume. Each step hands
 * out a new heap adapter that the caller owns.
 */
#include "com_core_audio.h"

#include "mmdevice.h"

#include <utility>

namespace sonvara {

namespace {

// The Failure's arguments are the HRESULT as a signed int and the system text converted from wide
// characters, in that order.
Failure os_error(const mmdevice::Error& e) {
    return Failure(QStringLiteral("OSError"),
                   {Value(static_cast<int>(e.hresult)), Value(QString::fromStdWString(e.message))});
}

// Owns the activated volume interface, and every read or write of level and mute goes straight to
// it, so each call sees the endpoint's current state.
class ComEndpointVolume final : public EndpointVolume {
public:
    explicit ComEndpointVolume(mmdevice::Volume volume) : volume_(std::move(volume)) {}

    Result<float> get_master_volume_level_scalar() override {
        auto level = volume_.get_master_volume_level_scalar();
        if (!level.ok()) return os_error(level.error());
        return level.value();
    }
    Result<void> set_master_volume_level_scalar(float level) override {
        auto done = volume_.set_master_volume_level_scalar(level);
        if (!done.ok()) return os_error(done.error());
        return {};
    }
    Result<bool> get_mute() override {
        auto mute = volume_.get_mute();
        if (!mute.ok()) return os_error(mute.error());
        return mute.value();
    }
    Result<void> set_mute(bool mute) override {
        auto done = volume_.set_mute(mute);
        if (!done.ok()) return os_error(done.error());
        return {};
    }

private:
    mmdevice::Volume volume_;
};

class ComEndpoint final : public Endpoint {
public:
    explicit ComEndpoint(mmdevice::Device device) : device_(std::move(device)) {}

    Result<QString> friendly_name() override {
        auto name = device_.friendly_name();
        if (!name.ok()) return os_error(name.error());
        return QString::fromStdWString(name.value());
    }
    Result<std::unique_ptr<EndpointVolume>> activate_volume() override {
        auto volume = device_.activate_volume();
        if (!volume.ok()) return os_error(volume.error());
        // Wrapped as the base pointer type that the Result holds.
        return std::unique_ptr<EndpointVolume>(
            std::make_unique<ComEndpointVolume>(std::move(volume.value())));
    }

private:
    mmdevice::Device device_;
};

class ComEndpointCollection final : public EndpointCollection {
public:
    explicit ComEndpointCollection(mmdevice::DeviceCollection collection)
        : collection_(std::move(collection)) {}

    Result<int> count() override {
        auto n = collection_.count();
        if (!n.ok()) return os_error(n.error());
        return n.value();
    }
    // Negative indexes are left to mmdevice, which rejects them with E_INVALIDARG before any COM
    // call.
    Result<std::unique_ptr<Endpoint>> item(int index) override {
        auto device = collection_.item(index);
        if (!device.ok()) return os_error(device.error());
        return std::unique_ptr<Endpoint>(std::make_unique<ComEndpoint>(std::move(device.value())));
    }

private:
    mmdevice::DeviceCollection collection_;
};

// Any flow other than Render maps to Capture.
mmdevice::Flow flow_of(DataFlow flow) {
    return flow == DataFlow::Render ? mmdevice::Flow::Render : mmdevice::Flow::Capture;
}

class ComDeviceEnumerator final : public DeviceEnumerator {
public:
    explicit ComDeviceEnumerator(mmdevice::DeviceEnumerator enumerator)
        : enumerator_(std::move(enumerator)) {}

    // state_mask is passed through unchanged to the system enumeration.
    Result<std::unique_ptr<EndpointCollection>> enum_audio_endpoints(
        DataFlow flow, unsigned state_mask) override {
        auto collection = enumerator_.enum_audio_endpoints(flow_of(flow), state_mask);
        if (!collection.ok()) return os_error(collection.error());
        return std::unique_ptr<EndpointCollection>(
            std::make_unique<ComEndpointCollection>(std::move(collection.value())));
    }
    // The requested role is ignored and the console role is always asked for. A missing default
    // endpoint comes back as an empty pointer, not as a failure.
    Result<std::unique_ptr<Endpoint>> default_audio_endpoint(DataFlow flow,
                                                             DeviceRole) override {
        auto device = enumerator_.default_audio_endpoint(flow_of(flow), mmdevice::Role::Console);
        if (!device.ok()) return os_error(device.error());
        if (!device.value()) return std::unique_ptr<Endpoint>();
        return std::unique_ptr<Endpoint>(std::make_unique<ComEndpoint>(std::move(*device.value())));
    }

private:
    mmdevice::DeviceEnumerator enumerator_;
};

}  // namespace

Result<std::unique_ptr<DeviceEnumerator>> ComCoreAudio::create_enumerator() {
    auto enumerator = mmdevice::DeviceEnumerator::create();
    if (!enumerator.ok()) return os_error(enumerator.error());
    return std::unique_ptr<DeviceEnumerator>(
        std::make_unique<ComDeviceEnumerator>(std::move(enumerator.value())));
}

}  // namespace sonvara
