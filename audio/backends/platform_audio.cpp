#include "platform_audio.h"

#include "audio_backends.h"

#if defined(_WIN32)
#include "com_core_audio.h"
#include "mmdevice.h"
#elif defined(SONVARA_HAVE_PULSEAUDIO)
#include "pulse_connection.h"
#include "pulse_core_audio.h"
#include "pulse_portaudio.h"
#endif

namespace sonvara {

PlatformAudio make_platform_audio() {
    PlatformAudio out;
#if defined(_WIN32)
    const auto apartment = mmdevice::enter_apartment();
    if (apartment.ok())
        out.core_audio = std::make_unique<ComCoreAudio>();
    else
        out.core_audio = std::make_unique<UnavailableCoreAudio>(
            QStringLiteral("Core Audio nicht verfügbar: ") +
            QString::fromStdWString(apartment.error().message));
#elif defined(SONVARA_HAVE_PULSEAUDIO)
    // One connection, and one mirror of the server's devices: a server that
    // hangs costs both backends one call timeout, not one each.
    const auto connection = std::make_shared<PulseConnection>();
    out.core_audio = std::make_unique<PulseCoreAudio>(connection);
    out.own_portaudio = std::make_unique<PulsePortAudio>(connection);
#else
    out.core_audio = std::make_unique<UnavailableCoreAudio>();
#endif
    return out;
}

PlatformAudio& install_platform_audio() {
    // Lives until the process ends, like the COM apartment it may hold.
    static PlatformAudio platform = make_platform_audio();
    install_portaudio_backend(&platform.portaudio());
    install_core_audio_backend(platform.core_audio.get());
    return platform;
}

}  // namespace sonvara
