#include "level_meter.h"

#include <QBackingStore>
#include <QColor>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QRectF>
#include <QString>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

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
    // Silence, tick after tick, paints nothing new, and neither does any
    // level under the veil, or a meter nobody sees (the window hidden in the
    // tray): showing it paints it whole.
    if (muted_ || !isVisible() || (value_ == old_value && peak_hold_ == old_peak)) return;
    repaint_changed_rows(old_value, old_peak);
}

void LevelMeter::set_muted(bool m) {
    if (m == muted_) return;
    muted_ = m;
    update(0, 0, kBarColumns, height());
}

namespace {

// The bar and the row function of a meter H pixels high.
struct BarGeometry {
    explicit BarGeometry(int h)
        : bar(2, 4, kBarWidth, h - 8), inner_left(bar.left() + 1), inner_width(bar.width() - 2) {}

    // Row of a decibel value: louder is higher, 0 dB on the bar's top edge,
    // -60 dB on its bottom edge.
    [[nodiscard]] int y(double d) const {
        return static_cast<int>(bar.bottom() - (d - kMinDb) / kRangeDb * bar.height());
    }

    QRectF bar;
    double inner_left;
    double inner_width;
};

// Visits the LED rows of a zone: top row, height, and the decibels at the
// row's vertical centre.
template <typename Visit>
void for_each_led_row(const BarGeometry& g, const Zone& z, Visit&& visit) {
    const int y_top = g.y(z.hi);
    const int y_bot = g.y(z.lo);
    for (int i = y_top; i < y_bot; i += kLedPitch) {
        const int rh = std::min(kLedHeight, y_bot - i);
        const double db_at_pixel =
            kMinDb + (g.bar.bottom() - (i + rh / 2.0)) / g.bar.height() * kRangeDb;
        visit(i, rh, db_at_pixel);
    }
}

// Base, frame, the zones of the look at the level cur_db, and the centre
// line: everything of a paint that lies beneath the peak line.
void paint_bar(QPainter& p, const BarGeometry& g, int theme, double cur_db) {
    p.fillRect(g.bar, kBaseColor);
    p.setPen(kFramePen);
    p.drawRect(g.bar);

    const auto inner = [&g](double top, double height) {
        return QRectF(g.inner_left, top, g.inner_width, height);
    };
    if (theme == 1) {
        for (const Zone& z : kZones) {
            const int y1 = g.y(z.hi);
            const int y2 = g.y(z.lo);
            p.fillRect(inner(std::min(y1, y2), std::abs(y2 - y1)), z.col);
        }
        const int cur_y = g.y(cur_db);
        p.fillRect(inner(cur_y, g.bar.bottom() - cur_y), kPaleLayerColor);
    } else if (theme == 2) {
        for (const Zone& z : kZones)
            for_each_led_row(g, z, [&](int i, int rh, double db_at_pixel) {
                p.fillRect(inner(i, rh), cur_db >= db_at_pixel ? z.on : z.off);
            });
    } else {
        for (const Zone& z : kZones) {
            const int y_top = g.y(z.hi);
            const int y_bot = g.y(z.lo);
            p.fillRect(inner(y_top, std::abs(y_bot - y_top)), z.dark_col);
            if (cur_db > z.lo) {
                const int y_f = g.y(std::min(cur_db, static_cast<double>(z.hi)));
                p.fillRect(inner(y_f, std::abs(y_bot - y_f)), z.bright_col);
            }
        }
    }

    if (LevelMeter::DRAW_CENTER_LINE) {
        p.setPen(kCentrePen);
        const double x = g.bar.left() + 8;
        p.drawLine(QPointF(x, g.bar.top() + 1), QPointF(x, g.bar.bottom() - 1));
    }
}

// The first row from which down the bar at cur_db looks as it does at 0 dB,
// and above which it looks as it does at -60 dB: in every look the lit part
// of the zones is one run of rows that ends at the bar's bottom.
int first_lit_row(const BarGeometry& g, int theme, double cur_db) {
    const int none = static_cast<int>(g.bar.bottom()) + 1;
    if (theme == 1) return g.y(cur_db);
    if (theme == 2) {
        for (auto z = kZones.rbegin(); z != kZones.rend(); ++z) {
            int first = none;
            for_each_led_row(g, *z, [&](int i, int, double db_at_pixel) {
                if (first == none && cur_db >= db_at_pixel) first = i;
            });
            if (first != none) return first;
        }
        return none;
    }
    return cur_db > kMinDb ? g.y(cur_db) : none;
}

void draw_tick(QPainter& p, const BarGeometry& g, int row) {
    p.setPen(kTickPen);
    p.drawLine(QPointF(g.bar.right() - 6, row), QPointF(g.bar.right(), row));
}

void draw_top_line(QPainter& p, const BarGeometry& g) {
    p.setPen(kTopPen);
    const int y0 = g.y(0);
    p.drawLine(QPointF(g.inner_left, y0), QPointF(g.bar.right() - 1, y0));
}

// The pixels a tick at `row` covers: 1 px wide, square caps.
QRect tick_band(const BarGeometry& g, int row) {
    const int left = static_cast<int>(g.bar.right()) - 6;
    return {left, row, 7, 1};
}

// The pixels a horizontal line of the bar's inner columns at `row` covers
// with a pen `width` pixels wide and its square caps.
QRect line_band(const BarGeometry& g, int row, int width) {
    const int left = static_cast<int>(g.inner_left) - width / 2;
    const int right = static_cast<int>(g.bar.right() - 1) + width / 2;
    return {left, row - width / 2, right - left, width};
}

}  // namespace

