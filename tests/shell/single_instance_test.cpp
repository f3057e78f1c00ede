// The single-instance channel in one process: the user's own runtime folder
// that holds it, the probe of a starting instance, listening with the
// stale-name rule, and the running instance's handling of a connection.

#include "single_instance.h"

#include "qstring_literals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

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

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
        old_ = qgetenv(name);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~ScopedEnv() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

unsigned mode_of(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0xffff;
    return st.st_mode & 07777;
}

struct RuntimeCase {
    const char* name;
    // What $XDG_RUNTIME_DIR names, inside the test's folder: "" unset,
    // "private" a folder of mode 0700, "open" one of mode 0755, "foreign"
    // one of another user, "link" a link to a private folder, "file" a
    // regular file, "missing" nothing yet.
    const char* runtime;
    bool runtime_used;  // else the fallback in the temporary folder
};

void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << c.name; }

class RuntimeFolder : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(RuntimeFolder, IsTheUsersOwnAndNobodyElses) {
    const RuntimeCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString kind = QString::fromLatin1(c.runtime);
    const QString runtime = dir.filePath(u"runtime"_q);
    if (kind == u"private"_q || kind == u"open"_q || kind == u"foreign"_q) {
        ASSERT_TRUE(QDir().mkdir(runtime));
        ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), kind == u"open"_q ? 0755 : 0700), 0);
        if (kind == u"foreign"_q) {
            ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);
        }
    } else if (kind == u"link"_q) {
        ASSERT_TRUE(QDir().mkdir(dir.filePath(u"target"_q)));
        ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath(u"target"_q)).constData(), 0700), 0);
        ASSERT_TRUE(QFile::link(dir.filePath(u"target"_q), runtime));
    } else if (kind == u"file"_q) {
        QFile f(runtime);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().mkdir(dir.filePath(u"tmp"_q)));
    ScopedEnv tmp("TMPDIR", QFile::encodeName(dir.filePath(u"tmp"_q)));
    ScopedEnv xdg("XDG_RUNTIME_DIR", kind.isEmpty() ? QByteArray() : QFile::encodeName(runtime));

    QString problem;
    const QString folder = private_runtime_folder(&problem);
    const QString expected =
        c.runtime_used ? runtime : dir.filePath(u"tmp/sonvara-"_q) + QString::number(::geteuid());
    EXPECT_EQ(folder, expected) << problem.toStdString();
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(single_instance_name(), expected + u"/sonvara_v1"_q);
}

INSTANTIATE_TEST_SUITE_P(
    SingleInstance, RuntimeFolder,
    ::testing::Values(RuntimeCase{"Unset", "", false}, RuntimeCase{"Private", "private", true},
                      RuntimeCase{"MissingIsMade", "missing", true}, RuntimeCase{"OpenToOthers", "open", false},
                      RuntimeCase{"OfAnotherUser", "foreign", false}, RuntimeCase{"ALink", "link", false},
                      RuntimeCase{"AFile", "file", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Somebody else's folder in the fallback's place: no channel at all rather
// than one inside it.
TEST(RuntimeFolderRefused, WhenTheFallbackIsTakenThereIsNone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString taken = dir.filePath(u"sonvara-"_q) + QString::number(::geteuid());
    ASSERT_TRUE(QDir().mkdir(taken));
    ASSERT_EQ(::chmod(QFile::encodeName(taken).constData(), 0777), 0);
    ScopedEnv tmp("TMPDIR", QFile::encodeName(dir.path()));
    ScopedEnv xdg("XDG_RUNTIME_DIR", QByteArray());
    QString problem;
    EXPECT_TRUE(single_instance_name(&problem).isEmpty());
    EXPECT_TRUE(problem.contains(u"is open to other users"_q)) << problem.toStdString();
}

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
    // Only the user may connect.
    EXPECT_EQ(mode_of(name_) & 077, 0u) << std::oct << mode_of(name_);
}

// No connection is waited for: a silent one is shown after its 250 ms
// from the event loop, and all of them at once, not one after the other.
TEST_F(SingleInstance, SilentConnectionsAreHandledTogetherWithoutBlocking) {
    QLocalServer server;
    ASSERT_TRUE(listen_for_show_requests(server, name_, ProbeResult::no_server));
    std::vector<std::unique_ptr<QLocalSocket>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<QLocalSocket>());
        silent.back()->connectToServer(name_);
        ASSERT_TRUE(silent.back()->waitForConnected(500));
    }
    ASSERT_TRUE(wait_until([&] { return server.hasPendingConnections(); }));
    int shows = 0;
    int taken = 0;
    while (server.hasPendingConnections() || taken < 40) {
        if (!server.hasPendingConnections() && !wait_until([&] { return server.hasPendingConnections(); })) break;
        handle_show_request(server, [&] { ++shows; });
        ++taken;
    }
    ASSERT_EQ(taken, 40);
    EXPECT_EQ(shows, 0) << "a silent connection was waited for";

    ASSERT_TRUE(wait_until([&] { return shows == 40; })) << shows;
    EXPECT_TRUE(wait_until([&] {
        for (const auto& c : silent)
            if (c->state() != QLocalSocket::UnconnectedState) return false;
        return true;
    })) << "every connection is closed once handled";
    // Each once: nothing more comes.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(shows, 40);
}

// A client that goes away without a word shows the window as well.
TEST_F(SingleInstance, AClientThatLeavesAtOnceIsShownOnce) {
    QLocalServer server;
    ASSERT_TRUE(listen_for_show_requests(server, name_, ProbeResult::no_server));
    int shows = 0;
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        handle_show_request(server, [&] { ++shows; });
    });
    {
        QLocalSocket client;
        client.connectToServer(name_);
        ASSERT_TRUE(client.waitForConnected(500));
    }
    ASSERT_TRUE(wait_until([&] { return shows == 1; }));
    // The 250 ms have passed twice over: still once.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(shows, 1);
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
