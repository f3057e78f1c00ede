// app_icon() looks in icons/ beside the program: logo.ico first, then
// logo.png, else no icon.

#include "app_icon.h"
#include "program_folder.h"

#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace sonvara::testing {
namespace {

struct IconCase {
    const char* name;
    bool ico;
    bool png;
    QRgb expected;  // centre colour of the icon; 0: no icon
};

void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class AppIcon : public ::testing::TestWithParam<IconCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QDir(dir_.path()).mkpath(QStringLiteral("icons"));
        set_program_folder(dir_.path());
    }
    void TearDown() override { set_program_folder(QString()); }

    // A one-colour image, so the icon shows which file it came from.
    void write(const QString& file, const QByteArray& format, QRgb colour) {
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(colour);
        QImageWriter writer(QDir(dir_.path()).filePath(QStringLiteral("icons/") + file), format);
        ASSERT_TRUE(writer.write(image)) << writer.errorString().toStdString();
    }

    QTemporaryDir dir_;
};

constexpr QRgb kIcoColour = 0xffff0000;
constexpr QRgb kPngColour = 0xff0000ff;

TEST_P(AppIcon, TakesTheFirstFileThatExists) {
    const IconCase& c = GetParam();
    if (c.ico) write(QStringLiteral("logo.ico"), "ico", kIcoColour);
    if (c.png) write(QStringLiteral("logo.png"), "png", kPngColour);

    const QIcon icon = app_icon();
    if (c.expected == 0) {
        EXPECT_TRUE(icon.isNull());
        return;
    }
    ASSERT_FALSE(icon.isNull());
    const QImage shown = icon.pixmap(32, 32).toImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_EQ(shown.pixel(16, 16), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, AppIcon,
                         ::testing::Values(IconCase{"IcoOnly", true, false, kIcoColour},
                                           IconCase{"PngOnly", false, true, kPngColour},
                                           IconCase{"BothIcoWins", true, true, kIcoColour},
                                           IconCase{"Neither", false, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppIconShipped, TheProgramsOwnIconsLoad) {
    // The build copies icons/ beside the program; both files must be
    // readable by Qt's own readers.
    for (const char* file : {"logo.ico", "logo.png"}) {
        const QImage image(QStringLiteral(SONVARA_ICONS_DIR "/") + QLatin1String(file));
        EXPECT_FALSE(image.isNull()) << file;
    }
}

}  // namespace
}  // namespace sonvara::testing
