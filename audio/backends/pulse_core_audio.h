#pragma once

// The endpoint seam on Linux, over PulseAudio (or PipeWire's pulse server):
// render endpoints are the sinks, capture endpoints the sources that are not
// monitors, the friendly name is the description, the defaults are the
// server's defaults, and an endpoint's volume is the sink's or source's.
//
// Every call answers from the connection's mirror of the server's devices
// (pulse_connection.h), which the server's change events keep current, and
// changes are sent without waiting for the reply: a server that hangs holds
// no call, reads then show what it last said. A device the server no longer
// has gives PulseAudioError(5, 'No such entity'); while there is no
// connection every call fails with PulseAudioError(code, text). The
// connection is made again as soon as the server is back; endpoints name
// their sink or source, so they work again too when the server is back with
// the same devices.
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
    // Sharing a connection with the capture backend.
    explicit PulseCoreAudio(std::shared_ptr<PulseConnection> connection);
    ~PulseCoreAudio() override;
    PulseCoreAudio(const PulseCoreAudio&) = delete;
    PulseCoreAudio& operator=(const PulseCoreAudio&) = delete;

    // Fails while there is no connection to the server.
    Result<std::unique_ptr<DeviceEnumerator>> create_enumerator() override;

private:
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace sonvara
