// The single-instance channel in one process: the probe of a starting
// instance, listening with the stale-name rule, and the running instance's
// handling of a connection.

#include "single_instance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace sonvara::testing {
namespace {

// Spins the event loop until `done` holds or 30 s pass, which only a hang
// takes.
bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// A raw Unix socket bound to `path`, as a program that never calls accept.
class RawSocket {
public:
    explicit RawSocket(const QString& path) : path_(path.toLocal8Bit()) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.constData(), sizeof addr.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawSocket() {
        for (int c : clients_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    // Closes the socket but leaves its file behind, as a crash does.
    void close_leaving_file() {
        ::close(fd_);
        fd_ = -1;
    }
    // Listens with no room for pending connections and fills that room, so
    // that further connection attempts wait instead of failing.
    bool listen_full() {
        if (::listen(fd_, 0) != 0) return false;
        for (int i = 0; i < 64; ++i) {
            const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path_.constData(), sizeof addr.sun_path - 1);
            const int rc = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            if (rc != 0 && errno == EAGAIN) {
                ::close(c);
                return true;
            }
            clients_.push_back(c);
        }
        return false;
    }
    [[nodiscard]] bool bound() const { return bound_; }

private:
    QByteArray path_;
    int fd_ = -1;
    bool bound_ = false;
    std::vector<int> clients_;
};

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // A full path keeps the test away from any running instance.
        name_ = dir_.filePath(QStringLiteral("sonvara_test"));
    }

    QTemporaryDir dir_;
    QString name_;
};

TEST_F(SingleInstance, WithoutAnInstanceTheProbeFindsNoServerAndListeningWorks) {
    EXPECT_EQ(hand_over_to_running_instance(name_), ProbeResult::no_server);
    QLocalServer server;
    EXPECT_TRUE(listen_for_show_requests(server, name_, ProbeResult::no_server));
}

TEST_F(SingleInstance, ASecondStartHandsOverShowAndTheFirstShowsForEveryConnection) {
    QLocalServer server;
    ASSERT_TRUE(listen_for_show_requests(server, name_, ProbeResult::no_server));
    int shows = 0;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        handle_show_request(server, [&] { ++shows; });
    });

    EXPECT_EQ(hand_over_to_running_instance(name_), ProbeResult::handed_over);
    ASSERT_TRUE(wait_until([&] { return shows == 1; }));

    // Other bytes, and nothing at all, show the window just the same.
    for (const QByteArray& bytes : {QByteArray("hello\n"), QByteArray()}) {
        QLocalSocket client;
        client.connectToServer(name_);
        ASSERT_TRUE(client.waitForConnected(30000));
        if (!bytes.isEmpty()) {
            client.write(bytes);
            client.waitForBytesWritten(30000);
        }
        const int before = shows;
        ASSERT_TRUE(wait_until([&] { return shows == before + 1; }));
        // The running instance disconnects after showing.
        EXPECT_TRUE(wait_until([&] { return client.state() == QLocalSocket::UnconnectedState; }));
    }
    EXPECT_EQ(shows, 3);
}

TEST_F(SingleInstance, NoPendingConnectionDoesNothing) {
    QLocalServer server;
    ASSERT_TRUE(server.listen(name_));
    int shows = 0;
    handle_show_request(server, [&] { ++shows; });
    EXPECT_EQ(shows, 0);
}

TEST_F(SingleInstance, AStaleSocketFileIsRemovedSoTheNextStartListensAndReceives) {
    {
        RawSocket crashed(name_);
        ASSERT_TRUE(crashed.bound());
        crashed.close_leaving_file();
    }
    ASSERT_TRUE(QFileInfo::exists(name_));

    const ProbeResult probe = hand_over_to_running_instance(name_);
    EXPECT_EQ(probe, ProbeResult::nobody_listens);
    QLocalServer server;
    ASSERT_TRUE(listen_for_show_requests(server, name_, probe));

    int shows = 0;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        handle_show_request(server, [&] { ++shows; });
    });
    EXPECT_EQ(hand_over_to_running_instance(name_), ProbeResult::handed_over);
    EXPECT_TRUE(wait_until([&] { return shows == 1; }));
}

TEST_F(SingleInstance, ARunningInstanceThatDoesNotAnswerKeepsItsName) {
    RawSocket busy(name_);
    ASSERT_TRUE(busy.bound());
    ASSERT_TRUE(busy.listen_full());

    QElapsedTimer t;
    t.start();
    const ProbeResult probe = hand_over_to_running_instance(name_);
    const qint64 waited = t.elapsed();
    EXPECT_EQ(probe, ProbeResult::no_answer);
    // It waits its half second for the connection, and no longer than a
    // hang would: Qt's own default wait is 30 s. How long it takes is
    // measured by sonvara_shell_timing_bench.
    EXPECT_GE(waited, 450);
    EXPECT_LT(waited, 10000);

    QLocalServer server;
    EXPECT_FALSE(listen_for_show_requests(server, name_, probe));
    EXPECT_TRUE(QFileInfo::exists(name_));
}

}  // namespace
}  // namespace sonvara::testing
