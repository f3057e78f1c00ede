#include "single_instance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <memory>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sonvara {

#ifndef _WIN32
namespace {

// True when `path` is a real folder of this user that only this user may
// enter; creates it with mode 0700 first when it does not exist.
bool usable_private_folder(const QString& path, QString* why) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("cannot be created");
        return false;
    }
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) {
        *why = QStringLiteral("cannot be read");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("is no folder");
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = QStringLiteral("belongs to another user");
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        *why = QStringLiteral("is open to other users");
        return false;
    }
    return true;
}

}  // namespace
#endif

QString private_runtime_folder(QString* problem) {
#ifdef _WIN32
    if (problem) *problem = QStringLiteral("no runtime folder on Windows");
    return {};
#else
    QStringList candidates;
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty()) candidates << QDir::cleanPath(xdg);
    candidates << QDir::cleanPath(QDir::tempPath() + QStringLiteral("/sonvara-") + QString::number(::geteuid()));
    QStringList refused;
    for (const QString& folder : candidates) {
        QString why;
        if (usable_private_folder(folder, &why)) return folder;
        refused << folder + QLatin1Char(' ') + why;
    }
    if (problem) *problem = refused.join(QStringLiteral("; "));
    return {};
#endif
}

QString single_instance_name(QString* problem) {
#ifdef _WIN32
    (void)problem;
    return QString::fromLatin1(SERVER_NAME);
#else
    const QString folder = private_runtime_folder(problem);
    if (folder.isEmpty()) return {};
    return folder + QLatin1Char('/') + QString::fromLatin1(SERVER_NAME);
#endif
}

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
#ifndef _WIN32
    // Listening with access options binds beside the name and renames over
    // it, which would take the name from a running instance that is only
    // slow to answer.
    if (probe == ProbeResult::no_answer && QFileInfo::exists(name)) return false;
#endif
    server.setSocketOptions(QLocalServer::UserAccessOption);
    return server.listen(name);
}

void handle_show_request(QLocalServer& server, const std::function<void()>& show) {
    QLocalSocket* connection = server.nextPendingConnection();
    if (!connection) return;

    // Whatever comes first handles the connection; the rest find it done.
    auto handled = std::make_shared<bool>(false);
    auto finish = [connection, handled, show] {
        if (*handled) return;
        *handled = true;
        connection->readAll();
        show();
        connection->disconnectFromServer();
        // The server owns its connections; without this each request would
        // stay allocated until the program ends.
        connection->deleteLater();
    };
    QObject::connect(connection, &QLocalSocket::readyRead, connection, finish);
    QObject::connect(connection, &QLocalSocket::disconnected, connection, finish);
    QTimer::singleShot(250, connection, finish);
    if (connection->bytesAvailable() > 0 || connection->state() != QLocalSocket::ConnectedState) finish();
}

}  // namespace sonvara
