#pragma once

// The PortAudio seam: exactly the PortAudio calls the listings and the
// sampler make, behind a small interface. The real implementation calls
// libportaudio (backends/portaudio_real.cpp, the only place that includes
// <portaudio.h>); on Linux start-up installs capture through libpulse
// (backends/pulse_portaudio.h); tests use a scriptable fake.
//
// Initialisations nest: every PortAudioInit is one Pa_Initialize that its
// terminate() or destructor ends with one Pa_Terminate. Streams opened
// through an initialisation are closed before that initialisation ends, so
// no stream outlives the initialisation it belongs to.
//
// Everything but the stream callback runs on the GUI thread.

#include "result.h"

#include <QString>

#include <memory>
#include <optional>

namespace sonvara {

// Values a stream callback returns.
inline constexpr int kPortAudioContinue = 0;

// Timing of a block, as PortAudio reports it (seconds on the stream's clock).
struct PortAudioTimeInfo {
    double input_buffer_adc_time = 0.0;
    double current_time = 0.0;
    double output_buffer_dac_time = 0.0;
};

// Status flags of a block (input underflow, overflow, ...), as PortAudio
// passes them.
using PortAudioCallbackFlags = unsigned long;

// Called once per block on the stream's audio thread. `input` holds
// frame_count frames of 32-bit floats, channels interleaved; it may be null
// when the host delivers no input for the block. `time_info` is null where
// the backend keeps no stream clock.
using PortAudioInputCallback = int (*)(const void* input, unsigned long frame_count,
                                       const PortAudioTimeInfo* time_info,
                                       PortAudioCallbackFlags status, void* user_data);

// The part of PaHostApiInfo the listing reads.
struct PortAudioHostApiInfo {
    std::optional<int> device_count;
};

// The part of PaDeviceInfo the listing and the sampler read, plus the
// loopback flag. A field the device info does not carry is empty.
struct PortAudioDeviceInfo {
    std::optional<QString> name;
    std::optional<int> max_input_channels;
    std::optional<double> default_sample_rate;
    // Set for a loopback capture device of a WASAPI playback endpoint;
    // empty where the PortAudio build cannot tell.
    std::optional<bool> is_loopback;
};

// What an input-only float32 stream is opened with.
struct PortAudioInputStreamParams {
    int device = -1;  // global device index
    int channels = 1;
    double sample_rate = 48000.0;
    unsigned long frames_per_buffer = 1024;
    PortAudioInputCallback callback = nullptr;
    void* user_data = nullptr;
    // The caller can take block maxima in place of samples: a backend that
    // can have the server find the peaks may then deliver one frame per
    // block of frames_per_buffer frames, each channel holding that block's
    // largest absolute sample (see PortAudioStream::block_peak_rate).
    bool block_peaks_ok = false;
};

// An open stream. The destructor closes the stream if it is still open.
class PortAudioStream {
public:
    virtual ~PortAudioStream() = default;
    // Callbacks begin.
    virtual Result<void> start() = 0;
    // Returns once a callback in progress has finished; no callback follows.
    virtual Result<void> stop() = 0;
    // Closes the stream; any later call on it fails.
    virtual Result<void> close() = 0;
    // Hands the callback, on the calling thread, what has arrived and has
    // not yet reached it, without waiting for more. A stream that delivers
    // on a thread of its own as blocks come (PortAudio's) has nothing to do.
    virtual void deliver_pending() {}
    // Set when every delivered frame stands for one block and holds that
    // block's largest absolute sample per channel, rather than a sample: the
    // number of such frames per second (the device's rate divided by the
    // block size, rounded). A callback then gets one or more blocks at once,
    // frame_count of them. Known once the stream is open and fixed for its
    // life; empty for a stream of samples.
    [[nodiscard]] virtual std::optional<double> block_peak_rate() const { return std::nullopt; }
};

// One live initialisation (Pa_Initialize). The destructor terminates it if
// terminate() has not been called.
class PortAudioInit {
public:
    virtual ~PortAudioInit() = default;

    // Pa_HostApiTypeIdToHostApiIndex(paWASAPI); a failure means no WASAPI.
    virtual Result<int> wasapi_host_api_index() = 0;
    // Pa_GetHostApiInfo.
    virtual Result<PortAudioHostApiInfo> host_api_info(int host_api) = 0;
    // Pa_HostApiDeviceIndexToDeviceIndex.
    virtual Result<int> host_api_device_index_to_device_index(int host_api,
                                                              int host_api_device) = 0;
    // Pa_GetDeviceCount: devices of all host APIs.
    virtual Result<int> device_count() = 0;
    // Pa_GetDeviceInfo, with the loopback flag.
    virtual Result<PortAudioDeviceInfo> device_info(int device) = 0;
    // Pa_OpenStream, input only, paFloat32, the device's default latency.
    virtual Result<std::unique_ptr<PortAudioStream>> open_input_stream(
        const PortAudioInputStreamParams& params) = 0;

    // Closes the streams opened through this initialisation that are still
    // open, then ends the initialisation (Pa_Terminate). Afterwards every
    // call fails and the destructor does nothing more. Callers that do not
    // care about the outcome may ignore the result.
    virtual Result<void> terminate() = 0;
};

// How soon captured blocks must reach their callbacks. Interactive while a
// meter shows them; in the background (nothing shows them) an implementation
// may hand them over in bursts, to wake less often. Either way every block
// arrives, in order and of the size asked for (or as its frame of maxima).
enum class CapturePacing { Interactive, Background };

// The entry point of the seam.
class PortAudio {
public:
    virtual ~PortAudio() = default;
    // Pa_Initialize: a new, nested initialisation.
    virtual Result<std::unique_ptr<PortAudioInit>> initialize() = 0;
    // Applies to the streams open now and to those opened later. PortAudio
    // itself delivers at the device's pace whatever is asked.
    virtual void set_capture_pacing(CapturePacing /*pacing*/) {}
};

// The PortAudio library itself.
[[nodiscard]] PortAudio& real_portaudio();

}  // namespace sonvara
