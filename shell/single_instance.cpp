#include "single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace sonvara {

ProbeResult hand_over_to_running_instance(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (socket.waitForConnected(500)) {
        socket.write("show", 4);
        socket.flush();
        socket.waitForBytesWritten(500);
        return ProbeResult::handed_over;
    }
    switch (socket.error()) {
    case QLocalSocket::ConnectionRefusedError:
        return ProbeResult::nobody_listens;
    case QLocalSocket::ServerNotFoundError:
        return ProbeResult::no_server;
    default:
        return ProbeResult::no_answer;
    }
}

bool listen_for_show_requests(QLocalServer& server, const QString& name, ProbeResult probe) {
    if (probe == ProbeResult::nobody_listens) QLocalServer::removeServer(name);
    return server.listen(name);
}

void handle_show_request(QLocalServer& server, const std::function<void()>& show) {
    QLocalSocket* connection = server.nextPendingConnection();
    if (!connection) return;
    connection->waitForReadyRead(250);
    connection->readAll();
    show();
    connection->disconnectFromServer();
    // The server owns its connections; without this each request would
    // stay allocated until the program ends.
    connection->deleteLater();
}

}  // namespace sonvara
