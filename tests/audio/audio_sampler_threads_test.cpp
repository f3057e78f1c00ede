// The sampler's two threads: blocks arrive on a thread of their own while
// the GUI side reads the peak and the last activity, stops, restarts and
// destroys the sampler. Also built with ThreadSanitizer by scripts/test.

#include "audio_sampler.h"

#include "fake_portaudio.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "qstring_literals.h"
#include "scoped_backends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

// Counts the allocations made on the calling thread.
namespace {
// Each thread has its own counter, so the feeder thread's difference counts only its own
// allocations and never the GUI thread's.
thread_local long t_allocations = 0;
}

// Replacing the global operator new sends every allocation in the program through the counter. A
// request for zero bytes asks malloc for one, so it still gets a distinct non-null pointer. A
// failed malloc throws std::bad_alloc, as a replacement operator new must.
void* operator new(std::size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The array form forwards to the scalar form, so each array allocation is counted exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
// Every delete form hands memory back to std::free because the memory came from std::malloc. The
// sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace sonvara {
namespace {

using testing::FakePaDevice;
using testing::FakePortAudio;
using testing::LogCapture;
using testing::ManualClock;
using testing::ScopedBackends;
using testing::operator""_q;

// Describes a two-channel input named "Mic", the same name and channel count as the one device the
// fixture's fake PortAudio lists.
DeviceMeta stereo_mic() {
    DeviceMeta m;
    m.device_name = u"Mic"_q;
    m.display_name = u"Mic"_q;
    m.device_key = u"input::mic"_q;
    m.max_input_channels = 2;
    return m;
}

// Members are built in declaration order. So `backends` is built after the fake PortAudio and the
// clock it points to, and it is destroyed before them. The clock starts at 100.0.
class SamplerThreads : public ::testing::Test {
protected:
    LogCapture log;
    FakePortAudio pa{{FakePaDevice::wasapi_input(u"Mic"_q, 2)}};
    ManualClock clock{100.0};
    ScopedBackends backends{{.portaudio = &pa, .clock = &clock}};
};

TEST_F(SamplerThreads, CallbackAllocatesNothing) {
    AudioSampler sampler(stereo_mic());
    sampler.start();
    ASSERT_TRUE(sampler._running);
    // The buffer holds 2048 floats, which is 1024 frames of two channels. The count is taken after
    // start(), so whatever start() allocates is not included. Only the 100 direct callback calls
    // are measured.
    std::vector<float> b(2048, 0.25f);
    const long before = t_allocations;
    for (int i = 0; i < 100; ++i) (void)sampler._callback(b.data(), 1024, nullptr, 0);
    EXPECT_EQ(t_allocations - before, 0);
}

TEST_F(SamplerThreads, GuiReadsStopsAndRestartsWhileBlocksArrive) {
    auto sampler = std::make_unique<AudioSampler>(stereo_mic());
    sampler->start();
    ASSERT_TRUE(sampler->_running);

    std::atomic<bool> done{false};
    std::atomic<long> delivered{0};
    std::atomic<long> feeder_allocations{-1};
    // The feeder stands in for the audio thread. Every seventh block is loud (0.9) and the rest
    // are quiet (-0.3). When deliver() takes no block, the feeder yields. Both vectors are
    // allocated before `start` is read, so they do not count. The -1 marks that the thread has not
    // yet reported.
    std::thread feeder([&] {
        std::vector<float> loud(2048, 0.9f);
        std::vector<float> quiet(2048, -0.3f);
        const long start = t_allocations;
        for (long i = 0; !done.load(); ++i) {
            if (pa.deliver(i % 7 == 0 ? loud : quiet, 1024)) ++delivered;
            else std::this_thread::yield();
        }
        feeder_allocations = t_allocations - start;
    });

    // Waits until `more` blocks beyond the current count have been delivered. A 20-second deadline
    // turns a stalled stream into a failed assertion instead of a hang.
    auto wait_for_blocks = [&](long more) {
        const long target = delivered.load() + more;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (delivered.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return delivered.load() >= target;
    };

    // For 2000 reads, the clock moves 1 ms each time. The peak must stay within [0, 1], and
    // last_activity may never go backward or past the clock's current time.
    double last_seen = sampler->last_activity.load();
    for (int i = 0; i < 2000; ++i) {
        const double peak = sampler->get_peak();
        ASSERT_GE(peak, 0.0);
        ASSERT_LE(peak, 1.0);
        const double seen = sampler->last_activity.load();
        ASSERT_GE(seen, last_seen);  // the clock only moves forward
        ASSERT_LE(seen, clock.now());
        last_seen = seen;
        clock.advance(0.001);
    }
    ASSERT_TRUE(wait_for_blocks(50));
    // The threshold sits just below the 0.3 magnitude of the quiet blocks.
    EXPECT_GE(sampler->get_peak(), 0.29);

    // The fake counts a block while it still holds the stream, so once
    // stop() has returned the count must stand still.
    const auto stream = pa.last_stream();
    // The count, the activity time and the peak are captured right after stop(). They must all
    // stay unchanged over the next 20 ms while the feeder keeps trying to deliver.
    sampler->stop();
    const long at_stop = stream->blocks_delivered.load();
    const double activity_at_stop = sampler->last_activity.load();
    const double peak_at_stop = sampler->get_peak();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(stream->blocks_delivered.load(), at_stop);
    EXPECT_EQ(sampler->last_activity.load(), activity_at_stop);
    EXPECT_EQ(sampler->get_peak(), peak_at_stop);

    // Each round waits for three blocks, so every new stream really runs before it is stopped
    // again.
    for (int round = 0; round < 20; ++round) {
        sampler->start();
        ASSERT_TRUE(sampler->_running);
        ASSERT_TRUE(wait_for_blocks(3));
        (void)sampler->get_peak();
        sampler->stop();
    }

    sampler->start();
    ASSERT_TRUE(wait_for_blocks(3));
    // The stream is taken before reset() so its count can still be read once the sampler is gone.
    const auto last = pa.last_stream();
    sampler.reset();  // destroying stops the stream under the feeder's feet
    const long at_destroy = last->blocks_delivered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(last->blocks_delivered.load(), at_destroy);

    // The feeder stops only here, so it was delivering through every stop, restart and
    // destruction. A zero count of live initializations means each initialization the sampler made
    // was released.
    done = true;
    feeder.join();
    EXPECT_EQ(feeder_allocations.load(), 0);
    EXPECT_EQ(pa.live_initializations(), 0);
}

}  // namespace
}  // namespace sonvara
