/*
 * Runs a helper program for tests through posix_spawnp, with stdin read from /dev/null and stdout
 * and stderr either sent to /dev/null or piped back and collected. The parent reads the pipes
 * without blocking in collect, which wait calls in slices of at most 10 ms until the child is
 * reaped or the deadline passes. running reaps the child with WNOHANG and keeps its status for
 * exit_code. The destructor kills and reaps a child that has not yet been reaped, then closes the
 * pipes.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace sonvara::testing {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns the file actions of one spawn.
class FileActions {
public:
    // Ties the spawn file actions to scope, so every return path of start destroys them.
    FileActions() { posix_spawn_file_actions_init(&a_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&a_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_;
};

// Reads what is there without blocking; false at the end of the stream.
bool read_some(int fd, QByteArray& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, n);
            continue;
        }
        // True only when the pipe is open but currently empty (EAGAIN) or the read was interrupted
        // (EINTR); end of stream or any other error gives false, and collect then closes the
        // descriptor.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

}  // namespace

ChildProcess::~ChildProcess() {
    // Killing and then waiting reaps the child, so no zombie outlives the object.
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    close_pipes();
}

bool ChildProcess::start(const QString& program, const QStringList& args,
                         const QProcessEnvironment& env, Output output) {
    // One start per object: pid_ keeps its value after the child ends.
    if (pid_ > 0) return false;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (output == Output::Collect) {
        // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto
        // descriptors 1 and 2 do not carry the flag, so the child still writes to them.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
            return false;
        }
        posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], 2);
    } else {
        posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    }

    // Pointers are taken only after every string is in place, because a later push_back could move
    // earlier strings. The first argc entries are the program and its arguments, and the rest are
    // the environment.
    std::vector<std::string> strings{program.toStdString()};
    for (const QString& a : args) strings.push_back(a.toStdString());
    const std::size_t argc = strings.size();
    for (const QString& e : env.toStringList()) strings.push_back(e.toStdString());
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::size_t i = 0; i < strings.size(); ++i)
        (i < argc ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const int error =
        ::posix_spawnp(&pid_, argv[0], actions.get(), nullptr, argv.data(), envp.data());
    // The parent drops its write ends so the reads see end of stream once the child exits. The
    // read ends are stored even if the spawn failed, so close_pipes below releases them.
    if (output == Output::Collect) {
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    }
    if (error != 0) {
        // Clearing pid_ lets start be tried again and keeps the destructor from killing anything.
        pid_ = -1;
        close_pipes();
        return false;
    }
    return true;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || ended_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
}

bool ChildProcess::wait(int timeout_ms) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        // Polling for at most 10 ms at a time means the child's exit is noticed soon after it
        // happens.
        collect(static_cast<int>(std::min<long long>(left.count(), 10)));
    }
    // Whatever it wrote before it ended.
    collect(0);
    close_pipes();
    // False when no child was started, since running is then false from the outset.
    return pid_ > 0;
}

bool ChildProcess::signal(int number) { return running() && ::kill(pid_, number) == 0; }

int ChildProcess::exit_code() const {
    // -1 while the child is unreaped or when it ended without exiting normally, such as by a
    // signal.
    if (!ended_ || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
}

void ChildProcess::collect(int timeout_ms) {
    pollfd fds[2];
    nfds_t n = 0;
    for (int fd : {out_fd_, err_fd_})
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    // With no pipes open, sleeping keeps the loop in wait from spinning.
    if (n == 0) {
        if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    ::poll(fds, n, timeout_ms);
    if (out_fd_ >= 0 && !read_some(out_fd_, out_)) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
    if (err_fd_ >= 0 && !read_some(err_fd_, err_)) {
        ::close(err_fd_);
        err_fd_ = -1;
    }
}

// Safe to call repeatedly: each descriptor is closed at most once and then set to -1.
void ChildProcess::close_pipes() {
    for (int* fd : {&out_fd_, &err_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace sonvara::testing
