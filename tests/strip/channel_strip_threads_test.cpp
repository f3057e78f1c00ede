// The strip's tick reading a sampler while a thread of the fake PortAudio
// feeds it, as PortAudio's audio thread does: steps with watchdog restarts
// and device switches under a running feeder. Also built with
// ThreadSanitizer by scripts/test.

#include "channel_strip.h"

#include "level_meter.h"
#include "strip_fixture.h"

#include <QComboBox>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace sonvara {
namespace {

using namespace sonvara::testing;

class StripThreads : public StripTest {};

TEST_F(StripThreads, TickReadsWhileBlocksArriveOnAnotherThread) {
    pa.devices = {FakePaDevice::wasapi_input(u"Mic A"_q), FakePaDevice::wasapi_input(u"Mic B"_q)};
    ca.add_endpoint(DataFlow::Capture, u"Mic A"_q);
    const auto strip = make_strip();
    ASSERT_TRUE(strip->sampler->_running);

    std::atomic<bool> done{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> idle{false};  // set by the feeder once it honours a pause
    std::atomic<long> delivered{0};
    std::thread feeder([&] {
        const std::vector<float> loud(2048, 0.9f);
        const std::vector<float> quiet(2048, -0.2f);
        for (long i = 0; !done.load(); ++i) {
            if (paused.load()) {
                idle = true;
                std::this_thread::yield();
                continue;
            }
            if (pa.deliver(i % 5 == 0 ? loud : quiet, 1024))
                ++delivered;
            else
                std::this_thread::yield();
        }
    });
    const auto wait_for_blocks = [&](long more) {
        const long target = delivered.load() + more;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (delivered.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return delivered.load() >= target;
    };

    for (int round = 0; round < 30; ++round) {
        ASSERT_TRUE(wait_for_blocks(3));
        for (int i = 0; i < 50; ++i) {
            clock.advance(0.033);
            strip->_update();
            ASSERT_GE(strip->meter->value(), 0.0);
            ASSERT_LE(strip->meter->value(), 1.0);
        }
        // Every few rounds the feeder falls silent past the watchdog's limit
        // and the step restarts the stream; or the source changes while
        // blocks arrive.
        if (round % 3 == 0) {
            paused = true;
            while (!idle.load()) std::this_thread::yield();
            const std::size_t streams = pa.streams().size();
            clock.advance(3.5);
            strip->_update();
            EXPECT_EQ(pa.streams().size(), streams + 1);
            idle = false;
            paused = false;
        } else if (round % 3 == 1) {
            strip->device_combo->setCurrentIndex(1 - strip->device_combo->currentIndex());
        }
        ASSERT_TRUE(strip->sampler->_running);
    }
    EXPECT_GT(strip->meter->value(), 0.0);

    done = true;
    feeder.join();
    EXPECT_GE(pa.streams().size(), 20u);
}

}  // namespace
}  // namespace sonvara
