#pragma once

// The one place that holds the outside world the audio code talks to: the
// PortAudio library, the Core Audio (endpoint) backend and the clock.
//
// Defaults: the real PortAudio, the "unavailable" Core Audio backend (every
// call fails) and the system clock. Start-up installs the platform's
// backends (backends/platform_audio.h); tests install fakes. Installed objects are not owned: whoever
// installs one keeps it alive until it is replaced. Installing is done on
// the GUI thread before the objects are used.

#include "clock.h"
#include "endpoints.h"
#include "portaudio_seam.h"

namespace sonvara {

[[nodiscard]] PortAudio& portaudio_backend();
[[nodiscard]] CoreAudio& core_audio_backend();
[[nodiscard]] Clock& clock_backend();

// Each returns the object installed before (never null); a null argument
// restores the default.
PortAudio* install_portaudio_backend(PortAudio* portaudio);
CoreAudio* install_core_audio_backend(CoreAudio* core_audio);
Clock* install_clock_backend(Clock* clock);

}  // namespace sonvara
