/*
 * Runs a private dbus-daemon for tests. start writes a bus configuration into a temporary folder,
 * launches the daemon in the foreground with that file, and takes the address it prints as its
 * first output line. address() stays empty until start succeeds, and the destructor kills a daemon
 * that is still running.
 */
#include "private_dbus.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace sonvara::testing {

// QTemporaryDir swaps the trailing XXXXXX for random characters, so each instance gets a folder of
// its own.
PrivateDbusDaemon::PrivateDbusDaemon() : dir_(QDir::tempPath() + QStringLiteral("/sonvara-dbus-XXXXXX")) {}

PrivateDbusDaemon::~PrivateDbusDaemon() {
    // daemon_ is still null when start was never called or failed before the process was made.
    if (daemon_ && daemon_->state() != QProcess::NotRunning) {
        daemon_->kill();
        daemon_->waitForFinished(5000);
    }
}

bool PrivateDbusDaemon::available() {
    return !QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty();
}

bool PrivateDbusDaemon::start(QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    if (!available()) return fail(QStringLiteral("dbus-daemon not installed"));
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) return fail(QStringLiteral("cannot write ") + config);
    f.write(QStringLiteral(
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig>\n"
                "  <type>session</type>\n"
                "  <listen>unix:dir=%1</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n")
                .arg(dir_.path())
                .toUtf8());
    f.close();

    daemon_ = std::make_unique<QProcess>();
    daemon_->setStandardErrorFile(QProcess::nullDevice());
    // --nofork keeps the daemon as this child, so kill() reaches it. --print-address=1 writes the
    // address to standard output.
    daemon_->start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    if (!daemon_->waitForStarted(30000)) return fail(QStringLiteral("dbus-daemon did not start"));
    // Output may arrive in pieces, so the loop waits until a whole newline-ended line is buffered.
    while (!daemon_->canReadLine()) {
        if (!daemon_->waitForReadyRead(30000))
            return fail(QStringLiteral("dbus-daemon printed no address"));
    }
    address_ = QString::fromUtf8(daemon_->readLine()).trimmed();
    // When the address is empty, the right side of || records the reason and yields false.
    return !address_.isEmpty() || fail(QStringLiteral("dbus-daemon printed an empty address"));
}

}  // namespace sonvara::testing
