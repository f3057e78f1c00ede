// Start-up's Windows calls (shell/windows_process.cpp), cross-compiled with
// MinGW-w64 into tests/windows/process_driver.exe and run under Wine. The
// driver checks what Wine supports; this test reads its report.
//
// scripts/test builds the driver and names it in
// SONVARA_WINE_PROCESS_DRIVER, and the Wine prefix in SONVARA_WINEPREFIX.

#include "private_pulse.h"
#include "qstring_literals.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <map>

namespace sonvara::testing {
namespace {

TEST(WindowsProcessUnderWine, DetachesTheConsoleAndSetsTheApplicationIdentity) {
    const QString driver = qEnvironmentVariable("SONVARA_WINE_PROCESS_DRIVER");
    const QString wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
    SONVARA_REQUIRE_OR_SKIP(!driver.isEmpty() && QFileInfo::exists(driver),
                            "SONVARA_WINE_PROCESS_DRIVER names no built driver (scripts/test builds it)");
    SONVARA_REQUIRE_OR_SKIP(!wine.isEmpty(), "wine not installed");
    QString prefix = qEnvironmentVariable("SONVARA_WINEPREFIX");
    if (prefix.isEmpty()) prefix = QFileInfo(driver).absolutePath() + QStringLiteral("/wineprefix");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WINEPREFIX"), prefix);
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(wine, {driver, QStringLiteral("--wine")});
    ASSERT_TRUE(p.waitForStarted(10000));
    ASSERT_TRUE(p.waitForFinished(90000)) << "the driver did not finish within 90 s";
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    std::printf("%s", out.toUtf8().constData());

    std::map<QString, QStringList> facts;
    // The driver writes text-mode output: lines end in CR LF.
    for (const QString& line : out.split(u'\n', Qt::SkipEmptyParts)) {
        QStringList fields = QString(line).remove(u'\r').split(u'\t');
        const QString kind = fields.takeFirst();
        facts[kind] = fields;
    }
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
    EXPECT_FALSE(facts.count(QStringLiteral("FAIL"))) << out.toStdString();
    EXPECT_EQ(facts[QStringLiteral("title")], QStringList{QStringLiteral("unsupported")});
    EXPECT_EQ(facts[QStringLiteral("app-id-set")], QStringList{QStringLiteral("0x00000000")});
    // Wine cannot read the identity back (E_NOTIMPL); Windows gives APP_ID.
    const QStringList read_back = facts[QStringLiteral("app-id")];
    ASSERT_FALSE(read_back.isEmpty());
    if (read_back[0] != QStringLiteral("0x80004001")) {
        EXPECT_EQ(read_back, (QStringList{QStringLiteral("0x00000000"), QStringLiteral("Quillvane.Tessary")}));
    }
    EXPECT_EQ(facts[QStringLiteral("console")], QStringList{QStringLiteral("0")});
}

}  // namespace
}  // namespace sonvara::testing
