#pragma once

// The endpoint seam: the Core Audio operations the program makes on Windows
// audio endpoints (enumerate, friendly name, default endpoint, endpoint
// volume), as a small interface. Backends: Windows COM, Linux PulseAudio,
// "unavailable" (every call fails) and the test fake. strip/ and shell/ see
// only this interface.
//
// Every operation may fail; a failure is a value the notation can show. All
// calls are made on the GUI thread; no object is handed to another thread.

#include "result.h"

#include <QString>

#include <memory>

namespace sonvara {

enum class DataFlow { Render = 0, Capture = 1 };
enum class DeviceRole { Console = 0 };

// active 1 | disabled 2 | not present 4 | unplugged 8
inline constexpr unsigned kAllDeviceStates = 15;

// Volume and mute of one endpoint (IAudioEndpointVolume).
class EndpointVolume {
public:
    virtual ~EndpointVolume() = default;
    // 0.0 to 1.0.
    virtual Result<float> get_master_volume_level_scalar() = 0;
    virtual Result<void> set_master_volume_level_scalar(float level) = 0;
    virtual Result<bool> get_mute() = 0;
    virtual Result<void> set_mute(bool mute) = 0;
};

// One endpoint (IMMDevice).
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // The friendly name from the endpoint's property store, read only.
    virtual Result<QString> friendly_name() = 0;
    // Activates the endpoint's volume control.
    virtual Result<std::unique_ptr<EndpointVolume>> activate_volume() = 0;
};

// The endpoints of one data flow, in the collection's order.
class EndpointCollection {
public:
    virtual ~EndpointCollection() = default;
    virtual Result<int> count() = 0;
    virtual Result<std::unique_ptr<Endpoint>> item(int index) = 0;
};

// IMMDeviceEnumerator.
class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = default;
    virtual Result<std::unique_ptr<EndpointCollection>> enum_audio_endpoints(
        DataFlow flow, unsigned state_mask) = 0;
    // The default endpoint of a flow for a role; a null pointer when the
    // system has none.
    virtual Result<std::unique_ptr<Endpoint>> default_audio_endpoint(DataFlow flow,
                                                                     DeviceRole role) = 0;
};

// A backend: the entry point of the seam (CoCreateInstance of the enumerator).
class CoreAudio {
public:
    virtual ~CoreAudio() = default;
    // A new enumerator for each listing attempt and each device switch.
    virtual Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() = 0;
};

// The backend used where Core Audio cannot be reached: every call fails.
class UnavailableCoreAudio final : public CoreAudio {
public:
    explicit UnavailableCoreAudio(QString reason = QStringLiteral("Core Audio nicht verfügbar"));
    Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() override;

private:
    QString reason_;
};

}  // namespace sonvara
