#pragma once

// Picks the endpoint backend of the platform, once, at start-up.

#include "endpoints.h"

#include <memory>

namespace sonvara {

// Windows: enters the GUI thread's single-threaded COM apartment (kept until
// the process ends) and gives Core Audio over COM; when the apartment cannot
// be entered, an UnavailableCoreAudio naming the reason. So call it on the
// GUI thread before the Qt application exists.
// Linux: PulseAudio; its calls fail while no server answers and work again
// once one does.
// Elsewhere, or in a build without PulseAudio: UnavailableCoreAudio.
[[nodiscard]] std::unique_ptr<CoreAudio> make_platform_core_audio();

// Start-up's one call: makes the platform's backend (as above) the one every
// Core Audio caller uses for the rest of the process, and returns it. Later
// calls return the same backend.
CoreAudio& install_platform_core_audio();

}  // namespace sonvara
