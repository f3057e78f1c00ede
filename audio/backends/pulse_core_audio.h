#pragma once

// The endpoint seam on Linux, over PulseAudio (or PipeWire's pulse server):
// render endpoints are the sinks, capture endpoints the sources that are not
// monitors, the friendly name is the description, the defaults are the
// server's defaults, and an endpoint's volume is the sink's or source's.
//
// Every call is synchronous and bounded (pulse_connection.h): a server that
// does not answer in time, has gone away or no longer has the device gives a
// failure PulseAudioError(code, text). A lost server is connected to again
// by the next call, so the backend works again once the server is back;
// endpoints name their sink or source, so they work again too when the
// server is back with the same devices.
//
// GUI thread only.

#include "endpoints.h"

#include <memory>

namespace sonvara {

class PulseConnection;

class PulseCoreAudio final : public CoreAudio {
public:
    // With a connection of its own.
    PulseCoreAudio();
    // Sharing a connection (and its back-off) with the capture backend.
    explicit PulseCoreAudio(std::shared_ptr<PulseConnection> connection);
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
