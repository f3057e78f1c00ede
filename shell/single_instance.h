#pragma once

// The single-instance channel: a local socket (a named pipe on Windows)
// under a fixed name. A starting instance that reaches a running one sends
// it "show" and ends; the running one shows its window on every connection,
// whatever it receives.

#include <QString>

#include <functional>

class QLocalServer;

namespace sonvara {

inline constexpr char SERVER_NAME[] = "sonvara_v1";

enum class ProbeResult {
    handed_over,     // a running instance took the show request
    nobody_listens,  // the name exists but nobody accepts (a crashed instance's socket file)
    no_server,       // no such name
    no_answer,       // nothing connected within the wait, or another failure
};

// Connects to `name` for up to 500 ms; once connected writes "show" and
// waits up to 500 ms for it to be written.
[[nodiscard]] ProbeResult hand_over_to_running_instance(const QString& name);

// Listens under `name`. A name that nobody listens on is left behind by a
// crashed instance where socket files outlive their process, and would keep
// every later start from listening: it is removed first. A name whose
// owner merely did not answer is left alone. Returns listen's result, which
// start-up does not examine.
bool listen_for_show_requests(QLocalServer& server, const QString& name, ProbeResult probe);

// Takes the next pending connection, waits up to 250 ms for data, discards
// what arrived, calls `show` and disconnects. Without a pending connection
// it does nothing.
void handle_show_request(QLocalServer& server, const std::function<void()>& show);

}  // namespace sonvara
