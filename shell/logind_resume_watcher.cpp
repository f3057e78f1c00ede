#include "logind_resume_watcher.h"

#include "debug_log.h"

namespace sonvara {

LogindResumeWatcher::LogindResumeWatcher(std::function<void()> on_resume, QDBusConnection bus,
                                         QObject* parent)
    : QObject(parent), on_resume_(std::move(on_resume)) {
    // Only logind's own name is accepted as the sender, so no other client
    // of the bus can trigger a refresh. QtDBus connects by slot signature
    // only; it has no pointer-to-member form.
    if (bus.isConnected())
        listening_ = bus.connect(QStringLiteral("org.freedesktop.login1"),
                                 QStringLiteral("/org/freedesktop/login1"),
                                 QStringLiteral("org.freedesktop.login1.Manager"),
                                 QStringLiteral("PrepareForSleep"), this,
                                 SLOT(prepare_for_sleep(bool)));
}

void LogindResumeWatcher::prepare_for_sleep(bool start) {
    if (start) return;  // going to sleep; only the wake-up matters
    debug_log(QStringLiteral("[Resume] logind PrepareForSleep(False)"));
    try {
        if (on_resume_) on_resume_();
    } catch (...) {
    }
}

}  // namespace sonvara
