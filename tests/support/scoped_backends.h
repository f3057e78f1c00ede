#pragma once

// Installs test doubles as the audio backends for the lifetime of the object
// and puts back what was installed before. Only the backends given are
// replaced:
//
//     FakePortAudio pa;
//     ManualClock clock;
//     ScopedBackends backends({.portaudio = &pa, .clock = &clock});

#include "audio_backends.h"

namespace sonvara::testing {

class ScopedBackends {
public:
    struct Set {
        PortAudio* portaudio = nullptr;
        CoreAudio* core_audio = nullptr;
        Clock* clock = nullptr;
    };

    explicit ScopedBackends(Set set) {
        if (set.portaudio) previous_.portaudio = install_portaudio_backend(set.portaudio);
        if (set.core_audio) previous_.core_audio = install_core_audio_backend(set.core_audio);
        if (set.clock) previous_.clock = install_clock_backend(set.clock);
    }
    ~ScopedBackends() {
        if (previous_.portaudio) install_portaudio_backend(previous_.portaudio);
        if (previous_.core_audio) install_core_audio_backend(previous_.core_audio);
        if (previous_.clock) install_clock_backend(previous_.clock);
    }
    ScopedBackends(const ScopedBackends&) = delete;
    ScopedBackends& operator=(const ScopedBackends&) = delete;

private:
    Set previous_;
};

}  // namespace sonvara::testing
