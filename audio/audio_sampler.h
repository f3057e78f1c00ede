#pragma once

// AudioSampler: the live level of one capture source.
//
// Built from a DeviceMeta, it finds that source again in a PortAudio
// initialisation of its own, opens an input stream on it and, on PortAudio's
// audio thread, keeps the block peak with a decay of 0.85 per block. The GUI
// thread reads the peak (clamped to 0..1) and the time of the last block.
//
// A source that delivers nothing reads as silence: once no block has come
// for longer than a short grace, the peak read falls as silent blocks would
// have lowered it over the time since the last one, also while the sampler
// is stopped. Blocks that arrive again go on from that fallen level.
//
// Threads: everything but _callback runs on the GUI thread. The callback
// shares exactly two things with it: _peak with the time of the block that
// set it, under _lock, and last_activity, a lock-free atomic.

#include "clock.h"
#include "device_meta.h"
#include "portaudio_seam.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace sonvara {

class AudioSampler {
public:
    // A stopped sampler with its own copy of the record; PortAudio is not
    // touched. No record at all behaves as the empty record.
    explicit AudioSampler(std::optional<DeviceMeta> device_meta = std::nullopt);
    // Stops first, so no stream outlives the sampler its callback refers to.
    ~AudioSampler();
    AudioSampler(const AudioSampler&) = delete;
    AudioSampler& operator=(const AudioSampler&) = delete;

    // Opens the stream; does nothing when running. Never fails towards the
    // caller: a sampler that cannot open stays stopped and logs why.
    void start();
    // Stops and closes the stream and ends the initialisation. Keeps the
    // peak. Safe to call any number of times.
    void stop();
    // The held peak clamped to 0.0..1.0, lowered by the blocks that have not
    // come since the last one (beyond the grace); does not reset it.
    [[nodiscard]] double get_peak();

    // How long no block may come before the peak read falls: longer than
    // the gaps of a stream that hands over several blocks at once.
    static constexpr double kDeliveryGrace = 0.25;

    // One delivery on the audio thread: stamps last_activity and folds the
    // block's largest absolute sample into the peak (or each block's, when
    // the stream delivers one maximum per block). No allocation, no
    // logging, no lock but _lock, no PortAudio call.
    int _callback(const void* in_data, unsigned long frame_count,
                  const PortAudioTimeInfo* time_info, PortAudioCallbackFlags status);

    // The record the sampler was built from; start() reads its device_name,
    // device_key and is_loopback.
    const std::optional<DeviceMeta> device_meta;

    // Read by the strip on the GUI thread.
    bool _running = false;
    // Wall-clock seconds of the last block, or of the moment just before the
    // stream was opened.
    std::atomic<double> last_activity;
    static_assert(std::atomic<double>::is_always_lock_free);
    // The strip's own restart bookkeeping; the sampler never touches it.
    double _last_retry = 0.0;

private:
    static int stream_callback(const void* input, unsigned long frame_count,
                               const PortAudioTimeInfo* time_info, PortAudioCallbackFlags status,
                               void* user_data);
    void fail(const Failure& error);
    // What silent blocks would have made of a peak `elapsed` seconds after
    // the block that set it, beyond the grace; 1.0 within it.
    [[nodiscard]] double silence_factor(double elapsed) const;

    double _peak = 0.0;  // linear, unclamped; guarded by _lock
    double _peak_time;   // clock time of the block that set _peak; guarded by _lock
    std::mutex _lock;
    // Samples per frame of the open stream, whether its frames are block
    // maxima, and how long one block lasts. Written only while no stream
    // delivers; starting the stream publishes them to the audio thread.
    int _channels = 1;
    bool _block_peaks = false;
    double _block_seconds = 1024.0 / 48000.0;
    std::unique_ptr<PortAudioStream> _stream;
    std::unique_ptr<PortAudioInit> _pa;
    // Captured at construction: the callback reads the clock without
    // touching process-wide state.
    Clock& clock_;
};

}  // namespace sonvara
