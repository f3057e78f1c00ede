/*
 * Holds the process-wide PortAudio, Core Audio and clock backends as atomic pointers. Each getter
 * loads its slot and uses the default while the slot is null. Each installer exchanges the slot
 * and returns what was there before.
 */
#include "audio_backends.h"

#include <atomic>

namespace sonvara {

namespace {

CoreAudio& default_core_audio() {
    static UnavailableCoreAudio core_audio;
    return core_audio;
}

// Atomic so that a clock read on an audio thread never sees a torn pointer.
std::atomic<PortAudio*> g_portaudio{nullptr};
std::atomic<CoreAudio*> g_core_audio{nullptr};
std::atomic<Clock*> g_clock{nullptr};

template <class T>
T* install(std::atomic<T*>& slot, T* object, T& fallback) {
    // Example: installing into an empty slot returns the default. Reinstalling that result puts
    // the default object itself in the slot, which reads the same as null.
    T* previous = slot.exchange(object);
    return previous ? previous : &fallback;
}

}  // namespace

PortAudio& portaudio_backend() {
    PortAudio* p = g_portaudio.load();
    return p ? *p : real_portaudio();
}

CoreAudio& core_audio_backend() {
    CoreAudio* c = g_core_audio.load();
    return c ? *c : default_core_audio();
}

Clock& clock_backend() {
    Clock* c = g_clock.load();
    return c ? *c : system_clock();
}

PortAudio* install_portaudio_backend(PortAudio* portaudio) {
    return install(g_portaudio, portaudio, real_portaudio());
}

CoreAudio* install_core_audio_backend(CoreAudio* core_audio) {
    return install(g_core_audio, core_audio, default_core_audio());
}

Clock* install_clock_backend(Clock* clock) { return install(g_clock, clock, system_clock()); }

}  // namespace sonvara
