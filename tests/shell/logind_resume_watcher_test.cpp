// logind's PrepareForSleep signal on a private bus standing in for the
// system bus.

#include "logind_resume_watcher.h"
#include "log_capture.h"
#include "private_dbus.h"
#include "private_pulse.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace sonvara::testing {
namespace {

class LogindResume : public ::testing::Test {
protected:
    void SetUp() override {
        SONVARA_REQUIRE_OR_SKIP(PrivateDbusDaemon::available(), "dbus-daemon not installed");
        QString error;
        ASSERT_TRUE(bus_.start(&error)) << error.toStdString();
        listener_ = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("sonvara-listener"));
        logind_ = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("sonvara-logind"));
        ASSERT_TRUE(listener_.isConnected());
        ASSERT_TRUE(logind_.isConnected());
        ASSERT_TRUE(logind_.registerService(QStringLiteral("org.freedesktop.login1")));
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("sonvara-listener"));
        QDBusConnection::disconnectFromBus(QStringLiteral("sonvara-logind"));
    }

    static void emit_prepare_for_sleep(QDBusConnection& from, bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << start;
        ASSERT_TRUE(from.send(signal));
    }

    // Spins the event loop until `done` holds or 30 s pass, which only a
    // hang takes.
    static bool wait_until(const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    LogCapture log_;
    PrivateDbusDaemon bus_;
    QDBusConnection listener_{QString()};
    QDBusConnection logind_{QString()};
};

TEST_F(LogindResume, OnlyTheWakeUpFromLogindCallsBack) {
    int resumes = 0;
    LogindResumeWatcher watcher([&] { ++resumes; }, listener_);
    ASSERT_TRUE(watcher.listening());

    // Going to sleep, then woken up: the wake-up arrives after the first.
    emit_prepare_for_sleep(logind_, true);
    emit_prepare_for_sleep(logind_, false);
    ASSERT_TRUE(wait_until([&] { return resumes == 1; }));
    EXPECT_EQ(log_.messages(), QStringList{QStringLiteral("[Resume] logind PrepareForSleep(False)")});

    // The same signal from a client that is not logind is ignored. A call
    // to the bus in between makes sure it is delivered before logind's
    // next one.
    QDBusConnection other = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("sonvara-other"));
    emit_prepare_for_sleep(other, false);
    EXPECT_TRUE(other.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value());
    emit_prepare_for_sleep(logind_, false);
    ASSERT_TRUE(wait_until([&] { return resumes >= 2; }));
    QDBusConnection::disconnectFromBus(QStringLiteral("sonvara-other"));
    EXPECT_EQ(resumes, 2);
    EXPECT_EQ(log_.messages().size(), 2);
}

TEST_F(LogindResume, AThrowingCallbackIsSwallowed) {
    int resumes = 0;
    LogindResumeWatcher watcher(
        [&] {
            ++resumes;
            throw std::runtime_error("refresh failed");
        },
        listener_);
    emit_prepare_for_sleep(logind_, false);
    emit_prepare_for_sleep(logind_, false);
    EXPECT_TRUE(wait_until([&] { return resumes == 2; }));
}

TEST(LogindResumeWithoutBus, StaysSilent) {
    LogindResumeWatcher watcher([] {}, QDBusConnection(QStringLiteral("no-such-connection")));
    EXPECT_FALSE(watcher.listening());
}

}  // namespace
}  // namespace sonvara::testing
