#include "level_meter.h"

#include "meter_image.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QPaintEvent>
#include <QDir>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWindow>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace sonvara {
namespace {

using namespace sonvara::testing;

constexpr QColor kBase{22, 24, 29};
constexpr QColor kFrame{58, 63, 70};
constexpr QColor kBlack{0, 0, 0};
constexpr QColor kWhite{255, 255, 255};
constexpr QColor kNeonPeak{190, 255, 190};
constexpr QColor kTick{180, 180, 180, 100};
constexpr QColor kPale{180, 255, 180, 150};
constexpr QColor kVeil{0, 0, 0, 200};

struct ZoneColours {
    QColor col;     // look 1
    QColor on;      // look 2
    QColor off;     // look 2
    QColor bright;  // look 0
    QColor dark;    // look 0
};
constexpr ZoneColours kGreen{{0, 160, 0}, {0, 255, 0}, {0, 50, 0}, {0, 200, 0}, {0, 60, 0}};
constexpr ZoneColours kYellow{{217, 180, 0}, {255, 255, 0}, {50, 50, 0}, {230, 200, 0}, {80, 70, 0}};
constexpr ZoneColours kOrange{{219, 112, 19}, {255, 120, 0}, {50, 25, 0}, {240, 130, 20}, {90, 40, 10}};
constexpr ZoneColours kRed{{200, 40, 40}, {255, 0, 0}, {50, 0, 0}, {220, 50, 50}, {80, 20, 20}};

// Rows of the scale's ticks, 0 dB first.
const std::vector<int> kTickRowsH100{4, 19, 34, 50, 65, 80, 96};
const std::vector<int> kTickRowsH200{4, 36, 68, 100, 132, 164, 196};

// Restores the class-wide settings that a test changes.
class LevelMeterPaint : public ::testing::Test {
protected:
    void TearDown() override {
        LevelMeter::THEME_MODE = saved_theme_;
        LevelMeter::DRAW_CENTER_LINE = saved_centre_line_;
    }

private:
    const int saved_theme_ = LevelMeter::THEME_MODE;
    const bool saved_centre_line_ = LevelMeter::DRAW_CENTER_LINE;
};

// The level of a decibel value, silence for -60 dB.
double level_of(double db) { return db <= -60.0 ? 0.0 : std::pow(10.0, db / 20.0); }

// A level whose decibel value is exactly db, so that the rows the test
// expects are the rows the meter computes.
double level_for_db(double db) {
    double v = level_of(db);
    for (int i = 0; i < 64 && LevelMeter::lin_to_db(v) != db; ++i)
        v = std::nextafter(v, LevelMeter::lin_to_db(v) < db ? 2.0 : 0.0);
    EXPECT_EQ(LevelMeter::lin_to_db(v), db);
    return v;
}

// A meter showing the level in the given look. A full-scale level comes
// first, so the held peak (0.98) lies under the top line and covers no zone
// row.
QImage paint_at_level(int look, double level, int height) {
    LevelMeter::THEME_MODE = look;
    LevelMeter meter;
    meter.resize(38, height);
    meter.set_value(1.0);
    meter.set_value(level);
    return render_widget(meter);
}

QImage paint_level(int look, double db, int height = 100) {
    return paint_at_level(look, level_for_db(db), height);
}

// Expected colours of the zone columns, as spans of rows; a later span
// covers an earlier one, rows no span names show the bar's base fill.
struct Span {
    int first;
    int last;
    QColor colour;
};
using Profile = std::vector<Span>;

// Checks the zone columns 3 and 8 (left of the centre line, clear of the
// ticks) over rows 5 to 95 of a meter 100 high; row 4 lies under the top line.
void expect_zone_rows(const QImage& img, const Profile& profile) {
    std::vector<QColor> want(img.height(), kBase);
    for (const Span& s : profile)
        for (int r = s.first; r <= s.last; ++r) want[r] = s.colour;
    for (int x : {3, 8}) {
        std::string mismatches;
        int count = 0;
        for (int r = 5; r <= 95; ++r) {
            const auto res = pixel_is(img, x, r, want[r], 2);
            if (!res && ++count <= 8) mismatches += std::string(res.message()) + "\n";
        }
        EXPECT_EQ(count, 0) << mismatches;
    }
}

// Zone boundaries of a meter 100 high: 0 dB at row 4, -3 at 8, -9 at 17,
// -20 at 34 and -60 at 96.
Profile zones(QColor ZoneColours::*pick) {
    return {{4, 7, kRed.*pick}, {8, 16, kOrange.*pick}, {17, 33, kYellow.*pick},
            {34, 95, kGreen.*pick}};
}

// Look 1: the zones in full colour, the pale layer from row `pale_from` down.
Profile neon(int pale_from) {
    Profile p = zones(&ZoneColours::col);
    const Profile full = p;
    for (const Span& s : full)
        if (s.last >= pale_from) p.push_back({std::max(s.first, pale_from), s.last, over(kPale, s.colour)});
    return p;
}

struct LedRow {
    int top;
    int height;
    const ZoneColours* zone;
};

// Look 2's rows for a meter 100 high: each zone restarts the 4 px pitch at
// its top row and cuts its last row at its bottom.
std::vector<LedRow> led_rows() {
    std::vector<LedRow> rows{{4, 3, &kRed},     {8, 3, &kOrange},  {12, 3, &kOrange},
                             {16, 1, &kOrange}, {17, 3, &kYellow}, {21, 3, &kYellow},
                             {25, 3, &kYellow}, {29, 3, &kYellow}, {33, 1, &kYellow}};
    for (int top = 34; top < 94; top += 4) rows.push_back({top, 3, &kGreen});
    rows.push_back({94, 2, &kGreen});
    return rows;
}

Profile leds(const std::function<bool(const LedRow&)>& lit) {
    Profile p;
    for (const LedRow& row : led_rows())
        p.push_back({row.top, row.top + row.height - 1, lit(row) ? row.zone->on : row.zone->off});
    return p;
}

TEST(LevelMeterDb, ConvertsLevelsToTheScale) {
    struct Case {
        double level;
        double db;
    };
    const Case cases[] = {
        {0.0, -60.0},   {-0.5, -60.0}, {1e-09, -60.0},  {2e-09, -60.0},
        {0.0005, -60.0}, {0.001, -60.0}, {0.002, -53.979400086720375},
        {0.1, -20.0},   {0.5, -6.020599913279624}, {1.0, 0.0}, {3.0, 0.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(LevelMeter::lin_to_db(c.level), c.db, 1e-12) << c.level;
}

TEST(LevelMeterState, StartsSilentAndUnmuted) {
    const LevelMeter meter;
    EXPECT_EQ(meter.minimumWidth(), 38);
    EXPECT_EQ(meter.maximumWidth(), 38);
    EXPECT_EQ(meter.value(), 0.0);
    EXPECT_EQ(meter.peak_hold(), 0.0);
    EXPECT_EQ(meter.hold_decay(), 0.02);
    EXPECT_FALSE(meter.muted());
    EXPECT_EQ(LevelMeter::THEME_MODE, 2);
    EXPECT_TRUE(LevelMeter::DRAW_CENTER_LINE);
}

TEST(LevelMeterState, ClampsLevels) {
    struct Case {
        double in;
        double stored;
    };
    for (const Case& c : {Case{1.7, 1.0}, Case{-0.3, 0.0}, Case{0.25, 0.25}, Case{1.0, 1.0}}) {
        LevelMeter meter;
        meter.set_value(c.in);
        EXPECT_EQ(meter.value(), c.stored) << c.in;
        EXPECT_EQ(meter.peak_hold(), c.stored) << c.in;
    }
}

TEST(LevelMeterState, PeakJumpsUpAndFallsOneStepPerCall) {
    LevelMeter meter;
    meter.set_value(0.5);
    EXPECT_EQ(meter.peak_hold(), 0.5);
    meter.set_value(0.5);  // equal to the held peak: does not hold it
    EXPECT_DOUBLE_EQ(meter.peak_hold(), 0.48);
    meter.set_value(0.5);
    EXPECT_EQ(meter.peak_hold(), 0.5);
    meter.set_value(0.2);
    EXPECT_DOUBLE_EQ(meter.peak_hold(), 0.48);
    EXPECT_EQ(meter.value(), 0.2);

    LevelMeter low;
    low.set_value(0.015);
    low.set_value(0.0);
    EXPECT_EQ(low.peak_hold(), 0.0);
    low.set_value(0.0);
    EXPECT_EQ(low.peak_hold(), 0.0);

    LevelMeter full;
    full.set_value(1.0);
    for (int call = 1; call < 50; ++call) full.set_value(0.0);
    EXPECT_GT(full.peak_hold(), 0.0);
    full.set_value(0.0);
    EXPECT_EQ(full.peak_hold(), 0.0);
}

TEST(LevelMeterState, MutingKeepsLevelAndPeakFollowing) {
    LevelMeter meter;
    meter.set_value(0.5);
    meter.set_muted(true);
    EXPECT_TRUE(meter.muted());
    EXPECT_EQ(meter.value(), 0.5);
    EXPECT_EQ(meter.peak_hold(), 0.5);
    meter.set_value(0.3);
    EXPECT_EQ(meter.value(), 0.3);
    EXPECT_DOUBLE_EQ(meter.peak_hold(), 0.48);
    meter.set_muted(false);
    EXPECT_FALSE(meter.muted());
    EXPECT_EQ(meter.value(), 0.3);
    EXPECT_DOUBLE_EQ(meter.peak_hold(), 0.48);
}

TEST_F(LevelMeterPaint, ScaleRowsFollowTheHeight) {
    struct Case {
        int height;
        const std::vector<int>& rows;
    };
    for (const Case& c : {Case{100, kTickRowsH100}, Case{200, kTickRowsH200}}) {
        SCOPED_TRACE("height " + std::to_string(c.height));
        LevelMeter::THEME_MODE = 0;
        LevelMeter meter;
        meter.resize(38, c.height);
        const QImage img = render_widget(meter);
        const int bottom = c.height - 4;
        const auto is_tick = [&c](int r) {
            return std::find(c.rows.begin(), c.rows.end(), r) != c.rows.end();
        };
        // Column 18 is the frame's right edge, column 17 the bar's base fill
        // beside the zones; the peak line of the fresh meter covers the two
        // bottom rows of column 17.
        for (int r = 4; r <= bottom; ++r) {
            EXPECT_TRUE(pixel_is(img, 18, r, is_tick(r) ? over(kTick, kFrame) : kFrame, 2));
            if (r >= 5 && r < bottom - 1) {
                EXPECT_TRUE(pixel_is(img, 17, r, is_tick(r) ? over(kTick, kBase) : kBase, 2));
            }
            EXPECT_TRUE(pixel_is(img, 19, r, kBackdrop));
        }
        // The ticks start at x = 12, right of the centre line.
        for (int r : c.rows) {
            if (r == 4 || r >= bottom - 1) continue;
            EXPECT_TRUE(pixel_is(img, 11, r, kBlack));
            const QColor under = img.pixelColor(5, r);
            for (int x = 12; x <= 16; ++x) EXPECT_TRUE(pixel_is(img, x, r, over(kTick, under), 2));
        }
    }
}

TEST_F(LevelMeterPaint, FreshMeterShowsScalePeakOnBottomEdgeAndTopLine) {
    LevelMeter meter;
    meter.resize(38, 100);
    const QImage img = render_widget(meter);

    // No level: every LED row unlit; the peak line covers rows 95 and 96.
    Profile profile = leds([](const LedRow&) { return false; });
    profile.push_back({95, 95, kWhite});
    expect_zone_rows(img, profile);
    for (int x = 3; x <= 8; ++x) EXPECT_TRUE(pixel_is(img, x, 96, kWhite));

    for (int x = 2; x <= 17; ++x) {
        EXPECT_TRUE(pixel_is(img, x, 3, kBlack));
        EXPECT_TRUE(pixel_is(img, x, 4, kBlack));
    }
    // Outside its bar the meter shows the window's background.
    for (int r = 0; r < 100; ++r)
        for (int x : {0, 1, 19}) EXPECT_TRUE(pixel_is(img, x, r, kBackdrop));
    for (int x = 0; x <= 19; ++x)
        for (int r : {0, 1, 2, 97, 98, 99}) EXPECT_TRUE(pixel_is(img, x, r, kBackdrop));
}

// The meter paints every pixel it is asked for, a new level's columns
// included, so the widgets beneath it are never painted for it: what lies
// outside its bar is its own window colour, not what was painted before.
TEST_F(LevelMeterPaint, FillsItsBackgroundWithItsWindowColour) {
    constexpr QColor kOwn{10, 120, 200};
    LevelMeter meter;
    meter.resize(38, 100);
    QPalette palette = meter.palette();
    palette.setColor(QPalette::Window, kOwn);
    meter.setPalette(palette);
    EXPECT_TRUE(meter.testAttribute(Qt::WA_OpaquePaintEvent));
    for (const QRect& region : {QRect(0, 0, 38, 100), QRect(0, 0, 20, 100)}) {
        SCOPED_TRACE("region width " + std::to_string(region.width()));
        QImage img(meter.size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(kBackdrop);
        meter.render(&img, QPoint(), QRegion(region));
        for (const QPoint& p : {QPoint(0, 50), QPoint(1, 0), QPoint(19, 99), QPoint(region.width() - 1, 2)})
            EXPECT_TRUE(pixel_is(img, p.x(), p.y(), kOwn)) << p.x() << "," << p.y();
    }
}

// A meter keeps pictures of its bar from paint to paint. After any change of
// look, centre line, size, background or level it paints what a new meter
// fed the same levels paints, in a whole paint and in a paint of the bar's
// columns alone; behind a translucent background, which it paints in place,
// the bar is the same as behind an opaque one.
TEST_F(LevelMeterPaint, KeptMeterPaintsAsANewOne) {
    struct Step {
        int look;
        bool centre;
        int height;
        QColor window;
        double level;
        bool muted = false;
    };
    const QColor kBlue{10, 120, 200};
    const Step steps[] = {
        {2, true, 100, kBackdrop, 0.5},   {2, true, 100, kBackdrop, 0.05},
        {0, true, 100, kBackdrop, 0.05},  {1, true, 100, kBackdrop, 0.05},
        {1, false, 100, kBackdrop, 0.3},  {1, false, 160, kBackdrop, 0.3},
        {2, false, 160, kBlue, 0.9, true}, {0, true, 160, QColor(10, 120, 200, 128), 0.2},
        {0, true, 160, kBlue, 0.2},
    };
    const auto paint = [](LevelMeter& m, const QColor& window, const QRegion& region) {
        QPalette palette = m.palette();
        palette.setColor(QPalette::Window, window);
        m.setPalette(palette);
        QImage img(m.size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(QColor(255, 0, 255));
        m.render(&img, QPoint(), region);
        return img;
    };
    LevelMeter kept;
    std::vector<double> levels;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        LevelMeter::THEME_MODE = s.look;
        LevelMeter::DRAW_CENTER_LINE = s.centre;
        kept.resize(38, s.height);
        kept.set_value(s.level);
        kept.set_muted(s.muted);
        levels.push_back(s.level);
        LevelMeter fresh;
        fresh.resize(38, s.height);
        for (const double v : levels) fresh.set_value(v);
        fresh.set_muted(s.muted);

        const QImage whole = paint(kept, s.window, QRegion());
        EXPECT_EQ(whole, paint(fresh, s.window, QRegion()));
        const QRect bar_columns(0, 0, 20, s.height);
        EXPECT_EQ(paint(kept, s.window, bar_columns).copy(bar_columns), whole.copy(bar_columns));
        const QRect bar(2, 4, 16, s.height - 7);
        EXPECT_EQ(whole.copy(bar), paint(fresh, kBlue, QRegion()).copy(bar));
    }
}

TEST_F(LevelMeterPaint, ZoneRowsOfEachLook) {
    const auto lit_at_minus_15 = [](const LedRow& row) {
        return row.zone == &kGreen || (row.zone == &kYellow && row.top >= 29);
    };
    struct Case {
        int look;
        double db;
        Profile rows;
    };
    const Case cases[] = {
        {0, -60.0, zones(&ZoneColours::dark)},
        {0, -20.0,
         {{4, 7, kRed.dark}, {8, 16, kOrange.dark}, {17, 33, kYellow.dark}, {34, 95, kGreen.bright}}},
        {0, -15.0,
         {{4, 7, kRed.dark}, {8, 16, kOrange.dark}, {17, 26, kYellow.dark},
          {27, 33, kYellow.bright}, {34, 95, kGreen.bright}}},
        {0, 0.0, zones(&ZoneColours::bright)},
        {1, -60.0, zones(&ZoneColours::col)},
        {1, -20.0, neon(34)},
        {1, -15.0, neon(27)},
        {1, 0.0, neon(4)},
        {2, -60.0, leds([](const LedRow&) { return false; })},
        {2, -20.0, leds([](const LedRow& row) { return row.zone == &kGreen; })},
        {2, -15.0, leds(lit_at_minus_15)},
        {2, 0.0, leds([](const LedRow&) { return true; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("look " + std::to_string(c.look) + " at " + std::to_string(c.db) + " dB");
        const QImage img = paint_level(c.look, c.db);
        expect_zone_rows(img, c.rows);
        // The zones fill the bar's inner columns 3 to 16 only.
        EXPECT_TRUE(pixel_is(img, 16, 60, img.pixelColor(3, 60)));
        EXPECT_TRUE(pixel_is(img, 17, 60, kBase));
        EXPECT_TRUE(pixel_is(img, 2, 60, kFrame));
    }
}

TEST_F(LevelMeterPaint, LedLookRowCountsPerZone) {
    const QImage img = paint_level(2, 0.0);
    struct Count {
        QColor on;
        int runs = 0;
    };
    Count counts[] = {{kRed.on}, {kOrange.on}, {kYellow.on}, {kGreen.on}};
    QColor previous = kBase;
    for (int r = 5; r <= 95; ++r) {
        const QColor c = img.pixelColor(5, r);
        if (c != previous)
            for (Count& count : counts)
                if (c == count.on) ++count.runs;
        previous = c;
    }
    EXPECT_EQ(counts[0].runs, 1);
    EXPECT_EQ(counts[1].runs, 3);
    EXPECT_EQ(counts[2].runs, 5);
    EXPECT_EQ(counts[3].runs, 16);
}

TEST_F(LevelMeterPaint, LedRowLightsOnceTheLevelReachesItsCentre) {
    const auto loudest_below = [](double db) {
        double v = level_for_db(db);
        while (LevelMeter::lin_to_db(v) >= db) v = std::nextafter(v, 0.0);
        return v;
    };
    struct Case {
        int height;
        double level;
        int row;
        QColor colour;
    };
    const Case cases[] = {
        // The red row (4 to 6) of a meter 100 high centres at about -0.978 dB.
        {100, level_of(-0.97), 5, kRed.on},
        {100, level_of(-0.99), 5, kRed.off},
        // A bar 60 high has one row per dB: the top green row (24 to 26)
        // centres at exactly -21.5 dB.
        {68, level_for_db(-21.5), 25, kGreen.on},
        {68, loudest_below(-21.5), 25, kGreen.off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("height " + std::to_string(c.height) + ", level " + std::to_string(c.level));
        EXPECT_TRUE(pixel_is(paint_at_level(2, c.level, c.height), 5, c.row, c.colour));
    }
}

TEST_F(LevelMeterPaint, PeakLineColourFollowsTheLook) {
    struct Case {
        int look;
        QColor colour;
    };
    const Case cases[] = {{0, kWhite}, {1, kNeonPeak}, {2, kWhite}, {3, kWhite}, {-1, kWhite}};
    for (const Case& c : cases) {
        SCOPED_TRACE("look " + std::to_string(c.look));
        LevelMeter::THEME_MODE = c.look;
        LevelMeter meter;
        meter.resize(38, 100);
        meter.set_value(0.5);
        meter.set_value(0.1);  // peak 0.48, about -6.4 dB: row 13
        const QImage img = render_widget(meter);
        for (int x : {3, 8, 16}) {
            EXPECT_TRUE(pixel_is(img, x, 12, c.colour));
            EXPECT_TRUE(pixel_is(img, x, 13, c.colour));
        }
        EXPECT_FALSE(pixel_is(img, 5, 11, c.colour));
        EXPECT_FALSE(pixel_is(img, 5, 14, c.colour));
    }
}

TEST_F(LevelMeterPaint, UnknownLooksPaintTheStudioLook) {
    const auto paint = [](int look) {
        LevelMeter::THEME_MODE = look;
        LevelMeter meter;
        meter.resize(38, 100);
        meter.set_value(0.5);
        meter.set_value(level_for_db(-15.0));
        return render_widget(meter);
    };
    const QImage studio = paint(0);
    EXPECT_TRUE(paint(3) == studio);
    EXPECT_TRUE(paint(-1) == studio);
    EXPECT_FALSE(paint(2) == studio);
    EXPECT_TRUE(pixel_is(studio, 5, 30, kYellow.bright));
    EXPECT_TRUE(pixel_is(studio, 5, 13, kWhite));
}

TEST_F(LevelMeterPaint, CentreLineCanBeSwitchedOffAlone) {
    const QImage with_line = paint_level(2, -15.0);
    LevelMeter::DRAW_CENTER_LINE = false;
    const QImage without = paint_level(2, -15.0);

    for (int r = 0; r < 100; ++r)
        for (int x = 0; x < 38; ++x) {
            const bool in_line = x >= 9 && x <= 11 && r >= 5 && r <= 96;
            if (!in_line) {
                EXPECT_EQ(with_line.pixel(x, r), without.pixel(x, r)) << x << ", " << r;
            }
        }
    for (int r = 5; r <= 96; ++r)
        for (int x = 9; x <= 11; ++x) {
            EXPECT_TRUE(pixel_is(with_line, x, r, kBlack));
            EXPECT_TRUE(pixel_is(without, x, r, without.pixelColor(5, r)));
        }
}

TEST_F(LevelMeterPaint, MutedMeterIsVeiledUnderTheTopLine) {
    for (int look : {0, 1, 2}) {
        SCOPED_TRACE("look " + std::to_string(look));
        LevelMeter::THEME_MODE = look;
        LevelMeter loud;
        loud.resize(38, 100);
        loud.set_value(1.0);
        loud.set_muted(true);
        LevelMeter silent;
        silent.resize(38, 100);
        silent.set_muted(true);
        const QImage img = render_widget(loud);
        EXPECT_TRUE(img == render_widget(silent)) << "a muted meter shows no level";

        for (int x = 2; x <= 17; ++x) {
            EXPECT_TRUE(pixel_is(img, x, 3, kBlack));
            EXPECT_TRUE(pixel_is(img, x, 4, kBlack));
        }
        int bright = 0;
        for (int r = 5; r <= 95; ++r)
            for (int x = 2; x <= 17; ++x) {
                const QColor c = img.pixelColor(x, r);
                if (std::max({c.red(), c.green(), c.blue()}) > 56) ++bright;
            }
        EXPECT_EQ(bright, 0) << "pixels of the bar not darkened by the veil";
        // The peak line on the bottom edge, veiled; the frame's right edge
        // lies outside the bar and stays as it is.
        EXPECT_TRUE(pixel_is(img, 5, 95, over(kVeil, look == 1 ? kNeonPeak : kWhite), 2));
        EXPECT_TRUE(pixel_is(img, 18, 60, kFrame));

        for (int tick : kTickRowsH100) {
            bool light = false;
            for (int r = std::max(0, tick - 8); r < std::min(100, tick + 8); ++r)
                for (int x = 20; x < 38; ++x) {
                    const QColor c = img.pixelColor(x, r);
                    light = light || std::min({c.red(), c.green(), c.blue()}) >= 150;
                }
            EXPECT_TRUE(light) << "label at row " << tick;
        }

        loud.set_muted(false);
        LevelMeter never_muted;
        never_muted.resize(38, 100);
        never_muted.set_value(1.0);
        EXPECT_TRUE(render_widget(loud) == render_widget(never_muted));
    }
    LevelMeter::THEME_MODE = 2;
    LevelMeter meter;
    meter.resize(38, 100);
    meter.set_muted(true);
    const QImage img = render_widget(meter);
    EXPECT_TRUE(pixel_is(img, 5, 7, over(kVeil, kBase), 2));
    EXPECT_TRUE(pixel_is(img, 5, 40, over(kVeil, kGreen.off), 2));
}

// Qt writes its warnings (a missing font among them) through the message
// handler; painting must leave it silent.
QStringList g_messages;

void collect_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    g_messages.append(text);
}

// Paint events a shown meter receives.
struct PaintLog : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// What of a shown widget's window is painted again, whichever way it gets
// there: the window's backing store is filled with a colour no meter
// paints, and the pixels that no longer hold it were painted since.
class Repaints {
public:
    explicit Repaints(QWidget& w) : window_(*w.window()) {
        QCoreApplication::processEvents();
        image().fill(kUnpainted);
    }
    // In the window's coordinates.
    QRegion region() {
        QCoreApplication::processEvents();
        QRegion painted;
        const QImage& img = image();
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                int end = x;
                while (end < img.width() && img.pixel(end, y) != kUnpainted) ++end;
                if (end > x) painted += QRect(x, y, end - x, 1);
                x = end;
            }
        return painted;
    }

private:
    static constexpr QRgb kUnpainted = 0xffff00ff;
    QImage& image() {
        QPaintDevice* device = window_.backingStore()->paintDevice();
        EXPECT_EQ(device->devType(), QInternal::Image);
        return *static_cast<QImage*>(device);
    }
    QWidget& window_;
};

// A new level repaints the bar and its lines, not the scale labels beside
// it, whose layout is the dearest part of a paint, and on a shown meter it
// is drawn straight into the window, without a paint event; a level and
// peak that stay as they are repaint nothing; muting repaints the bar once.
TEST_F(LevelMeterPaint, NewLevelsRepaintOnlyTheBarAndNothingChangedRepaintsNothing) {
    LevelMeter meter;
    meter.resize(38, 200);
    meter.show();
    QCoreApplication::processEvents();
    PaintLog log;
    meter.installEventFilter(&log);

    Repaints first(meter);
    meter.set_value(0.5);
    const QRegion painted = first.region();
    EXPECT_FALSE(painted.isEmpty());
    EXPECT_TRUE(QRect(0, 0, 20, 200).contains(painted.boundingRect()))
        << painted.boundingRect().x() << "," << painted.boundingRect().width();
    EXPECT_EQ(log.paints, 0);
    // Nothing right of the bar depends on the level or the veil, in any look.
    const auto labels = [&] { return render_widget(meter).copy(20, 0, 18, 200); };
    for (const int look : {0, 1, 2}) {
        LevelMeter::THEME_MODE = look;
        meter.set_value(0.0);
        meter.set_muted(false);
        const QImage quiet = labels();
        meter.set_value(1.0);
        EXPECT_EQ(labels(), quiet) << "look " << look;
        meter.set_muted(true);
        EXPECT_EQ(labels(), quiet) << "look " << look;
    }

    meter.set_muted(false);
    Repaints muting(meter);
    meter.set_value(0.0);  // the peak starts to fall
    meter.set_muted(true);
    EXPECT_EQ(muting.region(), QRegion(0, 0, 20, 200));

    // Held at full scale, the peak line falls by less than a row (0.98 is
    // -0.18 dB, row 4.56 of 200): nothing to repaint.
    meter.set_muted(false);
    meter.set_value(1.0);
    QCoreApplication::processEvents();
    const QImage held = render_widget(meter);
    Repaints holding(meter);
    meter.set_value(1.0);
    EXPECT_TRUE(holding.region().isEmpty());
    EXPECT_EQ(render_widget(meter), held);
    meter.set_muted(true);

    meter.set_value(1.0);
    meter.set_value(0.0);
    for (int i = 0; i < 60; ++i) meter.set_value(0.0);  // the peak has reached the floor
    Repaints floor(meter);
    meter.set_value(0.0);
    meter.set_muted(true);
    EXPECT_TRUE(floor.region().isEmpty());
    meter.removeEventFilter(&log);
}

// A new level repaints every pixel it changes and, beyond them, only the
// few rows that the old and the new peak line may touch: a small step does
// not repaint the whole bar.
TEST_F(LevelMeterPaint, NewLevelsRepaintTheRowsThatChange) {
    struct Step {
        double from;
        double to;
    };
    const std::vector<Step> steps{
        {0.0, 0.5},  {0.5, 0.45}, {0.3, 0.9},  {1.0, 0.0},
        {0.2, 0.2},  {0.05, 0.06}, {0.9, 0.001}, {0.6, 1.0},
    };
    for (const bool centre : {true, false}) {
        for (const int look : {0, 1, 2}) {
            for (const Step& step : steps) {
                LevelMeter::THEME_MODE = look;
                LevelMeter::DRAW_CENTER_LINE = centre;
                LevelMeter meter;
                meter.resize(38, 200);
                meter.show();
                meter.set_value(step.from);
                const QImage before = render_widget(meter);
                Repaints repaints(meter);
                meter.set_value(step.to);
                const QRegion painted = repaints.region();
                const QImage after = render_widget(meter);

                const std::string where = "look " + std::to_string(look) + " centre " +
                                          std::to_string(centre) + " from " +
                                          std::to_string(step.from) + " to " +
                                          std::to_string(step.to);
                EXPECT_TRUE(QRegion(0, 0, 20, 200).contains(painted.boundingRect()) ||
                            painted.isEmpty())
                    << where;
                std::vector<int> changed_rows;
                for (int y = 0; y < after.height(); ++y) {
                    bool changed = false;
                    for (int x = 0; x < after.width(); ++x) {
                        if (before.pixel(x, y) == after.pixel(x, y)) continue;
                        changed = true;
                        EXPECT_TRUE(painted.contains(QPoint(x, y)))
                            << where << ": pixel " << x << "," << y << " not repainted";
                    }
                    if (changed) changed_rows.push_back(y);
                }
                for (const QRect& r : painted)
                    for (int y = r.top(); y <= r.bottom(); ++y)
                        EXPECT_TRUE(std::any_of(changed_rows.begin(), changed_rows.end(),
                                                [y](int c) { return std::abs(c - y) <= 4; }))
                            << where << ": row " << y << " repainted, nothing near it changed";
            }
        }
    }
}

// The pictures a meter keeps hold its ticks and top line; a paint copies
// them and draws again only what the peak line covers. That shows what
// painting everything in place (behind a translucent background) shows:
// with the peak line on, beside and between every tick, under the top
// line, muted, in every look.
TEST_F(LevelMeterPaint, KeptPicturesShowWhatPaintingInPlaceShows) {
    const auto render = [](LevelMeter& m, const QColor& window) {
        QPalette palette = m.palette();
        palette.setColor(QPalette::Window, window);
        m.setPalette(palette);
        QImage img(m.size(), QImage::Format_ARGB32_Premultiplied);
        img.fill(kBackdrop);
        m.render(&img);
        return img;
    };
    for (const int height : {100, 157}) {
        // Peaks in decibels: around each tick of a meter 100 high, the top
        // rows and a few between.
        std::vector<double> peaks{0.0, -0.3, -0.7, -1.2, -5.0, -27.0, -45.0, -59.0};
        for (const double db : {-10.0, -20.0, -30.0, -40.0, -50.0})
            for (const double d : {-1.3, -0.65, 0.0, 0.65, 1.3}) peaks.push_back(db + d);
        for (const int look : {0, 1, 2}) {
            for (const bool centre : {true, false}) {
                for (const double peak_db : peaks) {
                    for (const bool muted : {false, true}) {
                        LevelMeter::THEME_MODE = look;
                        LevelMeter::DRAW_CENTER_LINE = centre;
                        LevelMeter meter;
                        meter.resize(38, height);
                        // The held peak ends at peak_db, the level below it.
                        meter.set_value(std::min(1.0, level_of(peak_db) + 0.02));
                        meter.set_value(level_of(peak_db - 9.0));
                        meter.set_muted(muted);
                        const QImage kept = render(meter, kBackdrop);
                        QColor see_through = kBackdrop;
                        see_through.setAlpha(128);
                        const QImage in_place = render(meter, see_through);
                        // The bar with its frame and the ticks' ends, and the
                        // top line's upper row.
                        const QRect bar(2, 4, 17, height - 7);
                        const QRect top(2, 3, 16, 1);
                        const std::string where =
                            "height " + std::to_string(height) + " look " + std::to_string(look) +
                            " centre " + std::to_string(centre) + " peak " +
                            std::to_string(peak_db) + " dB muted " + std::to_string(muted);
                        EXPECT_EQ(kept.copy(bar), in_place.copy(bar)) << where;
                        EXPECT_EQ(kept.copy(top), in_place.copy(top)) << where;
                    }
                }
            }
        }
    }
}

// What a shown meter's window holds after each of its paints of the rows
// that changed is what a whole paint of it shows: the level and the peak
// line moving over the ticks, up to the top line and down to the floor,
// muted and unmuted again, in every look.
TEST_F(LevelMeterPaint, RepaintedRowsShowWhatAWholePaintShows) {
    // Full scale, then falling through every row the peak line can take,
    // with the level moving under it; a loud level again; a muted stretch.
    std::vector<double> levels{1.0};
    for (int i = 0; i < 55; ++i) levels.push_back(i % 7 == 3 ? 0.3 : 0.02 * (i % 4));
    for (const double v : {0.999, 0.9, 0.5, 0.12, 0.04}) levels.push_back(v);
    for (const bool centre : {true, false}) {
        for (const int look : {0, 1, 2}) {
            LevelMeter::THEME_MODE = look;
            LevelMeter::DRAW_CENTER_LINE = centre;
            LevelMeter meter;
            QPalette palette = meter.palette();
            palette.setColor(QPalette::Window, kBackdrop);
            meter.setPalette(palette);
            meter.resize(38, 200);
            meter.show();
            QCoreApplication::processEvents();
            ASSERT_TRUE(meter.windowHandle() && meter.windowHandle()->isExposed());
            for (std::size_t i = 0; i < levels.size(); ++i) {
                meter.set_value(levels[i]);
                if (i == 40) meter.set_muted(true);
                if (i == 44) meter.set_muted(false);
                QCoreApplication::processEvents();
                const QImage shown =
                    meter.screen()->grabWindow(meter.winId()).toImage().convertToFormat(
                        QImage::Format_ARGB32_Premultiplied);
                ASSERT_EQ(shown.size(), meter.size());
                ASSERT_EQ(shown, render_widget(meter))
                    << "look " << look << " centre " << centre << " step " << i;
            }
        }
    }
}

// A meter inside a window, where a strip holds it, draws its new levels at
// its own place in the window and nowhere else; one that its parent cuts
// off shows the same in the part that can be seen.
TEST_F(LevelMeterPaint, MeterInAWindowDrawsAtItsPlaceOnly) {
    const std::vector<double> levels{1.0, 0.4, 0.05, 0.7, 0.0, 0.3, 0.31, 0.9};
    for (const int x : {30, 100}) {
        QWidget parent;
        QPalette palette = parent.palette();
        palette.setColor(QPalette::Window, kBackdrop);
        parent.setPalette(palette);
        parent.resize(120, 260);
        auto* meter = new LevelMeter(&parent);
        meter->setGeometry(x, 20, 38, 200);
        parent.show();
        QCoreApplication::processEvents();
        ASSERT_TRUE(parent.windowHandle() && parent.windowHandle()->isExposed());
        const QRect place = QRect(x, 20, 38, 200) & parent.rect();
        for (const double v : levels) {
            meter->set_value(v);
            QCoreApplication::processEvents();
            const QImage shown =
                parent.screen()->grabWindow(parent.winId()).toImage().convertToFormat(
                    QImage::Format_ARGB32_Premultiplied);
            EXPECT_EQ(shown.copy(place), render_widget(*meter).copy(place.translated(-x, -20)))
                << "meter at " << x << ", level " << v;
        }
        for (const double v : levels) {
            Repaints repaints(*meter);
            meter->set_value(v);
            const QRegion painted = repaints.region();
            EXPECT_TRUE(painted.isEmpty() || QRegion(place).contains(painted.boundingRect()))
                << "meter at " << x << ", level " << v;
        }
    }
}

TEST_F(LevelMeterPaint, PaintsWithoutQtMessages) {
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect_message);
    for (int look : {0, 1, 2}) {
        LevelMeter::THEME_MODE = look;
        LevelMeter meter;
        meter.resize(38, 200);
        meter.set_value(0.3);
        render_widget(meter);
        meter.set_muted(true);
        render_widget(meter);
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_messages.isEmpty()) << g_messages.join(u'\n').toStdString();
}

// Renders every look at a few levels, and muted, into the build tree for a
// person to look at: <build>/tests/meter_looks/look<N>_<state>.png and one
// sheet of them all, enlarged, as all_looks.png.
TEST_F(LevelMeterPaint, WritesLookImagesForReview) {
    const QString folder = QStringLiteral(SONVARA_METER_LOOKS_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));

    struct State {
        const char* name;
        double peak_db;  // the level before, which leaves the held peak
        double db;
        bool muted;
    };
    const State states[] = {
        {"minus60db", -60.0, -60.0, false}, {"minus15db", -9.0, -15.0, false},
        {"minus3db", -1.0, -3.0, false},    {"0db", 0.0, 0.0, false},
        {"muted", -9.0, -15.0, true},
    };
    constexpr int kHeight = 240;
    constexpr int kCell = 46;
    QImage sheet(kCell * static_cast<int>(std::size(states)), 3 * (kHeight + 8),
                 QImage::Format_ARGB32_Premultiplied);
    sheet.fill(kBackdrop);
    QPainter sheet_painter(&sheet);
    for (int look = 0; look < 3; ++look) {
        LevelMeter::THEME_MODE = look;
        for (std::size_t i = 0; i < std::size(states); ++i) {
            const State& s = states[i];
            LevelMeter meter;
            meter.resize(38, kHeight);
            meter.set_value(level_of(s.peak_db));
            meter.set_value(level_of(s.db));
            meter.set_muted(s.muted);
            const QImage img = render_widget(meter);
            const QString path = QDir(folder).filePath(
                QStringLiteral("look%1_%2.png").arg(look).arg(QLatin1String(s.name)));
            EXPECT_TRUE(img.save(path)) << path.toStdString();
            sheet_painter.drawImage(QPoint(static_cast<int>(i) * kCell + 4, look * (kHeight + 8) + 4), img);
        }
    }
    sheet_painter.end();
    const QString sheet_path = QDir(folder).filePath(QStringLiteral("all_looks.png"));
    EXPECT_TRUE(sheet.scaled(sheet.size() * 3, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                    .save(sheet_path));
    EXPECT_EQ(QImage(QDir(folder).filePath(QStringLiteral("look2_minus15db.png"))).size(),
              QSize(38, kHeight));
}

}  // namespace
}  // namespace sonvara
