#pragma once

// Linux's counterpart of the Windows resume message: logind announces the
// end of a suspend with PrepareForSleep(false) on the system bus. Delivers
// it to the same resume callback as the native filter.

#include <QDBusConnection>
#include <QObject>

#include <functional>

namespace sonvara {

class LogindResumeWatcher : public QObject {
    Q_OBJECT

public:
    // Listens on `bus` (by default the system bus, which honours
    // DBUS_SYSTEM_BUS_ADDRESS). Without a bus the watcher stays silent.
    explicit LogindResumeWatcher(std::function<void()> on_resume,
                                 QDBusConnection bus = QDBusConnection::systemBus(),
                                 QObject* parent = nullptr);

    // Whether the subscription to logind's signal is in place.
    [[nodiscard]] bool listening() const { return listening_; }

private Q_SLOTS:
    void prepare_for_sleep(bool start);

private:
    const std::function<void()> on_resume_;
    bool listening_ = false;
};

}  // namespace sonvara
