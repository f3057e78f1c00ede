// sonvara.exe itself, as a user starts it: its window appears, a second
// start hands over and ends with status 0 while the first keeps running,
// and a resume broadcast sent to its window refreshes both strips (its log
// beside the program says so).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>

namespace {

// Polls done about every 20 ms, pumping Qt events in between so QProcess state changes are seen,
// until it holds or limit_ms passes. The condition is checked once more at the end, so it still
// counts if it became true right at the deadline.
bool wait_until(const std::function<bool()>& done, int limit_ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limit_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return done();
}

class WindowsProgram : public ::testing::Test {
protected:
    // The log next to the program is deleted so that line counts start from zero. The assertion
    // makes sure FindWindowW cannot later find a window left over from another instance.
    void SetUp() override {
        program_ = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(
            QStringLiteral(SONVARA_PROGRAM_FROM_TESTS));
        ASSERT_TRUE(QFile::exists(program_)) << program_.toStdString();
        log_ = QFileInfo(program_).dir().absoluteFilePath(QStringLiteral("refresh_debug.log"));
        QFile::remove(log_);
        ASSERT_EQ(FindWindowW(nullptr, L"Sonvara v1.0.1"), nullptr) << "an instance runs already";
    }
    void TearDown() override {
        // Kills a first instance that is still running, so the next test's SetUp does not find its
        // window.
        if (first_.state() != QProcess::NotRunning) {
            first_.kill();
            first_.waitForFinished(10000);
        }
    }

    // Returns an empty string while the log cannot be opened, so counts read zero until the
    // program writes it.
    [[nodiscard]] QString log_text() const {
        QFile f(log_);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QString program_;
    QString log_;
    QProcess first_;
};

TEST_F(WindowsProgram, StartsWithItsWindowHandsOverASecondStartAndRefreshesOnResume) {
    first_.start(program_, {});
    ASSERT_TRUE(first_.waitForStarted(10000)) << first_.errorString().toStdString();
    HWND hwnd = nullptr;
    // The lambda assigns hwnd itself, so the handle it found is kept for the later checks.
    ASSERT_TRUE(wait_until([&] { return (hwnd = FindWindowW(nullptr, L"Sonvara v1.0.1")) != nullptr; }, 60000))
        << "no window \"Sonvara v1.0.1\"";
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(hwnd) != 0; }, 10000));
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    // Checks that the window belongs to the started process and not to some other one.
    EXPECT_EQ(static_cast<qint64>(owner), first_.processId());

    QProcess second;
    second.start(program_, {});
    ASSERT_TRUE(second.waitForFinished(60000)) << "the second start did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(first_.state(), QProcess::Running);
    EXPECT_EQ(FindWindowW(nullptr, L"Sonvara v1.0.1"), hwnd);

    // Both strips list their devices at start-up; the resume adds one
    // refresh of each.
    const auto refreshes = [&](const char* strip) {
        return log_text().count(QStringLiteral("[%1] update_device_list prefer_current=True").arg(QLatin1String(strip)));
    };
    // Waits for the start-up refreshes before taking the baseline; otherwise a late start-up line
    // could be mistaken for the resume refresh.
    ASSERT_TRUE(wait_until([&] { return refreshes("Desktop") >= 1 && refreshes("Mikrofon") >= 1; }, 30000))
        << log_text().toStdString();
    const qsizetype desktop = refreshes("Desktop"), mikrofon = refreshes("Mikrofon");
    DWORD_PTR answer = 0;
    // SendMessageTimeoutW returns zero when sending fails or the 30 s timeout expires.
    ASSERT_NE(SendMessageTimeoutW(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, SMTO_NORMAL,
                                  30000, &answer),
              0);
    EXPECT_TRUE(wait_until([&] { return refreshes("Desktop") > desktop && refreshes("Mikrofon") > mikrofon; },
                           30000))
        << log_text().toStdString();
    // 0x12 is the value of PBT_APMRESUMEAUTOMATIC, and exactly one such line means the broadcast
    // was handled once.
    EXPECT_EQ(log_text().count(QStringLiteral("[Resume] WM_POWERBROADCAST wParam=0x12")), 1);
    EXPECT_EQ(first_.state(), QProcess::Running);
}

}  // namespace
