#pragma once

// Passes every call to another PortAudio and watches the blocks its streams
// deliver: how many, of which size, on which thread, and whether one arrives
// after its stream was stopped, closed or terminated (which must not happen).
//
//     PortAudioSpy spy(real_portaudio());
//     ScopedBackends backends({.portaudio = &spy});
//
// The counts may be read on the test's thread while blocks arrive.

#include "portaudio_seam.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace sonvara::testing {

class PortAudioSpy final : public PortAudio {
public:
    // What one stream delivered.
    struct Watch {
        PortAudioInputCallback callback = nullptr;
        void* user_data = nullptr;
        unsigned long frames_per_buffer = 0;
        double sample_rate = 0.0;
        std::thread::id opening_thread;
        // Set when the stream delivers one maximum frame per block.
        std::atomic<bool> block_maxima{false};
        std::atomic<long> calls{0};
        // Blocks delivered: one per call, or one per frame of maxima.
        std::atomic<long> blocks{0};
        std::atomic<long> calls_on_opening_thread{0};
        // Blocks of another size than the stream asked for (for maxima: a
        // call without a frame).
        std::atomic<long> odd_blocks{0};
        std::atomic<bool> stopped{false};
        std::atomic<long> calls_after_stop{0};
        // The longest wait between two blocks since the last forget_gaps(),
        // and the sum of the waits of at least kLongGapUs.
        static constexpr long long kLongGapUs = 200'000;
        std::atomic<long long> longest_gap_us{0};
        std::atomic<long long> long_gaps_us{0};
        std::atomic<long long> last_call_us{0};
        void forget_gaps() {
            last_call_us = 0;
            longest_gap_us = 0;
            long_gaps_us = 0;
        }
        // As forget_gaps(), but the wait until the next block counts too, as
        // if a block had come now.
        void forget_gaps_from_now() {
            forget_gaps();
            last_call_us = now_us();
        }
        // A wait that ends at `end_us` (now_us()), as if a block came then.
        void count_gap(long long end_us);
        [[nodiscard]] static long long now_us();
    };

    explicit PortAudioSpy(PortAudio& inner) : inner_(inner) {}

    Result<std::unique_ptr<PortAudioInit>> initialize() override;
    void set_capture_pacing(CapturePacing pacing) override { inner_.set_capture_pacing(pacing); }

    // Totals over every stream opened so far.
    [[nodiscard]] long calls() const;
    [[nodiscard]] long calls_on_opening_thread() const;
    [[nodiscard]] long odd_blocks() const;
    [[nodiscard]] long calls_after_stop() const;
    // The streams in the order they were opened.
    [[nodiscard]] const std::vector<std::unique_ptr<Watch>>& watches() const { return watches_; }

private:
    class Init;
    class Stream;
    static int watch(const void* input, unsigned long frames, const PortAudioTimeInfo* time_info,
                     PortAudioCallbackFlags status, void* user_data);

    PortAudio& inner_;
    std::vector<std::unique_ptr<Watch>> watches_;  // outlive every stream
};

}  // namespace sonvara::testing
