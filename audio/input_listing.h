#pragma once

// The microphone list: every Windows capture endpoint (all device states)
// joined with PortAudio's non-loopback inputs. An endpoint that PortAudio
// also lists borrows that entry's index, channel count, rate and priority;
// PortAudio inputs whose key no endpoint has follow the endpoints.

#include "device_meta.h"

#include <vector>

namespace sonvara {

// Up to four attempts, pausing 0.12 s times the attempt number (on the
// installed clock) after each one that fails or finds nothing; then the plain
// PortAudio input list. Never fails; runs on the GUI thread.
[[nodiscard]] std::vector<DeviceMeta> enumerate_windows_input_devices();

}  // namespace sonvara
