#pragma once

// The PortAudio seam on Linux, over PulseAudio: capture as WASAPI gives it
// on Windows. One host API, in WASAPI's place, lists
//   - every source that is not a monitor, as an input device named by its
//     description, and
//   - every sink's monitor, as a loopback device named by the sink's
//     description followed by " [Loopback]",
// each with its own channel count and rate. So a microphone carries the name
// of its capture endpoint, and a loopback device leads to its playback
// endpoint, as on Windows.
//
// Every initialisation reads the server's devices as they are at that
// moment. Where the caller takes block maxima and the server can find peaks,
// a stream records one frame per block, each channel holding that block's
// largest absolute sample, so the server sends a thousandth of the data;
// otherwise streams record 32-bit floats, channels interleaved, and hand the
// callback blocks of exactly the frames per buffer asked for, on the
// connection's loop thread, with nothing allocated and no lock taken on the
// way but the loop's own. stop() returns once a callback in progress has
// finished, and none follows; a lost server ends the callbacks.
//
// Every call that waits for the server is bounded and shares the
// connection's back-off (pulse_connection.h); failures are
// PulseAudioError(code, text).

#include "portaudio_seam.h"

#include <memory>

namespace sonvara {

class PulseConnection;

// Whether streams may ask the server for block maxima; Off keeps every
// stream on samples (to compare the two).
enum class PeakDetection { WhereAvailable, Off };

class PulsePortAudio final : public PortAudio {
public:
    // Sharing a connection (and its back-off) with the endpoint backend.
    explicit PulsePortAudio(std::shared_ptr<PulseConnection> connection,
                            PeakDetection peak_detection = PeakDetection::WhereAvailable);
    ~PulsePortAudio() override;
    PulsePortAudio(const PulsePortAudio&) = delete;
    PulsePortAudio& operator=(const PulsePortAudio&) = delete;

    // Connects if need be and reads the server's sources and sinks.
    Result<std::unique_ptr<PortAudioInit>> initialize() override;
    // In the background the server gathers a second of blocks before
    // it wakes us; interactive, about two blocks.
    void set_capture_pacing(CapturePacing pacing) override;

    static constexpr const char* kLoopbackSuffix = " [Loopback]";

    // Every stream opened through this backend, with the pacing in force.
    struct Streams;

private:
    std::shared_ptr<PulseConnection> connection_;
    std::shared_ptr<Streams> streams_;
    PeakDetection peak_detection_;
};

}  // namespace sonvara
