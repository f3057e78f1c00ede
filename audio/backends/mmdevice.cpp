/*
 * Implements the thin COM layer. Each wrapper holds one ComPtr, and each method makes one or two
 * COM calls and maps a failing HRESULT to an Error whose text comes from the system message table.
 * Wrappers are built only by the factory chain: DeviceEnumerator::create, then
 * enum_audio_endpoints or default_audio_endpoint, then DeviceCollection::item and
 * Device::activate_volume. The special members are defaulted here, where the interface types are
 * complete, so ComPtr can call AddRef and Release.
 */
#include "mmdevice.h"

// initguid.h first, so that the GUIDs and property keys the headers declare
// get their one definition here instead of needing an import library.
#include <initguid.h>

#include <windows.h>

#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>

namespace sonvara::mmdevice {

namespace {

// Takes the HRESULT's bits as a signed 32-bit value, so failure codes come out negative.
Error failure(HRESULT hr) { return error_from_hresult(static_cast<std::int32_t>(hr)); }

// Clears a PROPVARIANT however the read ends.
class PropVariant {
public:
    PropVariant() { PropVariantInit(&v_); }
    // Frees whatever the read stored, such as the string GetValue allocated, on every return path.
    ~PropVariant() { PropVariantClear(&v_); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;
    PROPVARIANT* get() { return &v_; }

private:
    PROPVARIANT v_;
};

}  // namespace

Error error_from_hresult(std::int32_t hresult) {
    Error e;
    e.hresult = hresult;
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text itself and writes its address through the
    // buffer argument, hence the cast of &text. Language 0 lets the system choose.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hresult), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // n counts characters without the terminator. The system text usually ends in a line break,
    // which the loop strips.
    if (n > 0 && text) {
        e.message.assign(text, n);
        LocalFree(text);
        while (!e.message.empty() && std::iswspace(e.message.back())) e.message.pop_back();
    } else if (text) {
        LocalFree(text);
    }
    // With no system text, the hex code is used instead: hresult -2147023728 prints as HRESULT
    // 0x80070490.
    if (e.message.empty()) {
        wchar_t hex[32];
        std::swprintf(hex, sizeof hex / sizeof hex[0], L"HRESULT 0x%08lX",
                      static_cast<unsigned long>(static_cast<std::uint32_t>(hresult)));
        e.message = hex;
    }
    return e;
}

Outcome<void> enter_apartment() {
    // S_FALSE: this thread is already in a single-threaded apartment, which
    // is what we want. RPC_E_CHANGED_MODE: someone entered a multithreaded
    // one first; that is a failure.
    static const Outcome<void> entered = []() -> Outcome<void> {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (FAILED(hr)) return failure(hr);
        return {};
    }();
    return entered;
}

// Volume

Volume::Volume(ComPtr<IAudioEndpointVolume> volume) : volume_(std::move(volume)) {}
Volume::Volume(Volume&&) noexcept = default;
Volume& Volume::operator=(Volume&&) noexcept = default;
Volume::~Volume() = default;

Outcome<float> Volume::get_master_volume_level_scalar() {
    float level = 0.0f;
    const HRESULT hr = volume_->GetMasterVolumeLevelScalar(&level);
    if (FAILED(hr)) return failure(hr);
    return level;
}

Outcome<void> Volume::set_master_volume_level_scalar(float level) {
    // The null context GUID leaves the change unattributed in volume notifications.
    const HRESULT hr = volume_->SetMasterVolumeLevelScalar(level, nullptr);
    if (FAILED(hr)) return failure(hr);
    return {};
}

Outcome<bool> Volume::get_mute() {
    BOOL mute = FALSE;
    const HRESULT hr = volume_->GetMute(&mute);
    if (FAILED(hr)) return failure(hr);
    // Any non-zero BOOL counts as muted.
    return mute != FALSE;
}

Outcome<void> Volume::set_mute(bool mute) {
    const HRESULT hr = volume_->SetMute(mute ? TRUE : FALSE, nullptr);
    if (FAILED(hr)) return failure(hr);
    return {};
}

// Device

Device::Device(ComPtr<IMMDevice> device) : device_(std::move(device)) {}
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

Outcome<std::wstring> Device::friendly_name() {
    ComPtr<IPropertyStore> store;
    // Read access is enough for the name, and the store is released by its ComPtr on every return.
    HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.put());
    if (FAILED(hr)) return failure(hr);
    PropVariant value;
    hr = store->GetValue(PKEY_Device_FriendlyName, value.get());
    if (FAILED(hr)) return failure(hr);
    // Only an empty value or a wide string is accepted, and any other variant type becomes
    // DISP_E_TYPEMISMATCH.
    switch (value.get()->vt) {
    case VT_EMPTY:
        return std::wstring();
    case VT_LPWSTR:
        return value.get()->pwszVal ? std::wstring(value.get()->pwszVal) : std::wstring();
    default:
        return failure(DISP_E_TYPEMISMATCH);
    }
}

Outcome<Volume> Device::activate_volume() {
    ComPtr<IUnknown> activated;
    // Activate fills an IUnknown, which is then queried for the volume interface, so Volume holds
    // exactly that interface type.
    HRESULT hr = device_->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                                   activated.put_void());
    if (FAILED(hr)) return failure(hr);
    if (!activated) return failure(E_POINTER);
    ComPtr<IAudioEndpointVolume> volume;
    hr = activated->QueryInterface(__uuidof(IAudioEndpointVolume), volume.put_void());
    if (FAILED(hr)) return failure(hr);
    return Volume(std::move(volume));
}

