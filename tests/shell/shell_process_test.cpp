// The built program under a private X display (Xvfb with a window manager,
// and a tray host where the test needs one) and a private PulseAudio
// daemon: start-up, the single-instance channel, closing to the tray, the
// saved geometry and quitting from the tray menu.

#include "private_dbus.h"
#include "private_pulse.h"
#include "sonvara_process.h"
#include "x_session.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace sonvara::testing {
namespace {

const QString kTitle = QStringLiteral("Sonvara v1.0.1");
// Waits for the program end here at the latest: far longer than a loaded
// machine or a sanitizer build ever needs, so only a hang reaches it. How
// long a second start takes is measured by bench/handover.
constexpr int kHangMs = 60000;

class ProcessTest : public ::testing::Test {
protected:
    virtual bool with_tray() const { return false; }

    void SetUp() override {
        const auto x_missing = XSession::missing_tool(with_tray());
        SONVARA_REQUIRE_OR_SKIP(!x_missing, x_missing.value_or(QString()).toStdString() + " not installed");
        const auto pulse_missing = PrivatePulseDaemon::missing_tool();
        SONVARA_REQUIRE_OR_SKIP(!pulse_missing, pulse_missing.value_or(QString()).toStdString() + " not installed");
        SONVARA_REQUIRE_OR_SKIP(PrivateDbusDaemon::available(), "dbus-daemon not installed");
        ASSERT_TRUE(dir_.isValid());
        for (const char* sub : {"run", "tmp"}) ASSERT_TRUE(QDir(dir_.path()).mkpath(QLatin1String(sub)));
        QFile::setPermissions(dir_.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        x_ = std::make_unique<XSession>(with_tray());
        QString error;
        ASSERT_TRUE(x_->start(&error)) << error.toStdString();
        ASSERT_TRUE(pulse_.start(&error)) << error.toStdString();
        pulse_.play_tone(QStringLiteral("spk_test"), 0.5);
        ASSERT_TRUE(bus_.start(&error)) << error.toStdString();
    }

    // The environment of every start: this test's display, sound server and
    // buses, its own runtime folder, where the single-instance name lives,
    // and its own user folders.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = x_->environment(pulse_.client_environment());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("TMPDIR"), dir_.filePath(QStringLiteral("tmp")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus_.address());
        // In a sanitizer build the program reports its leaks at exit, but
        // the audio plugins that PortAudio and ALSA load are unloaded by
        // then, so what they keep cannot be told apart from ours. The window
        // tests look for the shell's own leaks in-process; here every other
        // sanitizer error still ends the program with a failure.
        if (env.contains(QStringLiteral("ASAN_OPTIONS")))
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        return env;
    }
    QString socket_path() const { return dir_.filePath(QStringLiteral("run/sonvara_v1")); }

    // A copy of the program in a folder of its own, started.
    std::unique_ptr<SonvaraProcess> start(const QString& name) {
        auto p = std::make_unique<SonvaraProcess>(dir_.filePath(name));
        EXPECT_TRUE(p->installed());
        EXPECT_TRUE(p->start(environment()));
        return p;
    }

    // The one window titled kTitle once it is on screen; 0 when none comes.
    WindowId wait_for_window() {
        WindowId found = 0;
        poll_until([&] {
            for (WindowId id : x_->windows_titled(kTitle))
                if (x_->viewable(id)) found = id;
            return found != 0;
        });
        return found;
    }
    bool wait_hidden(WindowId id) {
        return poll_until([&] { return !x_->viewable(id); });
    }
    // Shown, active and on top of every other window.
    void expect_in_front(WindowId id) {
        EXPECT_TRUE(poll_until([&] { return x_->viewable(id) && x_->active_window() == id; }))
            << "active: " << x_->active_window() << ", window: " << id;
        const auto stack = x_->stacking();
        ASSERT_FALSE(stack.empty());
        EXPECT_EQ(stack.back(), id);
    }
    // A second start: ends by itself with status 0, without a window, a
    // log line or a settings file of its own.
    void expect_hands_over(const QString& name) {
        auto second = start(name);
        ASSERT_TRUE(second->wait_for_exit(kHangMs)) << "the second start did not end";
        EXPECT_EQ(second->exit_code(), 0);
        EXPECT_FALSE(QFileInfo::exists(second->file(QStringLiteral("refresh_debug.log"))));
        EXPECT_FALSE(QFileInfo::exists(second->file(QStringLiteral("settings.ini"))));
        EXPECT_EQ(x_->windows_titled(kTitle).size(), 1u);
    }
    static QStringList stored_keys(const SonvaraProcess& p) {
        return QSettings(p.file(QStringLiteral("settings.ini")), QSettings::IniFormat).allKeys();
    }

