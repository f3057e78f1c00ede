#pragma once

// The endpoint seam on Linux, over PulseAudio (or PipeWire's pulse server):
// render endpoints are the sinks, capture endpoints the sources that are not
// monitors, the friendly name is the description, the defaults are the
// server's defaults, and an endpoint's volume is the sink's or source's.
//
// Every call is synchronous and bounded: it waits at most call_timeout for
// the server (connecting included), and a server that does not answer in
// time, has gone away or no longer has the device gives a failure
// PulseAudioError(code, text) with libpulse's error code and text. A lost
// connection is given up; the next call connects again, so the backend
// works again once the server is back. Endpoints name their sink or source,
// so they too work again when the server is back with the same devices.
//
// One connection per backend, shared by everything it hands out; GUI thread
// only (no thread of its own: the calls run libpulse's loop themselves).

#include "endpoints.h"

#include <chrono>
#include <memory>

namespace sonvara {

class PulseConnection;

class PulseCoreAudio final : public CoreAudio {
public:
    static constexpr std::chrono::milliseconds kDefaultCallTimeout{1000};

    explicit PulseCoreAudio(std::chrono::milliseconds call_timeout = kDefaultCallTimeout);
    ~PulseCoreAudio() override;
    PulseCoreAudio(const PulseCoreAudio&) = delete;
    PulseCoreAudio& operator=(const PulseCoreAudio&) = delete;

    // Connects, or checks that the connection still stands: a server that
    // cannot be reached fails here.
    Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() override;

private:
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace sonvara
