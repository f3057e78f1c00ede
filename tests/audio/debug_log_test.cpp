/*
 * Checks the exact bytes debug_log writes and how it behaves around them. Each message becomes a
 * line with a local time stamp, a blank and UTF-8 text ending in CRLF, with no byte order mark. A
 * line feed inside a message starts an unstamped continuation line. A deleted file is created
 * again. A line holding an unpaired surrogate is dropped. An unreachable folder is ignored
 * quietly. A log past 8 MiB is moved aside to ".1". Each test builds a LogCapture and reads the
 * results back through it.
 */
#include "debug_log.h"
#include "log_capture.h"
#include "qstring_literals.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace sonvara {
namespace {

using testing::LogCapture;

// Group 1 is the 19-character stamp and group 2 is the rest of the line. The dot option lets group
// 2 run across line breaks.
const QRegularExpression kStampedLine(
    QStringLiteral("^(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}) (.*)$"),
    QRegularExpression::DotMatchesEverythingOption);

// Checks that `line` begins with a local time stamp taken between `before`
// and `after` and returns the rest.
QByteArray expect_stamp(const QByteArray& line, const QDateTime& before, const QDateTime& after) {
    // The stamp has no fraction of a second, so it is compared to the bounds in whole seconds. On
    // a mismatch an empty array is returned, so the caller's comparison fails too.
    const auto m = kStampedLine.match(QString::fromUtf8(line));
    EXPECT_TRUE(m.hasMatch()) << line.toStdString();
    if (!m.hasMatch()) return {};
    const QDateTime t = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_TRUE(t.isValid());
    EXPECT_GE(t.toSecsSinceEpoch(), before.toSecsSinceEpoch());
    EXPECT_LE(t.toSecsSinceEpoch(), after.toSecsSinceEpoch());
    return m.captured(2).toUtf8();
}

TEST(DebugLog, WritesExactBytes) {
    LogCapture log;
    ASSERT_FALSE(QFile::exists(log.file_path()));

    const QDateTime before = QDateTime::currentDateTime();
    debug_log(QStringLiteral("[Enum] Gerät äöü ↻"));
    debug_log(QStringLiteral("[Resume] erste\nzweite\rdritte"));
    const QDateTime after = QDateTime::currentDateTime();

    const QByteArray bytes = log.bytes();
    // Removing the final CRLF and splitting on LF gives three pieces: two stamped messages and one
    // continuation. Each of the first two still ends with the CR of its CRLF.
    ASSERT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    ASSERT_TRUE(bytes.endsWith("\r\n"));
    const QList<QByteArray> lines = bytes.chopped(2).split('\n');
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(lines[i].endsWith('\r'));

    // The expected bytes are the UTF-8 encoding of the first message.
    EXPECT_EQ(expect_stamp(lines[0].chopped(1), before, after),
              QByteArray("[Enum] Ger\xC3\xA4t \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x86\xBB"));
    EXPECT_EQ(expect_stamp(lines[1].chopped(1), before, after), QByteArray("[Resume] erste"));
    // The continuation line carries no time stamp; a bare CR stays as it is.
    EXPECT_EQ(lines[2], QByteArray("zweite\rdritte"));
    // 19 characters of time stamp, one blank, the message.
    EXPECT_EQ(lines[0].indexOf(' ', 11), 19);
}

TEST(DebugLog, AppendsAndRecreatesDeletedFile) {
    LogCapture log;
    debug_log(QStringLiteral("eins"));
    debug_log(QStringLiteral("zwei"));
    EXPECT_EQ(log.messages(), (QStringList{QStringLiteral("eins"), QStringLiteral("zwei")}));
    // Once the file is deleted, the next call starts a new file holding only the newest line.
    ASSERT_TRUE(QFile::remove(log.file_path()));
    debug_log(QStringLiteral("drei"));
    EXPECT_EQ(log.messages(), QStringList{QStringLiteral("drei")});
}

TEST(DebugLog, UnpairedSurrogateLineIsDropped) {
    LogCapture log;
    debug_log(QStringLiteral("vorher"));
    // The appended QChar is a low surrogate with no high surrogate before it. The whole line is
    // dropped while its neighbours are kept.
    QString bad = QStringLiteral("kaputt ");
    bad.append(QChar(char16_t(0xDC00)));
    debug_log(bad);
    debug_log(QStringLiteral("nachher"));
    EXPECT_EQ(log.messages(), (QStringList{QStringLiteral("vorher"), QStringLiteral("nachher")}));
}

TEST(DebugLog, UnwritableFolderLeavesNoFileAndRaisesNothing) {
    // A folder below a regular file cannot be created or written, not even
    // by root.
    QTemporaryDir dir;
    // Because `plain_file` is a regular file, no folder `logs` can exist beneath it. Resetting to
    // an empty folder afterward restores the default, so later tests are unaffected.
    const QString blocker = QDir(dir.path()).filePath(QStringLiteral("plain_file"));
    {
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString folder = QDir(blocker).filePath(QStringLiteral("logs"));
    set_debug_log_folder(folder);
    EXPECT_NO_THROW(debug_log(QStringLiteral("geht verloren")));
    set_debug_log_folder(QString());
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath(QString::fromLatin1(kDebugLogFileName))));

