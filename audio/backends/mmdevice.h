#pragma once

// The Windows Core Audio calls the program makes (MMDevice API and
// IAudioEndpointVolume), in plain C++ without Qt, so that this layer builds
// with any Windows compiler, MinGW-w64 included, and can be run on its own.
// ComCoreAudio (com_core_audio.h) puts the endpoint seam on top of it.
//
// Every call may fail; a failure carries the HRESULT and the system's text
// for it. Every interface is released when its owner goes. All calls belong
// on the thread that entered the apartment (the GUI thread).
//
// No Windows header here: the interfaces are only declared, and every class
// that holds one defines its special members in mmdevice.cpp.

#include "com_ptr.h"

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

struct IMMDeviceEnumerator;
struct IMMDeviceCollection;
struct IMMDevice;
struct IAudioEndpointVolume;

namespace sonvara::mmdevice {

struct Error {
    std::int32_t hresult = 0;
    // The system's text for the HRESULT in the user's language, trailing line
    // break removed; "HRESULT 0x8889000A" when the system has none.
    std::wstring message;
};

[[nodiscard]] Error error_from_hresult(std::int32_t hresult);

template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    [[nodiscard]] T& value() {
        assert(ok());
        return std::get<0>(v_);
    }
    [[nodiscard]] const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Outcome<void> {
public:
    Outcome() = default;
    Outcome(Error error) : e_(std::move(error)) {}

    [[nodiscard]] bool ok() const { return !e_.has_value(); }
    [[nodiscard]] const Error& error() const {
        assert(!ok());
        return *e_;
    }

private:
    std::optional<Error> e_;
};

enum class Flow : int { Render = 0, Capture = 1 };  // EDataFlow
enum class Role : int { Console = 0 };              // ERole

// Enters a single-threaded apartment on the calling thread (the GUI thread,
// before Qt exists). Only the first call enters; later calls give its
// outcome again. The apartment is kept until the process ends.
Outcome<void> enter_apartment();

class Volume {
public:
    Volume(Volume&&) noexcept;
    Volume& operator=(Volume&&) noexcept;
    ~Volume();

    Outcome<float> get_master_volume_level_scalar();
    Outcome<void> set_master_volume_level_scalar(float level);
    Outcome<bool> get_mute();
    Outcome<void> set_mute(bool mute);

private:
    friend class Device;
    explicit Volume(ComPtr<IAudioEndpointVolume> volume);
    ComPtr<IAudioEndpointVolume> volume_;
};

class Device {
public:
    Device(Device&&) noexcept;
    Device& operator=(Device&&) noexcept;
    ~Device();

    // PKEY_Device_FriendlyName from the read-only property store; the empty
    // text when the store holds no value for it.
    Outcome<std::wstring> friendly_name();
    // Activate with IAudioEndpointVolume's identifier and CLSCTX_ALL, then
    // QueryInterface of the result.
    Outcome<Volume> activate_volume();

private:
    friend class DeviceCollection;
    friend class DeviceEnumerator;
    explicit Device(ComPtr<IMMDevice> device);
    ComPtr<IMMDevice> device_;
};

class DeviceCollection {
public:
    DeviceCollection(DeviceCollection&&) noexcept;
    DeviceCollection& operator=(DeviceCollection&&) noexcept;
    ~DeviceCollection();

    Outcome<int> count();
    Outcome<Device> item(int index);

private:
    friend class DeviceEnumerator;
    explicit DeviceCollection(ComPtr<IMMDeviceCollection> collection);
    ComPtr<IMMDeviceCollection> collection_;
};

class DeviceEnumerator {
public:
    DeviceEnumerator(DeviceEnumerator&&) noexcept;
    DeviceEnumerator& operator=(DeviceEnumerator&&) noexcept;
    ~DeviceEnumerator();

    // CoCreateInstance of the MMDevice enumerator, in process.
    static Outcome<DeviceEnumerator> create();

    Outcome<DeviceCollection> enum_audio_endpoints(Flow flow, unsigned state_mask);
    // No value when the system has no default endpoint for the flow
    // (E_NOTFOUND); that is not a failure.
    Outcome<std::optional<Device>> default_audio_endpoint(Flow flow, Role role);

private:
    explicit DeviceEnumerator(ComPtr<IMMDeviceEnumerator> enumerator);
    ComPtr<IMMDeviceEnumerator> enumerator_;
};

}  // namespace sonvara::mmdevice
