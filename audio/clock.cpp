/*
 * Real clock: wall time as fractional seconds since the epoch, and a sleep that blocks the caller
 * but returns at once for zero, negative or NaN durations.
 */
#include "clock.h"

#include <chrono>
#include <thread>

namespace sonvara {

double SystemClock::now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace sonvara
