#pragma once

// What the process tests of the single-instance channel, closing and the
// settings files share: a private X display (with a tray host where the
// test asks for one), PulseAudio daemon and bus, and a folder of the test's
// own that holds the program copies, the runtime folders and the user's
// folders.

#include "private_dbus.h"
#include "private_pulse.h"
#include "sonvara_process.h"
#include "x_session.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace sonvara::testing {

inline const QString kWindowTitle = QStringLiteral("Sonvara v1.0.1");

class ShellProcessTest : public ::testing::Test {
protected:
    virtual bool with_tray() const { return false; }

    void SetUp() override {
        const auto x_missing = XSession::missing_tool(with_tray());
        SONVARA_REQUIRE_OR_SKIP(!x_missing, x_missing.value_or(QString()).toStdString() + " not installed");
        const auto pulse_missing = PrivatePulseDaemon::missing_tool();
        SONVARA_REQUIRE_OR_SKIP(!pulse_missing, pulse_missing.value_or(QString()).toStdString() + " not installed");
        SONVARA_REQUIRE_OR_SKIP(PrivateDbusDaemon::available(), "dbus-daemon not installed");
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkpath(QStringLiteral("tmp")));
        x_ = std::make_unique<XSession>(with_tray());
        QString error;
        ASSERT_TRUE(x_->start(&error)) << error.toStdString();
        ASSERT_TRUE(pulse_.start(&error)) << error.toStdString();
        ASSERT_TRUE(bus_.start(&error)) << error.toStdString();
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // The environment of a start whose runtime folder is `runtime` (made
    // with mode 0700 when missing) inside the test's folder.
    QProcessEnvironment environment(const QString& runtime = QStringLiteral("run")) const {
        QDir().mkpath(path(runtime));
        QFile::setPermissions(path(runtime), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment env = x_->environment(pulse_.client_environment());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(runtime));
        env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address());
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus_.address());
        // The audio plugins are unloaded before a sanitizer build reports
        // leaks at exit, so theirs cannot be told from ours; every other
        // sanitizer error still ends the program with a failure.
        if (env.contains(QStringLiteral("ASAN_OPTIONS")))
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        return env;
    }
    QString socket_in(const QString& runtime = QStringLiteral("run")) const {
        return path(runtime + QStringLiteral("/sonvara_v1"));
    }

    // A copy of the program in a folder of its own, started.
    std::unique_ptr<SonvaraProcess> start(const QString& name, const QProcessEnvironment& env) {
        auto p = std::make_unique<SonvaraProcess>(path(name));
        EXPECT_TRUE(p->installed());
        EXPECT_TRUE(p->start(env));
        return p;
    }

    [[nodiscard]] std::vector<WindowId> viewable_windows() const {
        std::vector<WindowId> out;
        for (WindowId id : x_->windows_titled(kWindowTitle))
            if (x_->viewable(id)) out.push_back(id);
        return out;
    }
    // The newest window titled kWindowTitle on screen beside `known`; 0 when
    // none comes.
    WindowId wait_for_window(const std::vector<WindowId>& known = {}) {
        WindowId found = 0;
        poll_until([&] {
            for (WindowId id : viewable_windows())
                if (std::find(known.begin(), known.end(), id) == known.end()) found = id;
            return found != 0;
        });
        return found;
    }
    bool wait_hidden(WindowId id) {
        return poll_until([&] { return !x_->viewable(id); });
    }
    bool move_window(WindowId id, const QRect& r) const {
        return x_->run(QStringLiteral("wmctrl"),
                       {QStringLiteral("-i"), QStringLiteral("-r"), QString::number(id), QStringLiteral("-e"),
                        QStringLiteral("0,%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())})
                   .exit_code == 0;
    }
    // Connects and sends "show", as a second start does.
    static bool send_show(const QString& socket) {
        QLocalSocket client;
        client.connectToServer(socket);
        if (!client.waitForConnected(2000)) return false;
        client.write("show");
        return client.waitForBytesWritten(2000);
    }

    static QByteArray bytes_of(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The messages of a log file, time stamps removed.
    static QStringList messages_of(const QString& file) {
        static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "));
        QStringList out;
        for (const QString& line : QString::fromUtf8(bytes_of(file)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
            const auto m = stamp.match(line);
            out << (m.hasMatch() ? line.mid(m.capturedLength()) : line);
        }
        return out;
    }

    QTemporaryDir dir_;
    std::unique_ptr<XSession> x_;
    PrivatePulseDaemon pulse_{{{QStringLiteral("spk_test"), QStringLiteral("Lautsprecher Test")}},
                              {{QStringLiteral("mic_test"), QStringLiteral("Mikrofon Test")}}};
    PrivateDbusDaemon bus_;
};

class TrayShellProcessTest : public ShellProcessTest {
protected:
    bool with_tray() const override { return true; }
};

}  // namespace sonvara::testing