    QTemporaryDir dir_;
    std::unique_ptr<XSession> x_;
    PrivatePulseDaemon pulse_{{{QStringLiteral("spk_test"), QStringLiteral("Lautsprecher Test")}},
                              {{QStringLiteral("mic_test"), QStringLiteral("Mikrofon Test")}}};
    PrivateDbusDaemon bus_;
};

TEST_F(ProcessTest, FirstStartShowsOneWindowWithBothStripsListed) {
    auto first = start(QStringLiteral("first"));
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << first->errors().toStdString();
    EXPECT_EQ(x_->windows_titled(kTitle).size(), 1u);
    expect_in_front(w);
    EXPECT_TRUE(QFileInfo::exists(socket_path()));

    const QStringList log = first->log_messages();
    for (const QString& strip : {QStringLiteral("Desktop"), QStringLiteral("Mikrofon")})
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString& m) {
            return m.startsWith(QLatin1Char('[') + strip + QStringLiteral("] update_device_list "));
        })) << strip.toStdString() << " not in\n" << log.join(u'\n').toStdString();

    // The process title ps and top show.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(first->pid()));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    EXPECT_EQ(comm.readAll().trimmed(), QByteArray("Sonvara"));
}

// What the meters draw straight into their window reaches the screen:
// while a tone plays, the Desktop meter moves there, and once it has
// stopped the window comes back to the picture of its first whole paint.
TEST_F(ProcessTest, TheMetersMoveOnTheScreenAndComeBackToTheirFirstPicture) {
    pulse_.stop_tones();
    auto p = start(QStringLiteral("meters"));
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << p->errors().toStdString();
    // The window's pixels, as a PPM file holds them: no time stamp in it.
    int shots = 0;
    const auto shot = [&] {
        const QString path = dir_.filePath(QStringLiteral("shot%1.ppm").arg(++shots));
        QFile file(path);
        return x_->screenshot(w, path) && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Silent, once two pictures in a row agree.
    QByteArray quiet = shot();
    ASSERT_TRUE(poll_until([&] {
        const QByteArray next = shot();
        const bool settled = !next.isEmpty() && next == quiet;
        quiet = next;
        return settled;
    }));
    ASSERT_TRUE(pulse_.play_tone(QStringLiteral("spk_test"), 0.5));
    EXPECT_TRUE(poll_until([&] {
        const QByteArray moving = shot();
        return !moving.isEmpty() && moving != quiet;
    }));
    pulse_.stop_tones();
    EXPECT_TRUE(poll_until([&] { return shot() == quiet; }));
}

TEST_F(ProcessTest, ASecondStartBringsTheRunningWindowForward) {
    auto first = start(QStringLiteral("first"));
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << first->errors().toStdString();

    // Hidden in the tray.
    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(wait_hidden(w));
    expect_hands_over(QStringLiteral("second"));
    expect_in_front(w);

    // Behind another window; a client that sends other bytes.
    QProcess cover;
    cover.setProcessEnvironment(x_->environment(QProcessEnvironment::systemEnvironment()));
    cover.start(QStringLiteral("xmessage"), {QStringLiteral("-geometry"), QStringLiteral("700x600+0+0"),
                                             QStringLiteral("cover")});
    ASSERT_TRUE(poll_until([&] { return x_->active_window() != w && x_->active_window() != 0; }));
    {
        QLocalSocket client;
        client.connectToServer(socket_path());
        ASSERT_TRUE(client.waitForConnected(kHangMs));
        client.write("hello?");
        client.waitForBytesWritten(kHangMs);
        expect_in_front(w);
    }
    // Hidden again; a client that sends nothing.
    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(wait_hidden(w));
    {
        QLocalSocket client;
        client.connectToServer(socket_path());
        ASSERT_TRUE(client.waitForConnected(kHangMs));
        expect_in_front(w);
    }
    cover.kill();
    cover.waitForFinished(2000);
    EXPECT_TRUE(first->running());
}

TEST_F(ProcessTest, AfterACrashTheNextStartListensAgainAndTakesTheShowRequests) {
    auto crashed = start(QStringLiteral("crashed"));
    ASSERT_NE(wait_for_window(), 0u) << crashed->errors().toStdString();
    crashed->kill();
    ASSERT_TRUE(QFileInfo::exists(socket_path())) << "the crash should leave the socket file behind";
    ASSERT_TRUE(poll_until([&] { return x_->windows_titled(kTitle).empty(); }));

    auto next = start(QStringLiteral("next"));
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << next->errors().toStdString();
    EXPECT_TRUE(next->running());
    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(wait_hidden(w));
    expect_hands_over(QStringLiteral("third"));
    expect_in_front(w);
}

TEST_F(ProcessTest, ACloseRequestHidesTheWindowSavesItsGeometryAndTheNextStartRestoresIt) {
    auto first = start(QStringLiteral("app"));
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << first->errors().toStdString();
    ASSERT_EQ(x_->run(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-r"), QString::number(w),
                                                 QStringLiteral("-e"), QStringLiteral("0,210,130,530,470")})
                  .exit_code,
              0);
    ASSERT_TRUE(poll_until([&] { return x_->geometry(w).size() == QSize(530, 470); }))
        << x_->geometry(w).width() << "x" << x_->geometry(w).height();
    const QRect placed = x_->geometry(w);

    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(wait_hidden(w));
    EXPECT_TRUE(first->running());
    ASSERT_TRUE(poll_until([&] { return stored_keys(*first).size() == 4; })) << stored_keys(*first).join(u',').toStdString();
    QSettings saved(first->file(QStringLiteral("settings.ini")), QSettings::IniFormat);
    EXPECT_EQ(saved.value(QStringLiteral("window/width")).toInt(), 530);
    EXPECT_EQ(saved.value(QStringLiteral("window/height")).toInt(), 470);
    const int x = saved.value(QStringLiteral("window/x")).toInt();
    const int y = saved.value(QStringLiteral("window/y")).toInt();
    first->kill();

    // The same program folder again: the window comes back as it was.
    auto again = start(QStringLiteral("app"));
    const WindowId w2 = wait_for_window();
    ASSERT_NE(w2, 0u) << again->errors().toStdString();
    EXPECT_EQ(x_->geometry(w2), placed);
    QFile::remove(again->file(QStringLiteral("settings.ini")));
    ASSERT_TRUE(x_->request_close(w2));
    ASSERT_TRUE(poll_until([&] { return stored_keys(*again).size() == 4; }));
    QSettings resaved(again->file(QStringLiteral("settings.ini")), QSettings::IniFormat);
    EXPECT_EQ(resaved.value(QStringLiteral("window/x")).toInt(), x);
    EXPECT_EQ(resaved.value(QStringLiteral("window/y")).toInt(), y);
    EXPECT_EQ(resaved.value(QStringLiteral("window/width")).toInt(), 530);
    EXPECT_EQ(resaved.value(QStringLiteral("window/height")).toInt(), 470);
}

