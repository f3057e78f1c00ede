#pragma once

// The built program, run as a user runs it: a copy of the executable and
// its icons/ in a folder of the test's own, so that settings.ini and
// refresh_debug.log beside it are the test's.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace sonvara::testing {

class SonvaraProcess {
public:
    // Copies the executable and icons/ into `folder`, unless a copy is
    // there already.
    explicit SonvaraProcess(const QString& folder);
    ~SonvaraProcess();
    SonvaraProcess(const SonvaraProcess&) = delete;
    SonvaraProcess& operator=(const SonvaraProcess&) = delete;

    [[nodiscard]] bool installed() const { return installed_; }
    bool start(const QProcessEnvironment& env);
    // Starts it through `wrapper` (a program and its arguments, the
    // executable's path appended), as setpriv runs a program with fewer
    // rights.
    bool start_wrapped(const QProcessEnvironment& env, const QStringList& wrapper);
    // Waits for the process to end; false when it still runs after `ms`.
    bool wait_for_exit(int ms);
    [[nodiscard]] bool running() const;
    // The exit status, or -1 after a crash or while running.
    [[nodiscard]] int exit_code() const;
    [[nodiscard]] qint64 pid() const;
    // Ends it at once, as a crash would.
    void kill();
    // What the program wrote to standard error (a GUI process's is lost).
    [[nodiscard]] QString errors() const;

    [[nodiscard]] QString folder() const { return folder_; }
    [[nodiscard]] QString file(const QString& name) const;
    // The messages of refresh_debug.log, time stamps removed.
    [[nodiscard]] QStringList log_messages() const;

private:
    QString folder_;
    bool installed_ = false;
    std::unique_ptr<QProcess> process_;
};

}  // namespace sonvara::testing