void LevelMeter::repaint_changed_rows(double old_value, double old_peak) {
    // Between two levels only the rows between their first lit rows differ,
    // and the rows of the old and the new peak line (2 px wide, a row of
    // margin either side).
    const BarGeometry g(height());
    const int theme = THEME_MODE;
    const int from = first_lit_row(g, theme, lin_to_db(old_value));
    const int to = first_lit_row(g, theme, lin_to_db(value_));
    QRegion rows;
    if (from != to) rows += QRect(0, std::min(from, to), kBarColumns, std::abs(to - from));
    // A peak line that falls by less than a row is drawn where it was.
    const int old_row = g.y(lin_to_db(old_peak));
    const int new_row = g.y(lin_to_db(peak_hold_));
    if (old_row != new_row)
        for (const int row : {old_row, new_row}) rows += QRect(0, row - 2, kBarColumns, 4);
    rows &= rect();
    if (rows.isEmpty()) return;
    if (!paint_in_window(rows, to)) update(rows);
}

bool LevelMeter::paint_in_window(const QRegion& rows, int lit_from) {
    // What a new level changes is copied from the kept pictures, which hold
    // every pixel of those rows at a ratio of 1 and this meter's look.
    if (!layers_fit(1.0, palette().window()) || !layers_marked_) return false;
    QWidget* const top = window();
    QWindow* const handle = top->windowHandle();
    QBackingStore* const store = top->backingStore();
    if (!store || !handle || !handle->isExposed() || handle->devicePixelRatio() != 1.0)
        return false;
    // Where the meter lies in its window; one that an ancestor cuts off is
    // left to Qt, which clips it.
    QPoint at(0, 0);
    for (const QWidget* w = this; !w->isWindow(); w = w->parentWidget()) {
        at += w->pos();
        if (!w->parentWidget()->rect().contains(QRect(at, size()))) return false;
    }
    const QRegion area = rows.translated(at);
    store->beginPaint(area);
    QPaintDevice* const device = store->paintDevice();
    auto* const image =
        device && device->devType() == QInternal::Image ? static_cast<QImage*>(device) : nullptr;
    if (!image || !image->rect().contains(area.boundingRect())) {
        store->endPaint();
        return false;
    }
    const BarGeometry g(height());
    const QRect peak_band = line_band(g, g.y(lin_to_db(peak_hold_)), 2);
    const bool copyable = image->devicePixelRatio() == 1.0 &&
                          (image->format() == QImage::Format_RGB32 ||
                           image->format() == QImage::Format_ARGB32_Premultiplied);
    if (copyable) {
        // The bytes of the pictures, as a paint would copy them, and the peak
        // line filled over them.
        const QRgb peak = (THEME_MODE == 1 ? kNeonPeakPen : kPeakPen).color().rgb();
        for (const QRect& span : rows) {
            const int left = std::max(span.left(), peak_band.left());
            const int right = std::min(span.right(), peak_band.right());
            for (int y = span.top(); y <= span.bottom(); ++y) {
                auto* const to = reinterpret_cast<QRgb*>(image->scanLine(at.y() + y)) + at.x();
                const auto* const from = reinterpret_cast<const QRgb*>(
                    (y >= lit_from ? lit_ : unlit_).constScanLine(y));
                std::memcpy(to + span.left(), from + span.left(),
                            static_cast<std::size_t>(span.width()) * sizeof(QRgb));
                if (y >= peak_band.top() && y <= peak_band.bottom())
                    std::fill(to + left, to + right + 1, peak);
            }
        }
        // What of the ticks and the top line the peak line covered is drawn
        // again over it, as a paint does; a painter only for those few rows.
        const bool covers_top = peak_band.intersects(line_band(g, g.y(0), 2));
        const bool covers_tick =
            std::any_of(kScale.begin(), kScale.end(), [&](const ScaleMark& mark) {
                return peak_band.intersects(tick_band(g, g.y(mark.db)));
            });
        if (covers_top || covers_tick) {
            QPainter p(image);
            p.setRenderHint(QPainter::Antialiasing, false);
            p.translate(at);
            p.setClipRegion(rows & peak_band);
            paint_scale(p, rows, true, peak_band);
            if (covers_top) draw_top_line(p, g);
        }
    } else {
        QPainter p(image);
        p.setRenderHint(QPainter::Antialiasing, false);
        p.translate(at);
        p.setClipRegion(rows);
        paint_region(p, rows, true);
    }
    store->endPaint();
    store->flush(area, handle);
    return true;
}

