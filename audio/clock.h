#pragma once

// The wall clock, as a seam: every time the program compares (the sampler's
// last activity, the strip's watchdog, retry and volume-pull times) and the
// pause between microphone listing attempts go through it, so tests run on a
// manual clock and never sleep.

namespace sonvara {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock seconds since 1970, as a real number.
    [[nodiscard]] virtual double now() = 0;
    // Blocks the calling thread for the given number of seconds.
    virtual void sleep(double seconds) = 0;
};

// The real clock.
class SystemClock final : public Clock {
public:
    double now() override;
    void sleep(double seconds) override;
};

// The clock the program uses unless a test installs another one.
[[nodiscard]] Clock& system_clock();

}  // namespace sonvara
