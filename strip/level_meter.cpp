#include "level_meter.h"

#include <QColor>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QRectF>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace sonvara {

namespace {

constexpr double kMinDb = -60.0;
constexpr double kRangeDb = 60.0;
constexpr double kSilence = 1e-09;

constexpr int kWidth = 38;
constexpr double kBarWidth = 16.0;
// Columns left of the scale labels: the bar with its frame, ticks, peak and
// top lines. A new level repaints only these; the labels stay as painted.
constexpr int kBarColumns = 20;
constexpr int kLedPitch = 4;
constexpr int kLedHeight = 3;

constexpr QColor kBaseColor{22, 24, 29};
constexpr QColor kPaleLayerColor{180, 255, 180, 150};
constexpr QColor kVeilColor{0, 0, 0, 200};

const QPen kFramePen{QColor(58, 63, 70), 1};
const QPen kCentrePen{QColor(0, 0, 0), 3};
const QPen kPeakPen{QColor(255, 255, 255), 2};
const QPen kNeonPeakPen{QColor(190, 255, 190), 2};
const QPen kTickPen{QColor(180, 180, 180, 100), 1};
const QPen kLabelPen{QColor(180, 180, 180), 1};
const QPen kTopPen{QColor(0, 0, 0), 2};

// One zone of the bar, bottom of the scale first, with its colours in each
// look.
struct Zone {
    int lo;
    int hi;
    QColor col;         // look 1
    QColor on;          // look 2, lit
    QColor off;         // look 2, unlit
    QColor bright_col;  // look 0, below the level
    QColor dark_col;    // look 0, above the level
};

constexpr std::array<Zone, 4> kZones{{
    {-60, -20, {0, 160, 0}, {0, 255, 0}, {0, 50, 0}, {0, 200, 0}, {0, 60, 0}},
    {-20, -9, {217, 180, 0}, {255, 255, 0}, {50, 50, 0}, {230, 200, 0}, {80, 70, 0}},
    {-9, -3, {219, 112, 19}, {255, 120, 0}, {50, 25, 0}, {240, 130, 20}, {90, 40, 10}},
    {-3, 0, {200, 40, 40}, {255, 0, 0}, {50, 0, 0}, {220, 50, 50}, {80, 20, 20}},
}};

struct ScaleMark {
    int db;
    QString text;
};

const std::array<ScaleMark, 7> kScale{{
    {0, QStringLiteral("0")},
    {-10, QStringLiteral("-10")},
    {-20, QStringLiteral("-20")},
    {-30, QStringLiteral("-30")},
    {-40, QStringLiteral("-40")},
    {-50, QStringLiteral("-50")},
    {-60, QStringLiteral("-60")},
}};

QFont make_label_font() {
    QFont font(QStringLiteral("Segoe UI"), 7);
    // Where Segoe UI is missing (any system but Windows) the font matcher
    // falls back to the system's sans-serif family.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace

LevelMeter::LevelMeter(QWidget* parent) : QWidget(parent), label_font_(make_label_font()) {
    setFixedWidth(kWidth);
    // The meter fills its own background, so a new level does not make Qt
    // paint the window and the strip beneath it (through the style sheet)
    // first, thirty times a second.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

double LevelMeter::lin_to_db(double v) {
    if (v <= kSilence) return kMinDb;
    return std::max(kMinDb, std::min(0.0, 20.0 * std::log10(v)));
}

void LevelMeter::set_value(double v) {
    v = std::max(0.0, std::min(1.0, v));
    const double old_value = value_;
    const double old_peak = peak_hold_;
    value_ = v;
    if (v > peak_hold_)
        peak_hold_ = v;
    else
        peak_hold_ = std::max(0.0, peak_hold_ - hold_decay_);
    // Silence, tick after tick, paints nothing new.
    if (value_ != old_value || peak_hold_ != old_peak) update(0, 0, kBarColumns, height());
}

void LevelMeter::set_muted(bool m) {
    if (m == muted_) return;
    muted_ = m;
    update(0, 0, kBarColumns, height());
}

void LevelMeter::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(event->rect(), palette().window());

    const QRect r = rect().adjusted(2, 4, -2, -4);
    const QRectF bar(r.left(), r.top(), kBarWidth, r.height());
    const double inner_left = bar.left() + 1;
    const double inner_width = bar.width() - 2;

    // Row of a decibel value: louder is higher, 0 dB on the bar's top edge,
    // -60 dB on its bottom edge.
    const auto y = [&bar](double d) {
        return static_cast<int>(bar.bottom() - (d - kMinDb) / kRangeDb * bar.height());
    };

    p.fillRect(bar, kBaseColor);
    p.setPen(kFramePen);
    p.drawRect(bar);

    const double cur_db = lin_to_db(muted_ ? 0.0 : value_);

    const auto seg = [&](int lo, int hi, const QColor& col) {
        const int y1 = y(hi);
        const int y2 = y(lo);
        p.fillRect(QRectF(inner_left, std::min(y1, y2), inner_width, std::abs(y2 - y1)), col);
    };

    const auto draw_led_zone = [&](int lo, int hi, const QColor& on, const QColor& off) {
        const int y_top = y(hi);
        const int y_bot = y(lo);
        for (int i = y_top; i < y_bot; i += kLedPitch) {
            const int rh = std::min(kLedHeight, y_bot - i);
            const double db_at_pixel =
                kMinDb + (bar.bottom() - (i + rh / 2.0)) / bar.height() * kRangeDb;
            p.fillRect(QRectF(inner_left, i, inner_width, rh), cur_db >= db_at_pixel ? on : off);
        }
    };

    const auto draw_studio_zone = [&](int lo, int hi, const QColor& bright_col,
                                      const QColor& dark_col) {
        const int y_top = y(hi);
        const int y_bot = y(lo);
        p.fillRect(QRectF(inner_left, y_top, inner_width, std::abs(y_bot - y_top)), dark_col);
        if (cur_db > lo) {
            const int y_f = y(std::min(cur_db, static_cast<double>(hi)));
            p.fillRect(QRectF(inner_left, y_f, inner_width, std::abs(y_bot - y_f)), bright_col);
        }
    };

    const int theme = THEME_MODE;
    if (theme == 1) {
        for (const Zone& z : kZones) seg(z.lo, z.hi, z.col);
        const int cur_y = y(cur_db);
        p.fillRect(QRectF(inner_left, cur_y, inner_width, bar.bottom() - cur_y), kPaleLayerColor);
    } else if (theme == 2) {
        for (const Zone& z : kZones) draw_led_zone(z.lo, z.hi, z.on, z.off);
    } else {
        for (const Zone& z : kZones) draw_studio_zone(z.lo, z.hi, z.bright_col, z.dark_col);
    }

    if (DRAW_CENTER_LINE) {
        p.setPen(kCentrePen);
        const double x = bar.left() + 8;
        p.drawLine(QPointF(x, bar.top() + 1), QPointF(x, bar.bottom() - 1));
    }

    const int pk_y = y(lin_to_db(muted_ ? 0.0 : peak_hold_));
    p.setPen(theme == 1 ? kNeonPeakPen : kPeakPen);
    p.drawLine(QPointF(inner_left, pk_y), QPointF(bar.right() - 1, pk_y));

    // Laying out the labels is the dearest part of a paint; most paints are
    // of a new level and do not reach them.
    const bool labels = event->rect().right() >= kBarColumns;
    p.setFont(label_font_);
    for (const ScaleMark& mark : kScale) {
        const int ty = y(mark.db);
        p.setPen(kTickPen);
        p.drawLine(QPointF(bar.right() - 6, ty), QPointF(bar.right(), ty));
        if (!labels) continue;
        p.setPen(kLabelPen);
        p.drawText(QRectF(bar.right() + 2, ty - 8, 20, 16), Qt::AlignLeft | Qt::AlignVCenter,
                   mark.text);
    }

    if (muted_) p.fillRect(bar, kVeilColor);

    p.setPen(kTopPen);
    const int y0 = y(0);
    p.drawLine(QPointF(inner_left, y0), QPointF(bar.right() - 1, y0));
}

}  // namespace sonvara
