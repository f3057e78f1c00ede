#pragma once

// The volume of the endpoint of a flow with that friendly name, through a
// fresh enumerator, as a strip's device switch makes one; null when there is
// no such endpoint or a call on the way fails.

#include "endpoints.h"

#include <QString>

#include <memory>

namespace sonvara::testing {

inline std::unique_ptr<EndpointVolume> endpoint_volume(CoreAudio& core_audio, DataFlow flow,
                                                       const QString& friendly) {
    auto enumerator = core_audio.create_enumerator();
    if (!enumerator) return nullptr;
    auto collection = enumerator.value()->enum_audio_endpoints(flow, kAllDeviceStates);
    if (!collection) return nullptr;
    for (int i = 0; i < collection.value()->count().value(); ++i) {
        auto endpoint = std::move(collection.value()->item(i)).value();
        if (endpoint->friendly_name().value() == friendly)
            return std::move(endpoint->activate_volume()).value();
    }
    return nullptr;
}

}  // namespace sonvara::testing
