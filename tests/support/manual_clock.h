#pragma once

// A clock that moves only when told: now() stands still until the test
// advances it, and sleep() records the pause and advances by it instead of
// blocking. now() may be read from any thread (a capture callback reads it).

#include "clock.h"

#include <atomic>
#include <mutex>
#include <numeric>
#include <vector>

namespace sonvara::testing {

class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}

    double now() override { return now_.load(); }
    void sleep(double seconds) override {
        {
            std::lock_guard lock(mutex_);
            pauses_.push_back(seconds);
        }
        advance(seconds);
    }

    void advance(double seconds) {
        double t = now_.load();
        while (!now_.compare_exchange_weak(t, t + seconds)) {
        }
    }
    void set(double t) { now_.store(t); }

    // The pauses asked for so far, in order.
    [[nodiscard]] std::vector<double> pauses() const {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    [[nodiscard]] double total_paused() const {
        const std::vector<double> p = pauses();
        return std::accumulate(p.begin(), p.end(), 0.0);
    }

private:
    std::atomic<double> now_;
    mutable std::mutex mutex_;
    std::vector<double> pauses_;
};

}  // namespace sonvara::testing
