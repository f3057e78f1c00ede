/*
 * Chooses the endpoint backend at compile time: Core Audio over COM on Windows, PulseAudio where
 * the build has it, otherwise the backend whose every call fails. The chosen object is made once
 * in a function-local static and registered for the whole process.
 */
#include "core_audio_factory.h"

#include "audio_backends.h"

#if defined(_WIN32)
#include "com_core_audio.h"
#include "mmdevice.h"
#elif defined(SONVARA_HAVE_PULSEAUDIO)
#include "pulse_core_audio.h"
#endif

namespace sonvara {

std::unique_ptr<CoreAudio> make_platform_core_audio() {
#if defined(_WIN32)
    const auto apartment = mmdevice::enter_apartment();
    if (!apartment.ok())
        return std::make_unique<UnavailableCoreAudio>(
            QStringLiteral("Core Audio nicht verfügbar: ") +
            QString::fromStdWString(apartment.error().message));
    return std::make_unique<ComCoreAudio>();
#elif defined(SONVARA_HAVE_PULSEAUDIO)
    return std::make_unique<PulseCoreAudio>();
#else
    return std::make_unique<UnavailableCoreAudio>();
#endif
}

CoreAudio& install_platform_core_audio() {
    // Lives until the process ends, like the COM apartment it may hold.
    static const std::unique_ptr<CoreAudio> platform = make_platform_core_audio();
    // Registration runs again on every call, always with the same object made on the first call.
    install_core_audio_backend(platform.get());
    return *platform;
}

}  // namespace sonvara
