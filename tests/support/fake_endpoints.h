#pragma once

// A scriptable Core Audio backend for tests: endpoints per data flow with
// friendly names and device states, default endpoints, volume and mute
// values, and a failure for any operation, optionally limited to one flow,
// one collection index or one endpoint and to a number of calls.

#include "endpoints.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace sonvara::testing {

inline constexpr unsigned kStateActive = 1;
inline constexpr unsigned kStateDisabled = 2;
inline constexpr unsigned kStateNotPresent = 4;
inline constexpr unsigned kStateUnplugged = 8;

enum class EpCall {
    CreateEnumerator,
    EnumEndpoints,
    Count,
    Item,
    DefaultEndpoint,
    FriendlyName,
    Activate,
    GetVolume,
    SetVolume,
    GetMute,
    SetMute,
};

// One endpoint. Tests read what the program set and change values "from
// elsewhere" directly.
struct FakeEndpointState {
    DataFlow flow = DataFlow::Capture;
    QString name;
    unsigned state = kStateActive;
    float volume = 1.0f;
    bool mute = false;
    int set_volume_calls = 0;
    int set_mute_calls = 0;
};

// An injected failure. Filters left empty match every call.
struct EpFailure {
    EpCall call = EpCall::CreateEnumerator;
    std::optional<Failure> failure{};  // default: OSError(-2147023728, 'Element nicht gefunden.')
    int times = -1;                    // < 0: every matching call
    std::optional<DataFlow> flow{};    // EnumEndpoints, Count, Item, DefaultEndpoint
    std::optional<int> index{};        // Item
    std::shared_ptr<FakeEndpointState> endpoint{};  // FriendlyName, Activate, volume calls
};

class FakeCoreAudio final : public CoreAudio {
public:
    // E_NOTFOUND as the COM binding reports it.
    [[nodiscard]] static Failure not_found();

    std::shared_ptr<FakeEndpointState> add_endpoint(DataFlow flow, QString name,
                                                    unsigned state = kStateActive);
    // The default endpoint of a flow; null: the system has none.
    void set_default(DataFlow flow, std::shared_ptr<FakeEndpointState> endpoint);

    void fail(EpFailure failure);

    Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() override;

    [[nodiscard]] int calls(EpCall call) const;
    // The state masks the endpoint lists were asked for, in call order.
    [[nodiscard]] const std::vector<unsigned>& state_masks() const { return state_masks_; }

private:
    friend class FakeEnumerator;
    friend class FakeCollection;
    friend class FakeEndpoint;
    friend class FakeVolume;

    std::optional<Failure> enter(EpCall call, std::optional<DataFlow> flow = std::nullopt,
                                 std::optional<int> index = std::nullopt,
                                 const FakeEndpointState* endpoint = nullptr);

    std::vector<std::shared_ptr<FakeEndpointState>> endpoints_;
    std::map<DataFlow, std::shared_ptr<FakeEndpointState>> defaults_;
    std::vector<EpFailure> failures_;
    std::map<EpCall, int> call_counts_;
    std::vector<unsigned> state_masks_;
};

}  // namespace sonvara::testing
