// The built program's settings.ini and log where the program's folder takes
// no new files, and stored geometry that would not fit on the screen.
//
// The tests run as root, whom file permissions do not stop; the program is
// started through setpriv without the capabilities that override them, so
// a folder of mode 0555 takes no new files from it while a settings.ini of
// mode 0644 beside it can still be written.

#include "process_fixture.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace sonvara::testing {
namespace {

const QStringList kWithoutOverride = {QStringLiteral("setpriv"), QStringLiteral("--bounding-set"),
                                      QStringLiteral("-dac_override,-dac_read_search"), QStringLiteral("--inh-caps"),
                                      QStringLiteral("-dac_override,-dac_read_search"), QStringLiteral("--")};

struct PlaceCase {
    const char* name;
    bool settings_beside;   // a writable settings.ini in the read-only folder
    bool config_writable;   // the user's configuration folder can be made
    const char* stored_in;  // "beside", "config" or "" (nowhere: logged)
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class SettingsProcess : public ShellProcessTest, public ::testing::WithParamInterface<PlaceCase> {
protected:
    void SetUp() override {
        SONVARA_REQUIRE_OR_SKIP(!QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty(),
                                "setpriv not installed");
        ShellProcessTest::SetUp();
    }
};

TEST_P(SettingsProcess, AReadOnlyProgramFolderLosesNoGeometry) {
    const PlaceCase& c = GetParam();
    SonvaraProcess app(path(QStringLiteral("app")));
    ASSERT_TRUE(app.installed());
    const QString beside = app.file(QStringLiteral("settings.ini"));
    if (c.settings_beside) {
        QFile f(beside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[window]\r\nx=40\r\ny=30\r\nwidth=420\r\nheight=430\r\n");
    }
    ASSERT_TRUE(QFile::setPermissions(app.folder(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const QStringList before = QDir(app.folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QProcessEnvironment env = environment();
    if (!c.config_writable) {
        QFile blocker(path(QStringLiteral("plain_file")));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("plain_file/config")));
    }
    const QString in_config = path(QStringLiteral("config/Sonvara/settings.ini"));
    const QString user_log = path(QStringLiteral("data/Sonvara/refresh_debug.log"));

    ASSERT_TRUE(app.start_wrapped(env, kWithoutOverride));
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << app.errors().toStdString();
    ASSERT_TRUE(move_window(w, QRect(210, 130, 530, 470)));
    ASSERT_TRUE(poll_until([&] { return x_->geometry(w).size() == QSize(530, 470); }));
    const QRect placed = x_->geometry(w);
    ASSERT_TRUE(x_->request_close(w));

    // The log could not be made beside the program: it is the user's.
    EXPECT_TRUE(poll_until([&] { return !messages_of(user_log).isEmpty(); })) << "no log in the user's folder";
    const QString stored = QString::fromLatin1(c.stored_in);
    if (stored.isEmpty()) {
        EXPECT_TRUE(poll_until([&] {
            const QStringList log = messages_of(user_log);
            return std::any_of(log.begin(), log.end(), [](const QString& m) {
                return m.startsWith(QStringLiteral("[Settings] Fensterlage nicht gespeichert: file="));
            });
        })) << messages_of(user_log).join(u'\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(beside));
    } else {
        // The bytes on disk, not what a settings object of this process
        // holds.
        const QString file = stored == QStringLiteral("beside") ? beside : in_config;
        EXPECT_TRUE(poll_until([&] {
            const QByteArray b = bytes_of(file);
            return b.contains("width=530") && b.contains("height=470");
        })) << file.toStdString() << ":\n" << bytes_of(file).toStdString();
        if (stored == QStringLiteral("beside")) {
            EXPECT_FALSE(QFileInfo::exists(in_config));
        }
    }
    EXPECT_EQ(QDir(app.folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    app.kill();
    if (stored.isEmpty()) return;

    // The next start finds the geometry where it went.
    ASSERT_TRUE(app.start_wrapped(env, kWithoutOverride));
    const WindowId again = wait_for_window();
    ASSERT_NE(again, 0u) << app.errors().toStdString();
    EXPECT_EQ(x_->geometry(again), placed);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsProcess,
                         ::testing::Values(PlaceCase{"WritableSettingsBeside", true, true, "beside"},
                                           PlaceCase{"NoSettingsBeside", false, true, "config"},
                                           PlaceCase{"NowhereToWrite", false, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

using GeometryProcess = ShellProcessTest;

// A window stored far larger than the screen and beside it comes up on the
// screen, at most as large as its available area, and is saved so.
TEST_F(GeometryProcess, StoredGeometryOffTheScreenComesUpOnIt) {
    SonvaraProcess app(path(QStringLiteral("app")));
    ASSERT_TRUE(app.installed());
    {
        QFile f(app.file(QStringLiteral("settings.ini")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[window]\nx=1600\ny=40\nwidth=40000\nheight=40000\n");
    }
    ASSERT_TRUE(app.start(environment()));
    const WindowId w = wait_for_window();
    ASSERT_NE(w, 0u) << app.errors().toStdString();
    const QRect screen(0, 0, 1280, 800);
    const QRect g = x_->geometry(w);
    EXPECT_LE(g.width(), screen.width());
    EXPECT_LE(g.height(), screen.height());
    EXPECT_TRUE(screen.intersects(QRect(g.topLeft(), QSize(g.width(), 1)))) << g.x() << "," << g.y();

    ASSERT_TRUE(x_->request_close(w));
    ASSERT_TRUE(poll_until([&] { return !bytes_of(app.file(QStringLiteral("settings.ini"))).contains("width=40000"); }))
        << "not saved";
    QSettings saved(app.file(QStringLiteral("settings.ini")), QSettings::IniFormat);
    EXPECT_LE(saved.value(QStringLiteral("window/width")).toInt(), screen.width());
    EXPECT_LE(saved.value(QStringLiteral("window/height")).toInt(), screen.height());
    EXPECT_LT(saved.value(QStringLiteral("window/x")).toInt(), screen.width());
}

}  // namespace
}  // namespace sonvara::testing
