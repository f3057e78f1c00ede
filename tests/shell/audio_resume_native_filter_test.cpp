// The resume filter fed Win32 messages through the application's event
// dispatcher, as Qt delivers them on Windows.

#include "audio_resume_native_filter.h"
#include "log_capture.h"
#include "native_msg.h"
#include "qstring_literals.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <stdexcept>

namespace sonvara::testing {
namespace {

class ResumeFilter : public ::testing::Test {
protected:
    // Installing on the application is what lets the dispatcher's filterNativeEvent reach this
    // filter; TearDown takes it out again, so no later test delivers to a destroyed filter_.
    void SetUp() override { QCoreApplication::instance()->installNativeEventFilter(&filter_); }
    void TearDown() override { QCoreApplication::instance()->removeNativeEventFilter(&filter_); }

    // Delivers one native event; returns whether any filter consumed it and
    // leaves the result value in *result.
    static bool deliver(const QByteArray& type, std::uint32_t message, std::uintptr_t wparam,
                        qintptr* result) {
        // A message with no window handle and a zero last field; only the message number and
        // wparam vary between tests.
        NativeMsg msg{nullptr, message, wparam, 0};
        return QAbstractEventDispatcher::instance()->filterNativeEvent(type, &msg, result);
    }
    static bool deliver(std::uint32_t message, std::uintptr_t wparam) {
        qintptr result = 0;
        return deliver("windows_generic_MSG", message, wparam, &result);
    }

    LogCapture log_;
    int resumes_ = 0;
    bool throw_ = false;
    // Declared after resumes_ and throw_, so both exist before the callback can run; the callback
    // counts every resume and throws while throw_ is set.
    AudioResumeNativeFilter filter_{[this] {
        ++resumes_;
        if (throw_) throw std::runtime_error("refresh failed");
    }};
};

TEST_F(ResumeFilter, EachResumeCodeLogsItsHexCodeAndCallsBack) {
    // Starts at 77 so the check below shows that the filter writes 0 into the result.
    qintptr result = 77;
    EXPECT_FALSE(deliver("windows_generic_MSG", kWmPowerBroadcast, 18, &result));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(deliver(kWmPowerBroadcast, 7));
    EXPECT_FALSE(deliver(kWmPowerBroadcast, 6));
    EXPECT_EQ(resumes_, 3);
    // Codes are logged in lower-case hex without padding: 18 becomes 0x12, while 7 and 6 stay one
    // digit.
    EXPECT_EQ(log_.messages(), (QStringList{u"[Resume] WM_POWERBROADCAST wParam=0x12"_q,
                                            u"[Resume] WM_POWERBROADCAST wParam=0x7"_q,
                                            u"[Resume] WM_POWERBROADCAST wParam=0x6"_q}));
}

TEST_F(ResumeFilter, EveryOtherEventPassesUntouchedAndUnlogged) {
    // The announcement of a suspend, power-status changes, a code that
    // is a resume code in another message, and other event types.
    for (std::uintptr_t code : {0u, 4u, 5u, 10u, 17u, 19u, 0x8013u, 0x12u + 0x100u})
        EXPECT_FALSE(deliver(kWmPowerBroadcast, code)) << code;
    EXPECT_FALSE(deliver(0x0112 /* WM_SYSCOMMAND */, 18));
    EXPECT_FALSE(deliver(kWmPowerBroadcast + 1, 7));
    qintptr result = 0;
    // Only a type that contains windows_generic_MSG counts, so a near name, another platform's
    // type or an empty one all pass, even with resume code 18.
    for (const QByteArray& type : {QByteArray("xcb_generic_event_t"), QByteArray("windows_dispatcher_MSG"),
                                  QByteArray("")})
        EXPECT_FALSE(deliver(type, kWmPowerBroadcast, 18, &result)) << type.constData();
    EXPECT_EQ(resumes_, 0);
    EXPECT_TRUE(log_.messages().isEmpty());
}

TEST_F(ResumeFilter, TypeIsMatchedByContainmentAndNullMessageIsLeftAlone) {
    qintptr result = 0;
    EXPECT_FALSE(deliver("windows_generic_MSG_v2", kWmPowerBroadcast, 18, &result));
    EXPECT_EQ(resumes_, 1);
    // Called directly, because the dispatcher path always passes a message: a null message, with
    // or without a result pointer, returns false and never calls back.
    EXPECT_FALSE(filter_.nativeEventFilter("windows_generic_MSG", nullptr, &result));
    EXPECT_FALSE(filter_.nativeEventFilter("windows_generic_MSG", nullptr, nullptr));
    EXPECT_EQ(resumes_, 1);
}

TEST_F(ResumeFilter, AThrowingCallbackIsSwallowedAndTheMessageStillPasses) {
    throw_ = true;
    // The exception stays inside the filter: both deliveries return normally and are not consumed,
    // and each is still counted and logged once.
    EXPECT_FALSE(deliver(kWmPowerBroadcast, 18));
    EXPECT_FALSE(deliver(kWmPowerBroadcast, 7));
    EXPECT_EQ(resumes_, 2);
    EXPECT_EQ(log_.messages().size(), 2);
}

}  // namespace
}  // namespace sonvara::testing