// DeviceCollection

DeviceCollection::DeviceCollection(ComPtr<IMMDeviceCollection> collection)
    : collection_(std::move(collection)) {}
DeviceCollection::DeviceCollection(DeviceCollection&&) noexcept = default;
DeviceCollection& DeviceCollection::operator=(DeviceCollection&&) noexcept = default;
DeviceCollection::~DeviceCollection() = default;

Outcome<int> DeviceCollection::count() {
    UINT n = 0;
    const HRESULT hr = collection_->GetCount(&n);
    if (FAILED(hr)) return failure(hr);
    return static_cast<int>(n);
}

Outcome<Device> DeviceCollection::item(int index) {
    // A negative index would wrap to a huge UINT, so it is rejected before the cast.
    if (index < 0) return failure(E_INVALIDARG);
    ComPtr<IMMDevice> device;
    const HRESULT hr = collection_->Item(static_cast<UINT>(index), device.put());
    if (FAILED(hr)) return failure(hr);
    // Success with a null device becomes E_POINTER, so a Device built here never wraps null.
    if (!device) return failure(E_POINTER);
    return Device(std::move(device));
}

// DeviceEnumerator

DeviceEnumerator::DeviceEnumerator(ComPtr<IMMDeviceEnumerator> enumerator)
    : enumerator_(std::move(enumerator)) {}
DeviceEnumerator::DeviceEnumerator(DeviceEnumerator&&) noexcept = default;
DeviceEnumerator& DeviceEnumerator::operator=(DeviceEnumerator&&) noexcept = default;
DeviceEnumerator::~DeviceEnumerator() = default;

Outcome<DeviceEnumerator> DeviceEnumerator::create() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    // An in-process server, which needs the apartment entered first or the call fails.
    const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                        __uuidof(IMMDeviceEnumerator), enumerator.put_void());
    if (FAILED(hr)) return failure(hr);
    return DeviceEnumerator(std::move(enumerator));
}

Outcome<DeviceCollection> DeviceEnumerator::enum_audio_endpoints(Flow flow, unsigned state_mask) {
    ComPtr<IMMDeviceCollection> collection;
    // Flow and Role use the EDataFlow and ERole values, so plain casts suffice.
    const HRESULT hr = enumerator_->EnumAudioEndpoints(static_cast<EDataFlow>(flow),
                                                       static_cast<DWORD>(state_mask),
                                                       collection.put());
    if (FAILED(hr)) return failure(hr);
    if (!collection) return failure(E_POINTER);
    return DeviceCollection(std::move(collection));
}

Outcome<std::optional<Device>> DeviceEnumerator::default_audio_endpoint(Flow flow, Role role) {
    ComPtr<IMMDevice> device;
    const HRESULT hr = enumerator_->GetDefaultAudioEndpoint(
        static_cast<EDataFlow>(flow), static_cast<ERole>(role), device.put());
    // E_NOTFOUND is checked before FAILED, which it would otherwise satisfy.
    if (hr == E_NOTFOUND) return std::optional<Device>();
    if (FAILED(hr)) return failure(hr);
    if (!device) return std::optional<Device>();
    return std::optional<Device>(Device(std::move(device)));
}

}  // namespace sonvara::mmdevice
