// Resume from standby end to end in one process: a resume message, or
// logind's wake-up on a private bus, refreshes every strip 900 ms later.

#include "window_fixture.h"

#include "audio_resume_native_filter.h"
#include "logind_resume_watcher.h"
#include "native_msg.h"
#include "private_dbus.h"
#include "private_pulse.h"
#include "startup.h"

#include <QAbstractEventDispatcher>
#include <QDBusConnection>
#include <QDBusMessage>

namespace sonvara::testing {
namespace {

class ResumeRefresh : public WindowTest {
protected:
    // Waits for `count` strip refreshes; returns the milliseconds it took,
    // or -1 when they did not come.
    qint64 wait_for_refreshes(int count) {
        QElapsedTimer t;
        t.start();
        if (!wait_until([&] { return device_list_updates().size() >= count; })) return -1;
        return t.elapsed();
    }

    MixerWindow window;
};

TEST_F(ResumeRefresh, TwoResumeCodesGiveTwoLinesAndTwoRefreshesAfter900Ms) {
    AudioResumeNativeFilter filter(resume_refresh_for(window));
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    log.clear();

    qintptr result = 0;
    for (std::uintptr_t code : {kPbtApmResumeAutomatic, kPbtApmResumeSuspend}) {
        NativeMsg msg{nullptr, kWmPowerBroadcast, code, 0};
        EXPECT_FALSE(QAbstractEventDispatcher::instance()->filterNativeEvent("windows_generic_MSG", &msg, &result));
    }
    EXPECT_EQ(log.messages(), (QStringList{u"[Resume] WM_POWERBROADCAST wParam=0x12"_q,
                                           u"[Resume] WM_POWERBROADCAST wParam=0x7"_q}));
    EXPECT_TRUE(device_list_updates().isEmpty());

    // Each message armed a timer of its own: both strips refresh twice.
    const qint64 took = wait_for_refreshes(4);
    QCoreApplication::instance()->removeNativeEventFilter(&filter);
    ASSERT_GE(took, 0) << "no refresh within 30 s";
    // Not before the 900 ms have passed; how much later they come is load.
    EXPECT_GE(took, 899);
    EXPECT_EQ(device_list_updates(), (QStringList{u"Desktop"_q, u"Mikrofon"_q, u"Desktop"_q, u"Mikrofon"_q}));
}

TEST_F(ResumeRefresh, LogindsWakeUpOnThePrivateBusRefreshesOnce900MsLater) {
    SONVARA_REQUIRE_OR_SKIP(PrivateDbusDaemon::available(), "dbus-daemon not installed");
    PrivateDbusDaemon bus;
    QString error;
    ASSERT_TRUE(bus.start(&error)) << error.toStdString();
    QDBusConnection listener = QDBusConnection::connectToBus(bus.address(), u"window-listener"_q);
    QDBusConnection logind = QDBusConnection::connectToBus(bus.address(), u"window-logind"_q);
    ASSERT_TRUE(logind.registerService(u"org.freedesktop.login1"_q));
    {
        LogindResumeWatcher watcher(resume_refresh_for(window), listener);
        ASSERT_TRUE(watcher.listening());
        log.clear();
        QDBusMessage wake = QDBusMessage::createSignal(u"/org/freedesktop/login1"_q,
                                                       u"org.freedesktop.login1.Manager"_q,
                                                       u"PrepareForSleep"_q);
        wake << false;
        QElapsedTimer sent;
        sent.start();
        ASSERT_TRUE(logind.send(wake));
        ASSERT_TRUE(wait_until([&] { return device_list_updates().size() >= 2; }));
        EXPECT_GE(sent.elapsed(), 899);
        // Nothing more follows the one refresh.
        EXPECT_FALSE(wait_until([&] { return device_list_updates().size() > 2; }, 1200));
        EXPECT_EQ(device_list_updates(), (QStringList{u"Desktop"_q, u"Mikrofon"_q}));
    }
    QDBusConnection::disconnectFromBus(u"window-listener"_q);
    QDBusConnection::disconnectFromBus(u"window-logind"_q);
}

}  // namespace
}  // namespace sonvara::testing
