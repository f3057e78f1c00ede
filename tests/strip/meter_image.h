#pragma once

// Offscreen renders of widgets and colour checks on their pixels, shared by
// the meter and slider tests.

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace sonvara::testing {

// The main window's background: what a widget that does not fill its own
// area shows around what it paints.
inline constexpr QColor kBackdrop{27, 29, 34};

// The widget at its current size, at a device pixel ratio of 1, painted over
// kBackdrop, with kBackdrop as its window colour as the window's style sheet
// gives it (a widget that fills its own background fills it with that).
inline QImage render_widget(QWidget& w) {
    QPalette palette = w.palette();
    palette.setColor(QPalette::Window, kBackdrop);
    w.setPalette(palette);
    QImage img(w.size(), QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(1.0);
    img.fill(kBackdrop);
    w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

inline std::string colour_text(const QColor& c) {
    return "(" + std::to_string(c.red()) + ", " + std::to_string(c.green()) + ", " +
           std::to_string(c.blue()) + ")";
}

// An opaque colour `top` with its alpha laid over the opaque colour `bottom`.
inline QColor over(const QColor& top, const QColor& bottom) {
    const int a = top.alpha();
    const auto mix = [a](int t, int b) { return (t * a + b * (255 - a) + 127) / 255; };
    return {mix(top.red(), bottom.red()), mix(top.green(), bottom.green()),
            mix(top.blue(), bottom.blue())};
}

// The pixel at (x, y) has the colour `expected`, each channel within
// `tolerance` (blended colours may differ from exact arithmetic by one or
// two steps).
inline ::testing::AssertionResult pixel_is(const QImage& img, int x, int y,
                                           const QColor& expected, int tolerance = 0) {
    const QColor got = img.pixelColor(x, y);
    if (std::abs(got.red() - expected.red()) <= tolerance &&
        std::abs(got.green() - expected.green()) <= tolerance &&
        std::abs(got.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << x << ", " << y << ") is " << colour_text(got) << ", expected "
           << colour_text(expected);
}

}  // namespace sonvara::testing