TEST_F(ProcessTest, LogindsWakeUpOnTheSystemBusRefreshesEveryStrip900MsLater) {
    // The test speaks as logind on the bus the program takes for the
    // system bus.
    QDBusConnection logind = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("process-logind"));
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    auto app = start(QStringLiteral("app"));
    ASSERT_NE(wait_for_window(), 0u) << app->errors().toStdString();
    auto refreshes = [&] {
        const QStringList log = app->log_messages();
        return std::count_if(log.begin(), log.end(),
                             [](const QString& m) { return m.contains(QStringLiteral("] update_device_list ")); });
    };
    const auto at_start = refreshes();
    ASSERT_EQ(at_start, 2);

    QDBusMessage wake = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                   QStringLiteral("org.freedesktop.login1.Manager"),
                                                   QStringLiteral("PrepareForSleep"));
    wake << false;
    QElapsedTimer sent;
    sent.start();
    ASSERT_TRUE(logind.send(wake));
    EXPECT_TRUE(poll_until([&] { return refreshes() == at_start + 2; })) << app->log_messages().join(u'\n').toStdString();
    // Not earlier: the program waits 900 ms after the wake-up (a lower bound,
    // which no load can break).
    EXPECT_GE(sent.elapsed(), 880);
    EXPECT_TRUE(app->log_messages().contains(QStringLiteral("[Resume] logind PrepareForSleep(False)")));
    QDBusConnection::disconnectFromBus(QStringLiteral("process-logind"));
}

class TrayProcessTest : public ProcessTest {
protected:
    bool with_tray() const override { return true; }
};

TEST_F(TrayProcessTest, TheTrayIconShowsTheHiddenWindowAndBeendenEndsTheProgram) {
    auto app = start(QStringLiteral("app"));
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << app->errors().toStdString();
    WindowId icon = 0;
    ASSERT_TRUE(poll_until([&] { return (icon = x_->docked_icon(QStringLiteral("sonvara"))) != 0; }))
        << "no tray icon docked";

    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(wait_hidden(w));
    ASSERT_TRUE(x_->click(icon, 8, 8));
    EXPECT_TRUE(poll_until([&] { return x_->viewable(w); }));

    // The context menu, then its second entry, "Beenden".
    ASSERT_TRUE(x_->click(icon, 8, 8, 3));
    WindowId menu = 0;
    ASSERT_TRUE(poll_until([&] {
        for (WindowId id : x_->windows_of_class(QStringLiteral("sonvara")))
            if (id != w && id != icon && x_->geometry(id).height() > 20) menu = id;
        return menu != 0;
    })) << "no tray menu";
    const QRect m = x_->geometry(menu);
    ASSERT_TRUE(x_->click(menu, m.width() / 2, m.height() * 3 / 4));
    ASSERT_TRUE(app->wait_for_exit(kHangMs)) << "Beenden did not end the program";
    EXPECT_EQ(app->exit_code(), 0) << app->errors().toStdString();
    EXPECT_EQ(stored_keys(*app).size(), 4);
}

}  // namespace
}  // namespace sonvara::testing
