#pragma once

// Picks the platform's two audio backends, once, at start-up: the PortAudio
// seam and the endpoint seam (audio_backends.h holds the ones in use).
//
// Windows: the real PortAudio (WASAPI with its loopback devices), and Core
// Audio over COM after entering the GUI thread's single-threaded COM
// apartment (kept until the process ends); when the apartment cannot be
// entered, an UnavailableCoreAudio naming the reason. So call it on the GUI
// thread before the Qt application exists.
// Linux: PulseAudio for both, over one shared connection: capture through
// libpulse (sources and sink monitors as WASAPI would list them) and endpoint
// volume as the sinks' and sources' volume, answered from what the server
// last said. Capture fails while no server answers, the endpoints while
// there is none; both work again once one does.
// Elsewhere, or in a build without PulseAudio: the real PortAudio and
// UnavailableCoreAudio.

#include "endpoints.h"
#include "portaudio_seam.h"

#include <memory>

namespace sonvara {

struct PlatformAudio {
    // Empty where the real PortAudio serves.
    std::unique_ptr<PortAudio> own_portaudio;
    std::unique_ptr<CoreAudio> core_audio;

    [[nodiscard]] PortAudio& portaudio() const {
        return own_portaudio ? *own_portaudio : real_portaudio();
    }
};

[[nodiscard]] PlatformAudio make_platform_audio();

// Start-up's one call: makes the platform's backends (as above) the ones
// every caller uses for the rest of the process, and returns them. Later
// calls install and return the same backends.
PlatformAudio& install_platform_audio();

}  // namespace sonvara
