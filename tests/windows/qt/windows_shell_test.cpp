// The shell on the Windows platform plugin: the resume filter fed by a real
// WM_POWERBROADCAST, sent and posted to the window; the window and its tray
// icon; the single-instance channel over named pipes.

#include "window_fixture.h"

#include "audio_resume_native_filter.h"
#include "single_instance.h"
#include "startup.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QSystemTrayIcon>

#include <windows.h>

namespace sonvara::testing {
namespace {

bool spin_until(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class WindowsWindow : public WindowTest {
protected:
    WindowsWindow() {
        // The program's icons beside it, as the package holds them.
        const QDir icons(QStringLiteral(SONVARA_ICONS_DIR));
        QDir(folder.path()).mkdir(u"icons"_q);
        for (const QString& f : icons.entryList(QDir::Files))
            QFile::copy(icons.filePath(f), QDir(folder.path()).filePath(u"icons/"_q + f));
        window = std::make_unique<MixerWindow>();
    }

    [[nodiscard]] QStringList resume_lines() const {
        QStringList out;
        for (const QString& m : log.messages())
            if (m.startsWith(u"[Resume]"_q)) out << m;
        return out;
    }

    std::unique_ptr<MixerWindow> window;
};

TEST_F(WindowsWindow, IsANativeWindowWithItsTitleTwoStripsAndATrayIcon) {
    EXPECT_EQ(QGuiApplication::platformName(), u"windows"_q);
    window->show();
    ASSERT_TRUE(wait_until([&] { return window->isVisible(); }));
    const auto hwnd = reinterpret_cast<HWND>(window->winId());
    ASSERT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    wchar_t title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    EXPECT_EQ(QString::fromWCharArray(title), u"Sonvara v1.0.1"_q);
    EXPECT_EQ(strips(*window).size(), 2u);

    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    ASSERT_TRUE(window->tray);
    EXPECT_FALSE(window->tray->icon().isNull());
    EXPECT_TRUE(window->tray->isVisible());
}

// Windows sends the power broadcast to every top-level window: it reaches
// the filter through the window procedure Qt installed.
TEST_F(WindowsWindow, ASentResumeBroadcastRefreshesEveryStripOnceAndASuspendDoesNothing) {
    window->show();
    AudioResumeNativeFilter filter(resume_refresh_for(*window));
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    const auto hwnd = reinterpret_cast<HWND>(window->winId());
    log.clear();

    SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    SendMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    const bool refreshed = wait_until([&] { return device_list_updates().size() >= 2; });
    // Long enough for a second refresh timer to fire, were there one.
    wait_until([] { return false; }, 1200);
    QCoreApplication::instance()->removeNativeEventFilter(&filter);

    ASSERT_TRUE(refreshed) << log.messages().join(u'\n').toStdString();
    EXPECT_EQ(device_list_updates(), (QStringList{u"Desktop"_q, u"Mikrofon"_q}));
    EXPECT_EQ(resume_lines(), QStringList{u"[Resume] WM_POWERBROADCAST wParam=0x12"_q});
}

// A message posted to the window passes the filter twice: once as the
// event loop takes it from the queue, once in the window procedure. Every
// strip refreshes, once per pass.
TEST_F(WindowsWindow, APostedResumeBroadcastRefreshesEveryStrip) {
    window->show();
    AudioResumeNativeFilter filter(resume_refresh_for(*window));
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    const auto hwnd = reinterpret_cast<HWND>(window->winId());
    log.clear();

    ASSERT_TRUE(PostMessageW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0));
    const bool refreshed = wait_until([&] { return device_list_updates().size() >= 4; });
    wait_until([] { return false; }, 1200);
    QCoreApplication::instance()->removeNativeEventFilter(&filter);

    ASSERT_TRUE(refreshed) << log.messages().join(u'\n').toStdString();
    EXPECT_EQ(device_list_updates(),
              (QStringList{u"Desktop"_q, u"Mikrofon"_q, u"Desktop"_q, u"Mikrofon"_q}));
    EXPECT_EQ(resume_lines().size(), 2);
}

TEST(WindowsSingleInstance, TheShowRequestTravelsOverANamedPipe) {
    const QString name = u"sonvara_test_%1"_q.arg(GetCurrentProcessId());
    EXPECT_EQ(hand_over_to_running_instance(name), ProbeResult::no_server);

    QLocalServer server;
    ASSERT_TRUE(listen_for_show_requests(server, name, ProbeResult::no_server));
    EXPECT_TRUE(server.fullServerName().startsWith(u"\\\\.\\pipe\\"_q)) << server.fullServerName().toStdString();
    int shows = 0;
    QObject::connect(&server, &QLocalServer::newConnection,
                     [&] { handle_show_request(server, [&] { ++shows; }); });
    EXPECT_EQ(hand_over_to_running_instance(name), ProbeResult::handed_over);
    EXPECT_TRUE(spin_until([&] { return shows == 1; }));
}

}  // namespace
}  // namespace sonvara::testing
