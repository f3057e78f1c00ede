/*
 * Picks the resume-from-standby broadcast out of the Win32 messages that reach Qt. It checks the
 * event type, then the message kind, then the power-broadcast code, logs the code in hex and runs
 * the callback. Every path lets the message go on to the application.
 */
#include "audio_resume_native_filter.h"

#include "debug_log.h"
#include "native_msg.h"

#include <QByteArray>
#include <QString>

namespace sonvara {

AudioResumeNativeFilter::AudioResumeNativeFilter(std::function<void()> on_resume)
    : _on_resume(std::move(on_resume)) {}

bool AudioResumeNativeFilter::nativeEventFilter(const QByteArray& eventType, void* message,
                                                qintptr* result) {
    if (result) *result = 0;
    // Nothing in here may disturb the application's own handling of the
    // message, so every failure stays inside.
    try {
        // Other platforms' event types and a null message leave here before the message is read as
        // a NativeMsg.
        if (!eventType.contains("windows_generic_MSG") || !message) return false;
        const auto* msg = static_cast<const NativeMsg*>(message);
        if (msg->message != kWmPowerBroadcast) return false;
        const std::uintptr_t code = msg->wParam;
        // Only these three resume codes count; every other wParam of the power broadcast is
        // ignored.
        if (code != kPbtApmResumeAutomatic && code != kPbtApmResumeSuspend &&
            code != kPbtApmResumeCritical)
            return false;
        debug_log(QStringLiteral("[Resume] WM_POWERBROADCAST wParam=0x") +
                  QString::number(static_cast<qulonglong>(code), 16));
        if (_on_resume) _on_resume();
    } catch (...) {
    }
    return false;
}

}  // namespace sonvara
