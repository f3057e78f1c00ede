#pragma once

// The single-instance channel: a local socket (a named pipe on Windows)
// that only the user may connect to. A starting instance that reaches a
// running one sends it "show" and ends; the running one shows its window on
// every connection, whatever it receives.

#include <QString>

#include <functional>

class QLocalServer;

namespace sonvara {

inline constexpr char SERVER_NAME[] = "sonvara_v1";

// The name both instances use. On Linux a full socket path inside the
// user's own runtime folder (see private_runtime_folder), so that another
// account can neither take the name first nor block it; on Windows the
// plain SERVER_NAME. Empty when no private folder could be had; *problem
// then says why.
[[nodiscard]] QString single_instance_name(QString* problem = nullptr);

// The user's own runtime folder: $XDG_RUNTIME_DIR when it is a folder of
// this user that nobody else may enter, else <temp>/sonvara-<uid>, made
// with mode 0700 where missing. A folder that exists but belongs to
// somebody else, is a symbolic link or is open to others is refused.
// Empty when neither will do; *problem then says why.
[[nodiscard]] QString private_runtime_folder(QString* problem = nullptr);

enum class ProbeResult {
    handed_over,     // a running instance took the show request
    nobody_listens,  // the name exists but nobody accepts (a crashed instance's socket file)
    no_server,       // no such name
    no_answer,       // nothing connected within the wait, or another failure
};

// Connects to `name` for up to 500 ms; once connected writes "show" and
// waits up to 500 ms for it to be written.
[[nodiscard]] ProbeResult hand_over_to_running_instance(const QString& name);

// Listens under `name`, open to this user only. A name that nobody listens
// on is left behind by a crashed instance where socket files outlive their
// process, and would keep every later start from listening: it is removed
// first. A name whose owner merely did not answer is left alone. Returns
// listen's result; start-up logs a failure and runs on.
bool listen_for_show_requests(QLocalServer& server, const QString& name, ProbeResult probe);

// Takes the next pending connection and reads it as data arrives, without
// waiting: the first bytes, the client's disconnect or 250 ms of silence
// call `show` once, and the connection is closed. Without a pending
// connection it does nothing.
void handle_show_request(QLocalServer& server, const std::function<void()>& show);

}  // namespace sonvara
