// The built program's single-instance channel, as other accounts and stray
// clients meet it, and closing the window with and without a tray host.

#include "process_fixture.h"

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace sonvara::testing {
namespace {

using InstanceProcess = ShellProcessTest;

// Another account listening first on the name in the shared temporary
// folder hears nothing: the program looks in its own runtime folder only.
TEST_F(InstanceProcess, AForeignListenerOnTheSharedNameDoesNotCatchTheStart) {
    QLocalServer foreign;
    ASSERT_TRUE(foreign.listen(path(QStringLiteral("tmp/sonvara_v1"))));
    // This process runs no event loop: a connection waits in the backlog
    // until asked for.
    auto caught = [&] {
        bool timed_out = false;
        return foreign.waitForNewConnection(100, &timed_out);
    };
    auto app = start(QStringLiteral("app"), environment());
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << app->errors().toStdString();
    EXPECT_TRUE(app->running());
    EXPECT_FALSE(caught());
    // Its own channel takes the show requests.
    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(wait_hidden(w));
    ASSERT_TRUE(send_show(socket_in()));
    EXPECT_TRUE(poll_until([&] { return x_->viewable(w); }));
    EXPECT_FALSE(caught());
}

// Two users (two runtime folders) each get an instance of their own; a
// second start of one of them hands over to that one.
TEST_F(InstanceProcess, EachRuntimeFolderHasItsOwnSingleInstance) {
    auto first = start(QStringLiteral("first"), environment(QStringLiteral("run-a")));
    const WindowId a = wait_for_window();
    ASSERT_NE(a, 0u) << first->errors().toStdString();
    auto other = start(QStringLiteral("other"), environment(QStringLiteral("run-b")));
    const WindowId b = wait_for_window({a});
    ASSERT_NE(b, 0u) << other->errors().toStdString();
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(other->running());

    ASSERT_TRUE(x_->request_close(a));
    ASSERT_TRUE(wait_hidden(a));
    auto again = start(QStringLiteral("again"), environment(QStringLiteral("run-a")));
    ASSERT_TRUE(again->wait_for_exit(10000)) << "the second start of the first user did not end";
    EXPECT_EQ(again->exit_code(), 0);
    EXPECT_TRUE(poll_until([&] { return x_->viewable(a); }));
    EXPECT_EQ(x_->windows_titled(kWindowTitle).size(), 2u);
}

struct NoChannelCase {
    const char* name;
    const char* runtime;  // inside the test's folder
    bool open_runtime;    // mode 0755 instead of 0700
    const char* logged;   // the start of the log line that says so
};

void PrintTo(const NoChannelCase& c, std::ostream* os) { *os << c.name; }

class NoChannel : public ShellProcessTest, public ::testing::WithParamInterface<NoChannelCase> {};

// Without a channel of its own the program says so in its log and runs on
// with its window.
TEST_P(NoChannel, IsLoggedAndTheProgramRunsOn) {
    const NoChannelCase& c = GetParam();
    const QString runtime = QString::fromLatin1(c.runtime);
    QProcessEnvironment env = environment(runtime);
    if (c.open_runtime) {
        ASSERT_TRUE(QFile::setPermissions(path(runtime), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                             QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                             QFile::ExeOther));
        // The fallback's place taken by a folder open to everybody.
        const QString fallback = path(QStringLiteral("tmp/sonvara-%1").arg(::geteuid()));
        ASSERT_TRUE(QDir().mkpath(fallback));
        ASSERT_TRUE(QFile::setPermissions(fallback, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                        QFile::ReadOther | QFile::WriteOther | QFile::ExeOther));
    }
    auto app = start(QStringLiteral("app"), env);
    ASSERT_NE(wait_for_window(), 0u) << app->errors().toStdString();
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(poll_until([&] {
        const QStringList log = app->log_messages();
        return std::any_of(log.begin(), log.end(),
                           [&](const QString& m) { return m.startsWith(QString::fromUtf8(c.logged)); });
    })) << app->log_messages().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    InstanceProcess, NoChannel,
    ::testing::Values(NoChannelCase{"SocketPathTooLong",
                                    "run-with-a-name-so-long-that-no-socket-path-can-hold-it-"
                                    "run-with-a-name-so-long-that-no-socket-path-can-hold-it",
                                    false, "[Instanz] listen fehlgeschlagen: name='"},
                      NoChannelCase{"NoPrivateFolder", "run", true,
                                    "[Instanz] kein eigener Laufzeitordner, kein Einzelstart: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections that send nothing are answered together, each with one show,
// and closed: they neither keep the window coming back after it was closed
// nor hold up a real show request.
TEST_F(InstanceProcess, SilentConnectionsHoldNothing) {
    auto app = start(QStringLiteral("app"), environment());
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << app->errors().toStdString();
    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(wait_hidden(w));

    std::vector<std::unique_ptr<QLocalSocket>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<QLocalSocket>());
        silent.back()->connectToServer(socket_in());
        ASSERT_TRUE(silent.back()->waitForConnected(2000)) << i;
    }
    ASSERT_TRUE(poll_until([&] { return x_->viewable(w); })) << "the silent connections did not show the window";

    // A second later the user closes it again; it stays closed.
    QElapsedTimer t;
    t.start();
    poll_until([&] { return t.elapsed() >= 1000; });
    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(wait_hidden(w));
    t.restart();
    bool came_back = false;
    poll_until([&] { return (came_back = x_->viewable(w)) || t.elapsed() >= 2000; });
    EXPECT_FALSE(came_back) << "a silent connection showed the closed window again";
    // This process runs no event loop: each socket is asked in turn.
    EXPECT_TRUE(poll_until([&] {
        return std::all_of(silent.begin(), silent.end(), [](const auto& c) {
            return c->state() == QLocalSocket::UnconnectedState || c->waitForDisconnected(10);
        });
    })) << "the program did not close every silent connection";

    ASSERT_TRUE(send_show(socket_in()));
    EXPECT_TRUE(poll_until([&] { return x_->viewable(w); }, 5000));
    EXPECT_TRUE(app->running());
}

// With no tray to hide into, closing minimises: the window stays within
// reach of the task bar, and a show request restores it.
TEST_F(InstanceProcess, WithoutATrayClosingMinimises) {
    auto app = start(QStringLiteral("app"), environment());
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << app->errors().toStdString();
    ASSERT_TRUE(x_->request_close(w));
    EXPECT_TRUE(poll_until([&] { return x_->iconic(w); })) << "not minimised";
    EXPECT_TRUE(app->running());
    ASSERT_TRUE(send_show(socket_in()));
    EXPECT_TRUE(poll_until([&] { return x_->viewable(w) && !x_->iconic(w); }));
}

using TrayInstanceProcess = TrayShellProcessTest;

// With a tray host, closing hides the window (not minimised); shown again
// it is exactly where the user had moved it, though the program never
// placed it itself.
TEST_F(TrayInstanceProcess, WithATrayClosingHidesAndTheWindowComesBackWhereItWas) {
    auto app = start(QStringLiteral("app"), environment());
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << app->errors().toStdString();
    ASSERT_TRUE(poll_until([&] { return x_->docked_icon(QStringLiteral("sonvara")) != 0; })) << "no tray icon docked";
    ASSERT_TRUE(move_window(w, QRect(150, 120, 450, 430)));
    ASSERT_TRUE(poll_until([&] { return x_->geometry(w).size() == QSize(450, 430); }));
    const QRect placed = x_->geometry(w);

    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(wait_hidden(w));
    EXPECT_FALSE(x_->iconic(w));
    ASSERT_TRUE(send_show(socket_in()));
    ASSERT_TRUE(poll_until([&] { return x_->viewable(w); }));
    EXPECT_TRUE(poll_until([&] { return x_->geometry(w) == placed; }, 3000))
        << "back at " << x_->geometry(w).x() << "," << x_->geometry(w).y() << " instead of " << placed.x() << ","
        << placed.y();
}

}  // namespace
}  // namespace sonvara::testing
