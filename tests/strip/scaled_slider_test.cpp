/*
 * Checks what ScaledSlider adds to a plain QSlider by rendering both through render_widget at the
 * same orientation, range, value and size, then comparing every pixel. The expected image is the
 * plain slider's render with the tick marks painted in at the rows each case lists, so any
 * difference outside the ticks or any tick of the wrong colour fails. A separate test checks the
 * fixed 36-pixel width and the orientation given to the constructor.
 */
#include "scaled_slider.h"

#include "meter_image.h"

#include <QSlider>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace sonvara {
namespace {

using namespace sonvara::testing;

// Colour of ticks 0, 5 and 10 (the long ones) and of all other ticks (the short ones), as the test
// expects them.
constexpr QColor kLongTick{255, 255, 255};
constexpr QColor kShortTick{120, 120, 120};

// Both sliders go through the same setup, so the only difference between their renders is what
// ScaledSlider paints; the width is fixed at 36 to match HasFixedWidth.
template <typename Slider>
QImage render_slider(Slider& slider, Qt::Orientation orientation, int value, int height) {
    slider.setOrientation(orientation);
    slider.setRange(0, 100);
    slider.setValue(value);
    slider.setFixedSize(36, height);
    return render_widget(slider);
}

TEST(ScaledSlider, HasFixedWidth) {
    const ScaledSlider slider(Qt::Vertical);
    EXPECT_EQ(slider.minimumWidth(), 36);
    EXPECT_EQ(slider.maximumWidth(), 36);
    EXPECT_EQ(slider.orientation(), Qt::Vertical);
}

// The scale depends on the height alone and lies over what the style paints:
// every pixel off the ticks is the plain slider's, every tick pixel is the
// tick's colour, later ticks over earlier ones.
TEST(ScaledSlider, PaintsTicksOverTheBaseSlider) {
    struct Case {
        Qt::Orientation orientation;
        int value;
        int height;
        std::array<int, 11> rows;  // of ticks 0 (bottom) to 10 (top)
    };
    // The horizontal case at height 100 expects the same rows as the vertical one, which is how
    // the test shows the scale depends on height alone; at height 12 every tick collapses onto row
    // 6.
    const Case cases[] = {
        {Qt::Vertical, 100, 200, {194, 175, 156, 137, 118, 100, 81, 62, 43, 24, 6}},
        {Qt::Vertical, 100, 100, {94, 85, 76, 67, 58, 50, 41, 32, 23, 14, 6}},
        {Qt::Vertical, 100, 12, {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6}},
        {Qt::Horizontal, 0, 100, {94, 85, 76, 67, 58, 50, 41, 32, 23, 14, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("height " + std::to_string(c.height) +
                     (c.orientation == Qt::Vertical ? " vertical" : " horizontal"));
        ScaledSlider scaled(c.orientation);
        QSlider plain;
        const QImage img = render_slider(scaled, c.orientation, c.value, c.height);
        const QImage base = render_slider(plain, c.orientation, c.value, c.height);

        QImage expected = base;
        bool covers_base = false;
        for (int i = 0; i <= 10; ++i) {
            const bool major = i % 5 == 0;
            // Long ticks cover x 18 to 25, short ones x 18 to 22; because later ticks overwrite
            // earlier ones, at height 12 row 6 ends as tick 10's white over x 18 to 25.
            for (int x = 18; x <= 18 + (major ? 7 : 4); ++x) {
                // Ensures at least one tick pixel lands where the plain slider drew something
                // other than the backdrop, so the test really checks painting over the style.
                covers_base = covers_base || base.pixel(x, c.rows[i]) != kBackdrop.rgba();
                expected.setPixelColor(x, c.rows[i], major ? kLongTick : kShortTick);
            }
        }
        EXPECT_TRUE(covers_base) << "no tick lies on a pixel the base slider painted";
        int wrong = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < 36; ++x)
                if (img.pixel(x, y) != expected.pixel(x, y) && ++wrong <= 8)
                    ADD_FAILURE() << pixel_is(img, x, y, expected.pixelColor(x, y)).message();
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
}  // namespace sonvara