bool LevelMeter::layers_fit(qreal dpr, const QBrush& window) const {
    return !unlit_.isNull() && layers_size_ == size() && layers_dpr_ == dpr &&
           layers_theme_ == THEME_MODE && layers_centre_ == DRAW_CENTER_LINE &&
           layers_window_ == window;
}

bool LevelMeter::refresh_layers(QPainter& p, const QBrush& window) {
    // Only an opaque background makes a copy of the layer the same pixels
    // as painting it in place.
    if (!window.isOpaque()) return false;
    const qreal dpr = p.device()->devicePixelRatio();
    const int theme = THEME_MODE;
    if (layers_fit(dpr, window)) return true;
    const BarGeometry g(height());
    // Only at a ratio of 1 is it certain which pixels of the ticks the peak
    // line covers: the band of whole pixels its edges bound.
    layers_marked_ = dpr == 1.0;
    for (auto [image, db] : {std::pair{&unlit_, kMinDb}, std::pair{&lit_, 0.0}}) {
        *image = QImage(size() * dpr, QImage::Format_RGB32);
        image->setDevicePixelRatio(dpr);
        QPainter ip(image);
        ip.setRenderHint(QPainter::Antialiasing, false);
        ip.fillRect(rect(), window);
        paint_bar(ip, g, theme, db);
        if (!layers_marked_) continue;
        for (const ScaleMark& mark : kScale) draw_tick(ip, g, g.y(mark.db));
        draw_top_line(ip, g);
    }
    layers_size_ = size();
    layers_dpr_ = dpr;
    layers_theme_ = theme;
    layers_centre_ = DRAW_CENTER_LINE;
    layers_window_ = window;
    return true;
}

void LevelMeter::paint_scale(QPainter& p, const QRegion& region, bool marked,
                             const QRect& peak_band) const {
    const BarGeometry g(height());
    // Laying out the labels is the dearest part of a paint; most paints are
    // of a new level and do not reach them.
    const bool labels = region.boundingRect().right() >= kBarColumns;
    if (labels) p.setFont(label_font_);
    for (const ScaleMark& mark : kScale) {
        const int ty = g.y(mark.db);
        if (!marked) {
            draw_tick(p, g, ty);
        } else if (peak_band.intersects(tick_band(g, ty))) {
            // The pictures hold the tick; the peak line has covered part of
            // it, and only that part is drawn again, over the line.
            p.save();
            p.setClipRect(peak_band, Qt::IntersectClip);
            draw_tick(p, g, ty);
            p.restore();
        }
        if (!labels) continue;
        p.setPen(kLabelPen);
        p.drawText(QRectF(g.bar.right() + 2, ty - 8, 20, 16), Qt::AlignLeft | Qt::AlignVCenter,
                   mark.text);
    }
}

void LevelMeter::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    paint_region(p, event->region(), refresh_layers(p, palette().window()));
}

void LevelMeter::paint_region(QPainter& p, const QRegion& region, bool layered) {
    const BarGeometry g(height());
    const QRectF& bar = g.bar;
    const int theme = THEME_MODE;
    const double cur_db = lin_to_db(muted_ ? 0.0 : value_);

    // The bar at -60 dB and at 0 dB is kept as two pictures: a paint copies
    // the rows above the level from the one and those below from the other.
    if (layered) {
        const int lit_from = first_lit_row(g, theme, cur_db);
        for (const QRect& area : region) {
            const int split = std::clamp(lit_from, area.top(), area.bottom() + 1);
            const QRect above(area.left(), area.top(), area.width(), split - area.top());
            const QRect below(area.left(), split, area.width(), area.bottom() + 1 - split);
            if (!above.isEmpty()) p.drawImage(above, unlit_, image_rect(above));
            if (!below.isEmpty()) p.drawImage(below, lit_, image_rect(below));
        }
    } else {
        p.fillRect(region.boundingRect(), palette().window());
        paint_bar(p, g, theme, cur_db);
    }

    const int pk_y = g.y(lin_to_db(muted_ ? 0.0 : peak_hold_));
    const QRect peak_band = line_band(g, pk_y, 2);
    const bool peak_shown = region.intersects(peak_band);
    const bool marked = layered && layers_marked_;
    const QPen& peak_pen = theme == 1 ? kNeonPeakPen : kPeakPen;
    if (peak_shown && marked) {
        // The line's pixels are exactly its band: filled, not stroked.
        p.fillRect(peak_band, peak_pen.color());
    } else if (peak_shown) {
        p.setPen(peak_pen);
        p.drawLine(QPointF(g.inner_left, pk_y), QPointF(bar.right() - 1, pk_y));
    }

    paint_scale(p, region, marked, peak_shown ? peak_band : QRect());

    if (muted_) p.fillRect(bar, kVeilColor);

    // Over the veil, and over a peak line at the top of the scale.
    if (!marked || muted_ || (peak_shown && peak_band.intersects(line_band(g, g.y(0), 2))))
        draw_top_line(p, g);
}

QRectF LevelMeter::image_rect(const QRect& r) const {
    const qreal dpr = unlit_.devicePixelRatio();
    return QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr);
}

}  // namespace sonvara
