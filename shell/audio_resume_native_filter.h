#pragma once

// Watches the Win32 messages that reach the Qt application for the power
// broadcast that announces a resume from standby, logs it and calls its
// resume callback. It never consumes a message.

#include <QAbstractNativeEventFilter>

#include <functional>

namespace sonvara {

class AudioResumeNativeFilter : public QAbstractNativeEventFilter {
public:
    explicit AudioResumeNativeFilter(std::function<void()> on_resume);

    // Returns false on every path, with *result 0.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    const std::function<void()> _on_resume;
};

}  // namespace sonvara
