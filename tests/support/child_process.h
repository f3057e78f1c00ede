#pragma once

// A child process for the test fixtures, started with posix_spawn: the
// program looked up in PATH, its own environment, standard input from
// /dev/null, and its output discarded or collected.
//
// Not QProcess: Qt starts children vfork-style, and the child then runs
// code that ThreadSanitizer intercepts in our memory, as if our main thread
// had done it, so tests with audio threads would report races that are
// not there. posix_spawn's child makes only raw system calls until exec.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace sonvara::testing {

class ChildProcess {
public:
    enum class Output { Discard, Collect };

    ChildProcess() = default;
    // Kills and reaps a child that still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the program cannot be started.
    bool start(const QString& program, const QStringList& args, const QProcessEnvironment& env,
               Output output = Output::Discard);
    // Whether it still runs; reaps it once it has ended.
    [[nodiscard]] bool running();
    // Waits up to timeout_ms for it to end, collecting its output meanwhile;
    // whether it ended.
    bool wait(int timeout_ms);
    // Sends a signal; false when the child is gone.
    bool signal(int number);

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Its exit status; -1 while it runs or when a signal ended it.
    [[nodiscard]] int exit_code() const;
    [[nodiscard]] const QByteArray& out() const { return out_; }
    [[nodiscard]] const QByteArray& err() const { return err_; }

private:
    void collect(int timeout_ms);
    void close_pipes();

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    int out_fd_ = -1;
    int err_fd_ = -1;
    QByteArray out_;
    QByteArray err_;
};

}  // namespace sonvara::testing
