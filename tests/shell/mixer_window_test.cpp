// The main window's strip row and its geometry in settings.ini.

#include "menu_driver.h"
#include "window_fixture.h"

#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QMenuBar>
#include <QScreen>
#include <QWindow>
#include <QPointer>
#include <QVBoxLayout>

namespace sonvara::testing {
namespace {

using MixerWindowRow = WindowTest;

TEST_F(MixerWindowRow, StartsWithTheTwoFixedStripsTwoSeparatorsAndTheStretch) {
    MixerWindow w;
    EXPECT_EQ(w.windowTitle(), u"Sonvara v1.0.1"_q);
    // In these row lists "|" is a separator and "~" the stretch, so the fixed strips sit at items
    // 0 and 1 and the separators at items 2 and 3.
    EXPECT_EQ(row(w), (QStringList{u"Desktop"_q, u"Mikrofon"_q, u"|"_q, u"|"_q, u"~"_q}));
    ASSERT_EQ(w.root_layout->count(), 2);
    EXPECT_EQ(w.root_layout->itemAt(0)->widget(), w.menubar);
    EXPECT_EQ(w.root_layout->itemAt(1)->widget(), w.mixer_container);
    EXPECT_EQ(w.channel_layout->contentsMargins(), QMargins(2, 5, 2, 5));

    const auto fixed = strips(w);
    ASSERT_EQ(fixed.size(), 2u);
    EXPECT_EQ(fixed[0]->channel_type, u"output"_q);
    EXPECT_EQ(fixed[1]->channel_type, u"input"_q);
    for (ChannelStrip* s : fixed) {
        EXPECT_FALSE(s->request_delete) << s->lbl_title->text().toStdString();
        // Both fixed strips start sampling at once and can never be deleted.
        ASSERT_TRUE(s->sampler) << s->lbl_title->text().toStdString();
        EXPECT_TRUE(s->sampler->_running);
    }
    for (int i : {2, 3}) {
        auto* line = qobject_cast<QFrame*>(w.channel_layout->itemAt(i)->widget());
        ASSERT_TRUE(line);
        EXPECT_EQ(line->frameShape(), QFrame::VLine);
        EXPECT_EQ(line->styleSheet(), u"color:#333;"_q);
    }
}

TEST_F(MixerWindowRow, AddedStripsGoInFrontOfTheStretchAndWidenTheWindow) {
    MixerWindow w;
    const QSize start = w.size();
    // Both modes of the strip menu add the same kind of strip.
    strips(w)[0]->request_add(u"output"_q);
    EXPECT_EQ(row(w), (QStringList{u"Desktop"_q, u"Mikrofon"_q, u"|"_q, u"|"_q, u"Extra"_q, u"|"_q, u"~"_q}));
    // Each added strip widens the window by 190 px: one makes it 190 wider, two make it 380 wider
    // than at the start.
    EXPECT_EQ(w.size(), start + QSize(190, 0));
    w.add_new_channel(u"input"_q);
    EXPECT_EQ(row(w), (QStringList{u"Desktop"_q, u"Mikrofon"_q, u"|"_q, u"|"_q, u"Extra"_q, u"|"_q,
                                   u"Extra"_q, u"|"_q, u"~"_q}));
    EXPECT_EQ(w.size(), start + QSize(380, 0));

    const auto all = strips(w);
    ASSERT_EQ(all.size(), 4u);
    for (ChannelStrip* s : {all[2], all[3]}) {
        EXPECT_EQ(s->channel_type, u"extra"_q);
        EXPECT_TRUE(s->request_delete);
        EXPECT_EQ(s->parentWidget(), w.mixer_container);
    }
    // A fixed strip asked to add with a type of its own still gets "extra".
    w.add_channel_instance(u"Extra"_q, u"output"_q);
    EXPECT_EQ(strips(w)[4]->channel_type, u"extra"_q);
}

TEST_F(MixerWindowRow, RemovingTakesExactlyThatStripAndItsSeparator) {
    MixerWindow w;
    w.add_new_channel(u"output"_q);
    w.add_new_channel(u"input"_q);
    const QSize wide = w.size();
    // With two added strips the layout is Desktop, Mikrofon, |, |, Extra, |, Extra, |, ~, so item
    // 5 is the separator that belongs to the first added strip.
    ChannelStrip* first = strips(w)[2];
    ChannelStrip* second = strips(w)[3];
    QPointer<QWidget> first_separator = w.channel_layout->itemAt(5)->widget();
    QPointer<ChannelStrip> gone = first;
    // Kept raw so the sampler can be checked after removal and before deletion; it is not used
    // after the deferred deletes run.
    AudioSampler* sampler = first->sampler.get();
    ASSERT_TRUE(sampler && sampler->_running);

    first->request_delete_wrapper();
    EXPECT_EQ(row(w), (QStringList{u"Desktop"_q, u"Mikrofon"_q, u"|"_q, u"|"_q, u"Extra"_q, u"|"_q, u"~"_q}));
    EXPECT_EQ(strips(w)[2], second);
    EXPECT_EQ(w.size(), wide - QSize(190, 0));
    // Removal stops the sampler at once, although the strip itself is only deleted later.
    EXPECT_FALSE(sampler->_running);

    // Again, and a strip that was never in the row: nothing changes.
    w.remove_channel(first);
    ChannelStrip stranger(u"Fremd"_q, u"extra"_q);
    w.remove_channel(&stranger);
    // Nine items minus the first added strip and its separator leave seven, and the width stays
    // one strip narrower.
    EXPECT_EQ(w.channel_layout->count(), 7);
    EXPECT_EQ(w.size(), wide - QSize(190, 0));

    // Both go once the event loop runs.
    ASSERT_TRUE(gone);
    // Flushes the deletions that removal posted instead of deleting at once; the QPointers show
    // that both the strip and its separator are gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(gone);
    EXPECT_FALSE(first_separator);
    EXPECT_TRUE(second->sampler && second->sampler->_running);
}

// The user's way: the strip's own menu entry, chosen inside the menu's loop,
// removes the strip that owns the menu.
TEST_F(MixerWindowRow, RemovingThroughTheStripsOwnMenuLeavesTheRestRunning) {
    MixerWindow w;
    w.add_new_channel(u"output"_q);
    QPointer<ChannelStrip> extra = strips(w)[2];
    // The strip removes itself from inside its own menu's loop, so the test waits on a QPointer
    // rather than touching the strip again.
    run_menu(*extra, u"❌ Kanal entfernen"_q);
    ASSERT_TRUE(wait_until([&] { return extra.isNull(); }));
    EXPECT_EQ(row(w), (QStringList{u"Desktop"_q, u"Mikrofon"_q, u"|"_q, u"|"_q, u"~"_q}));
}

TEST_F(MixerWindowRow, RefreshAsksEveryStripInRowOrderToKeepItsSource) {
    MixerWindow w;
    w.add_new_channel(u"output"_q);
    w.add_new_channel(u"input"_q);
    // Name the added strips apart, so that the order shows.
    strips(w)[2]->lbl_title->setText(u"Extra 1"_q);
    strips(w)[3]->lbl_title->setText(u"Extra 2"_q);
    // Cleared so that only the updates logged by the refresh are compared.
    log.clear();
    w.refresh_audio_backend();
    EXPECT_EQ(device_list_updates(), (QStringList{u"Desktop"_q, u"Mikrofon"_q, u"Extra 1"_q, u"Extra 2"_q}));
}

using MixerWindowGeometry = WindowTest;

TEST_F(MixerWindowGeometry, WithoutSettingsTheWindowIsDefaultSizedAndPlacedByTheSystem) {
    MixerWindow w;
    EXPECT_EQ(w.size(), QSize(400, 420));
    // WA_Moved unset means the program never gave a position and the window system places the
    // window.
    EXPECT_FALSE(w.testAttribute(Qt::WA_Moved));
}

TEST_F(MixerWindowGeometry, SavedGeometryIsRestoredAndIncludesAddedStrips) {
    {
        MixerWindow w;
        w.move(-100, 64);
        w.add_new_channel(u"output"_q);
        // The window is destroyed at the end of this block, before the file is read and the second
        // window is built.
        w._save_geometry();
    }
    QSettings saved(settings_file_path(), QSettings::IniFormat);
    EXPECT_EQ(saved.value(u"window/x"_q).toString(), u"-100"_q);
    EXPECT_EQ(saved.value(u"window/y"_q).toString(), u"64"_q);
    // 590 is the default width of 400 plus 190 for the one added strip.
    EXPECT_EQ(saved.value(u"window/width"_q).toString(), u"590"_q);
    EXPECT_EQ(saved.value(u"window/height"_q).toString(), u"420"_q);

    MixerWindow again;
    EXPECT_EQ(again.pos(), QPoint(-100, 64));
    EXPECT_EQ(again.size(), QSize(590, 420));
    // Only the geometry is restored; the added strip does not come back.
    EXPECT_EQ(strips(again).size(), 2u);
}

struct StoredCase {
    const char* name;
    const char* key;
    const char* value;
    std::optional<int> used;  // the value the window takes; none: missing
};

// Prints key="value" in test output, so a failing case shows exactly what was stored.
void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.key << "=\"" << c.value << '"'; }

class StoredValue : public WindowTest, public ::testing::WithParamInterface<StoredCase> {};

// One key stored oddly, the other three well: a value that is not a whole
// number counts as missing.
TEST_P(StoredValue, OnlyWholeNumbersCount) {
    const StoredCase& c = GetParam();
    std::vector<std::pair<QString, QString>> values = {
        {u"window/x"_q, u"30"_q}, {u"window/y"_q, u"40"_q}, {u"window/width"_q, u"500"_q},
        {u"window/height"_q, u"300"_q}};
    // Three keys keep their good values and only the one under test gets the odd text.
    for (auto& [key, value] : values)
        if (key == QLatin1String(c.key)) value = QString::fromUtf8(c.value);
    store(values);

    MixerWindow w;
    const QString key = QString::fromLatin1(c.key);
    if (key == u"window/x"_q || key == u"window/y"_q) {
        // A missing x or y leaves the window unplaced, as with only x stored below, while the size
        // still comes from width and height.
        EXPECT_EQ(w.testAttribute(Qt::WA_Moved), c.used.has_value());
        if (c.used) {
            EXPECT_EQ(key == u"window/x"_q ? w.x() : w.y(), *c.used);
        }
        EXPECT_EQ(w.size(), QSize(500, 300));
    } else {
        EXPECT_EQ(w.pos(), QPoint(30, 40));
        if (key == u"window/width"_q) {
            // A bad width or height falls back to its own default, 400 or 420, while the position
            // stays at 30,40.
            EXPECT_EQ(w.width(), c.used.value_or(400));
        } else {
            EXPECT_EQ(w.height(), c.used.value_or(420));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StoredValue,
    ::testing::Values(StoredCase{"SpacesAround", "window/x", " 12 ", 12},
                      StoredCase{"PlusSign", "window/y", "+5", 5},
                      StoredCase{"Negative", "window/x", "-20", -20},
                      StoredCase{"Exponent", "window/width", "1e3", std::nullopt},
                      StoredCase{"Hexadecimal", "window/height", "0x10", std::nullopt},
                      StoredCase{"Unit", "window/width", "12px", std::nullopt},
                      StoredCase{"BeyondInt32", "window/height", "2147483648", std::nullopt},
                      // A whole number, but on no screen.
                      StoredCase{"LowestInt32", "window/x", "-2147483648", std::nullopt},
                      StoredCase{"Empty", "window/y", "", std::nullopt},
                      StoredCase{"SignAlone", "window/x", "-", std::nullopt},
                      StoredCase{"Fraction", "window/width", "640.0", std::nullopt},
                      StoredCase{"Text", "window/width", "breit", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixerWindowGeometry, OnlyXStoredDoesNotMoveTheWindow) {
    store({{u"window/x"_q, u"250"_q}});
    MixerWindow w;
    EXPECT_FALSE(w.testAttribute(Qt::WA_Moved));
    EXPECT_EQ(w.size(), QSize(400, 420));
}

struct PlacementCase {
    const char* name;
    std::optional<QPoint> stored;
    QSize size;
    std::vector<QRect> screens;  // available areas, the primary first
    QSize restored;
    std::optional<QPoint> placed;  // none: left to the window system
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, StaysOnAScreen) {
    const PlacementCase& c = GetParam();
    const QList<QRect> screens(c.screens.begin(), c.screens.end());
    // The first screen is passed as the primary; with no screens an empty rectangle is passed
    // instead.
    const RestoredGeometry g =
        restored_geometry(c.stored, c.size, screens, screens.isEmpty() ? QRect() : screens.front());
    EXPECT_EQ(g.size, c.restored);
    EXPECT_EQ(g.position, c.placed);
}

const QRect kLaptop(0, 0, 1280, 776);             // 1280x800 below a 24 px panel
const QRect kLeftMonitor(-1920, -200, 1920, 1080);  // a second screen left of it, set higher

INSTANTIATE_TEST_SUITE_P(
    Geometry, Placement,
    ::testing::Values(
        PlacementCase{"OnTheScreen", QPoint(100, 50), QSize(500, 300), {kLaptop}, QSize(500, 300), QPoint(100, 50)},
        PlacementCase{"RightOfTheOnlyScreen", QPoint(1600, 50), QSize(500, 300), {kLaptop}, QSize(500, 300),
                      std::nullopt},
        PlacementCase{"BelowIt", QPoint(100, 790), QSize(500, 300), {kLaptop}, QSize(500, 300), std::nullopt},
        PlacementCase{"TitleUnderThePanel", QPoint(100, -20), QSize(500, 300), {kLaptop}, QSize(500, 300),
                      std::nullopt},
        PlacementCase{"HalfTheTitleShows", QPoint(100, -12), QSize(500, 300), {kLaptop}, QSize(500, 300),
                      QPoint(100, -12)},
        PlacementCase{"EnoughTitleToGrab", QPoint(1232, 50), QSize(500, 300), {kLaptop}, QSize(500, 300),
                      QPoint(1232, 50)},
        PlacementCase{"TooLittleTitleToGrab", QPoint(1240, 50), QSize(500, 300), {kLaptop}, QSize(500, 300),
                      std::nullopt},
        PlacementCase{"LeftOfTheLaptopOnTheSecondScreen", QPoint(-1800, -150), QSize(500, 300),
                      {kLaptop, kLeftMonitor}, QSize(500, 300), QPoint(-1800, -150)},
        PlacementCase{"AboveTheLaptopOnlyTheSecondScreenReaches", QPoint(-200, -190), QSize(500, 300),
                      {kLaptop, kLeftMonitor}, QSize(500, 300), QPoint(-200, -190)},
        PlacementCase{"HugeSizeWithoutPosition", std::nullopt, QSize(40000, 40000), {kLaptop, kLeftMonitor},
                      QSize(1280, 776), std::nullopt},
        PlacementCase{"HugeSizeOnTheScreenItLandsOn", QPoint(-1900, -200), QSize(40000, 40000),
                      {kLaptop, kLeftMonitor}, QSize(1920, 1080), QPoint(-1900, -200)},
        PlacementCase{"HugeSizeOffEveryScreen", QPoint(5000, 0), QSize(40000, 600), {kLaptop, kLeftMonitor},
                      QSize(1280, 600), std::nullopt},
        PlacementCase{"IntegerLimits", QPoint(2147483647, -2147483647 - 1), QSize(2147483647, 2147483647),
                      {kLaptop}, QSize(1280, 776), std::nullopt},
        PlacementCase{"NoScreenAtAll", QPoint(10, 10), QSize(500, 300), {}, QSize(500, 300), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The offscreen platform's one screen is 800x600.
TEST_F(MixerWindowGeometry, AHugeStoredWindowOffTheScreenComesBackOnItAtMostItsSize) {
    store({{u"window/x"_q, u"1600"_q}, {u"window/y"_q, u"40"_q}, {u"window/width"_q, u"40000"_q},
           {u"window/height"_q, u"40000"_q}});
    MixerWindow w;
    // Taken from the available geometry rather than written as a number, so the test does not
    // depend on how much of the screen is reserved.
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    EXPECT_EQ(w.size(), screen);
    // x=1600 lies off the 800 px screen, so the position is dropped and the window system places
    // it.
    EXPECT_FALSE(w.testAttribute(Qt::WA_Moved));
}

struct StateCase {
    const char* name;
    Qt::WindowState state;
};

class SavedState : public WindowTest, public ::testing::WithParamInterface<StateCase> {};

// Minimised, maximised or full-screen, the window stores where and how big
// it is in its normal state.
TEST_P(SavedState, StoresTheNormalGeometry) {
    MixerWindow w;
    w.move(40, 50);
    w.resize(500, 300);
    // Position and size are set before showing, so they are the normal geometry that the states
    // below replace.
    w.show();
    // Waits until the window is exposed, so the state change is applied to a real platform window.
    ASSERT_TRUE(wait_until([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }));
    w.setWindowState(GetParam().state);
    ASSERT_TRUE(wait_until([&] { return w.windowState() & GetParam().state; }));
    w._save_geometry();
    const QByteArray bytes = [] {
        QFile f(settings_file_path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    // Plain substring checks on the raw file: the stored values must be the normal geometry, not
    // the minimised, maximised or full-screen one.
    for (const char* line : {"x=40", "y=50", "width=500", "height=300"})
        EXPECT_TRUE(bytes.contains(line)) << line << " not in\n" << bytes.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Geometry, SavedState,
                         ::testing::Values(StateCase{"Minimised", Qt::WindowMinimized},
                                           StateCase{"Maximised", Qt::WindowMaximized},
                                           StateCase{"FullScreen", Qt::WindowFullScreen}),
                         [](const auto& info) { return std::string(info.param.name); });

// A save that cannot reach the disk says so in the log.
TEST_F(MixerWindowGeometry, ASaveThatFailsIsLogged) {
    // A plain file used as a folder makes the settings path below it impossible to create, even
    // for root.
    QFile blocker(folder.filePath(u"plain_file"_q));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    set_settings_file_path(folder.filePath(u"plain_file/settings.ini"_q));
    {
        MixerWindow w;
        // Cleared after construction, so the one expected line can only come from the save.
        log.clear();
        w._save_geometry();
    }
    // Resets the settings path so that later tests do not inherit the blocked one.
    set_settings_file_path(QString());
    const QStringList lines = log.messages();
    ASSERT_EQ(lines.size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(u"[Settings] Fensterlage nicht gespeichert: file='"_q)) << lines[0].toStdString();
    // The line ends with the path and the QSettings status name, AccessError.
    EXPECT_TRUE(lines[0].endsWith(u"plain_file/settings.ini' AccessError"_q)) << lines[0].toStdString();
}

}  // namespace
}  // namespace sonvara::testing