    // Two folder levels are missing here. debug_log must neither fail nor create them.
    const QString missing = QDir(dir.path()).filePath(QStringLiteral("missing/deeper"));
    set_debug_log_folder(missing);
    EXPECT_NO_THROW(debug_log(QStringLiteral("geht auch verloren")));
    set_debug_log_folder(QString());
    EXPECT_FALSE(QDir(missing).exists());
}

// `moved` is the expected outcome: whether the old log ends up in ".1".
struct LimitCase {
    const char* name;
    qint64 size;        // of the log before the call
    bool older_exists;  // a refresh_debug.log.1 from before
    bool moved;
};

// Lets GoogleTest print a case by its name in failure messages.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class DebugLogLimit : public ::testing::TestWithParam<LimitCase> {};

// This is 8388608 bytes.
constexpr qint64 kEightMiB = 8 * 1024 * 1024;

// A log past 8 MiB is moved aside whole, replacing an older one, and the
// line goes into a new log; up to the limit it is appended to.
TEST_P(DebugLogLimit, BoundsTheLog) {
    const LimitCase& c = GetParam();
    LogCapture log;
    const QString older = log.file_path() + QStringLiteral(".1");
    // The first six bytes are replaced in place, so the log keeps exactly c.size bytes. A test's
    // starting log is 8 MiB, one byte past that, or 300 bytes past it.
    QByteArray before(c.size, 'x');
    before.replace(0, 6, "erste\n");
    {
        QFile f(log.file_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(before), c.size);
    }
    if (c.older_exists) {
        QFile f(older);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("alt\r\n");
    }
    debug_log(QStringLiteral("[Enum] neu"));

    QFile moved(older);
    // When the log is moved, ".1" must hold the old bytes whole, replacing any earlier "alt" file,
    // and the new log holds only the new line. Otherwise ".1" exists only if it existed before,
    // and the new line is appended after the old bytes. At exactly 8 MiB the line is still
    // appended.
    if (c.moved) {
        ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
        EXPECT_TRUE(moved.readAll() == before) << "the old log is not kept whole";
        EXPECT_EQ(log.messages(), QStringList{QStringLiteral("[Enum] neu")});
    } else {
        EXPECT_EQ(moved.exists(), c.older_exists);
        const QByteArray now = log.bytes();
        EXPECT_TRUE(now.startsWith(before));
        EXPECT_TRUE(now.endsWith(" [Enum] neu\r\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    DebugLog, DebugLogLimit,
    ::testing::Values(LimitCase{"AtTheLimit", kEightMiB, false, false},
                      LimitCase{"PastTheLimit", kEightMiB + 1, false, true},
                      LimitCase{"PastTheLimitReplacesAnOlderOne", kEightMiB + 300, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty folder selects the default. The test binary must lie in that folder, under its ".exe"
// name on Windows.
TEST(DebugLog, DefaultFolderIsTheExecutablesFolder) {
    set_debug_log_folder(QString());
    const QString exe_dir = debug_log_folder();
    EXPECT_FALSE(exe_dir.isEmpty());
#ifdef _WIN32
    EXPECT_TRUE(QDir(exe_dir).exists(QStringLiteral("sonvara_audio_tests.exe")));
#else
    EXPECT_TRUE(QDir(exe_dir).exists(QStringLiteral("sonvara_audio_tests")));
#endif
}

}  // namespace
}  // namespace sonvara
