#include "scaled_slider.h"

#include <QColor>
#include <QPainter>
#include <QPen>

namespace sonvara {

namespace {

constexpr int kWidth = 36;
constexpr int kGrooveTop = 6;
constexpr int kGrooveMargin = 6;  // from the bottom edge to the 0 % tick
constexpr int kTickCount = 10;    // intervals; one tick more than that
constexpr int kTickX = 18;
constexpr int kLongTick = 7;
constexpr int kShortTick = 4;

const QPen kLongTickPen{QColor(255, 255, 255), 1};
const QPen kShortTickPen{QColor(120, 120, 120), 1};

}  // namespace

ScaledSlider::ScaledSlider(Qt::Orientation orientation, QWidget* parent)
    : QSlider(orientation, parent) {
    setFixedWidth(kWidth);
}

void ScaledSlider::paintEvent(QPaintEvent* event) {
    QSlider::paintEvent(event);

    QPainter p(this);
    const int groove_bottom = height() - kGrooveMargin;
    const int avail = groove_bottom - kGrooveTop;
    // The scale follows the widget's height only, not the style's groove,
    // the orientation, the range or the value.
    for (int i = 0; i <= kTickCount; ++i) {
        const double fraction = static_cast<double>(i) / kTickCount;
        const int y = static_cast<int>(groove_bottom - fraction * avail);
        const bool major = i % 5 == 0;
        p.setPen(major ? kLongTickPen : kShortTickPen);
        p.drawLine(kTickX, y, kTickX + (major ? kLongTick : kShortTick), y);
    }
}

}  // namespace sonvara
