/*
 * Endpoint backend for when Core Audio is unreachable: each enumerator request fails as OSError
 * with the reason given at construction.
 */
#include "endpoints.h"

namespace sonvara {

UnavailableCoreAudio::UnavailableCoreAudio(QString reason) : reason_(std::move(reason)) {}

Result<std::unique_ptr<DeviceEnumerator>> UnavailableCoreAudio::create_enumerator() {
    return Failure::with_message(QStringLiteral("OSError"), reason_);
}

}  // namespace sonvara
