#pragma once

// The endpoint seam on Windows: Core Audio over COM (mmdevice.h), names as
// QString, and every failure as OSError(hresult, text), the HRESULT as a
// signed number and the system's text for it, e.g.
// OSError(-2147023728, 'Element nicht gefunden.').
//
// Needs the COM apartment of the GUI thread (mmdevice::enter_apartment(),
// which make_platform_audio() enters); without it creating the
// enumerator fails with CO_E_NOTINITIALIZED.

#include "endpoints.h"

namespace sonvara {

class ComCoreAudio final : public CoreAudio {
public:
    Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() override;
};

}  // namespace sonvara
