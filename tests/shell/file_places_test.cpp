// Where settings.ini and the log go. A folder below a regular file stands
// for one that cannot be written at all, as that holds for root as well; the
// process tests make real read-only folders.

#include "file_places.h"

#include "qstring_literals.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace sonvara::testing {
namespace {

struct PlaceCase {
    const char* name;
    bool program_writable;
    bool settings_in_user_config;  // an earlier start left one there
    bool user_folders_known;
    bool settings_beside;  // else in the user's configuration folder
    bool log_beside;       // else in the user's data folder
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class FilePlacesTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(FilePlacesTest, ChoosesTheFolderThatCanBeWritten) {
    const PlaceCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString program = dir.filePath(u"program"_q);
    if (c.program_writable) {
        ASSERT_TRUE(QDir().mkdir(program));
    } else {
        QFile blocker(dir.filePath(u"plain_file"_q));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        program = dir.filePath(u"plain_file/program"_q);
    }
    const QString config = dir.filePath(u"config/Sonvara"_q);
    const QString data = dir.filePath(u"data/Sonvara"_q);
    if (c.settings_in_user_config) {
        ASSERT_TRUE(QDir().mkpath(config));
        QFile f(QDir(config).filePath(u"settings.ini"_q));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    const FilePlaces places = choose_file_places(program, c.user_folders_known ? config : QString(),
                                                 c.user_folders_known ? data : QString());
    EXPECT_EQ(places.settings_file, QDir(c.settings_beside ? program : config).filePath(u"settings.ini"_q));
    EXPECT_EQ(places.log_folder, c.log_beside ? program : data);
    // A user folder chosen is there to be written.
    if (!c.settings_beside) EXPECT_TRUE(QFileInfo(config).isDir());
    if (!c.log_beside) EXPECT_TRUE(QFileInfo(data).isDir());
    // Asking leaves nothing behind.
    if (c.program_writable) EXPECT_TRUE(QDir(program).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FilePlacesTest,
    ::testing::Values(PlaceCase{"WritableProgramFolder", true, false, true, true, true},
                      PlaceCase{"UnwritableProgramFolder", false, false, true, false, false},
                      PlaceCase{"AMovedSettingsFileIsReadFirst", true, true, true, false, true},
                      PlaceCase{"NoUserFolders", false, false, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonvara::testing
