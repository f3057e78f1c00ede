#pragma once

// A D-Bus daemon of the test's own, standing in for the system bus (and,
// for a program under test, the session bus): its own socket folder, no
// service activation, and a policy that lets any client own any name, so
// that a test can speak as logind.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace sonvara::testing {

class PrivateDbusDaemon {
public:
    PrivateDbusDaemon();
    ~PrivateDbusDaemon();
    PrivateDbusDaemon(const PrivateDbusDaemon&) = delete;
    PrivateDbusDaemon& operator=(const PrivateDbusDaemon&) = delete;

    [[nodiscard]] static bool available();

    // Starts the daemon and reads its address; false with a reason in
    // *error when it does not come up within a few seconds.
    bool start(QString* error = nullptr);
    // The address clients connect to (DBUS_SYSTEM_BUS_ADDRESS and the like).
    [[nodiscard]] QString address() const { return address_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> daemon_;
    QString address_;
};

}  // namespace sonvara::testing
