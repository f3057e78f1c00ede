#pragma once

// The vertical level meter of a channel strip: a linear level shown on a
// decibel scale from -60 dB (bottom) to 0 dB (top), with a peak line that
// jumps up at once and falls by a fixed step per update, a labelled scale,
// an optional black centre line, a dark veil while muted and a black line
// across the top. The zones of the bar are painted in one of three looks,
// chosen for all meters at once.

#include <QBrush>
#include <QFont>
#include <QImage>
#include <QWidget>

class QPainter;

namespace sonvara {

class LevelMeter : public QWidget {
    Q_OBJECT

public:
    explicit LevelMeter(QWidget* parent = nullptr);

    // Look of the zones of every meter: 0 "Studio (Klassisch)", 1 "Neon
    // (Intensiv)", 2 "Neon (LED/Blase)"; any other value paints as 0. Read
    // afresh on every paint, written by the window's menus.
    static inline int THEME_MODE = 2;
    // Whether every meter draws its black centre line.
    static inline bool DRAW_CENTER_LINE = true;

    // Decibels of a linear level, limited to -60.0 .. 0.0; levels at or
    // below 1e-09 (zero and negative ones too) give -60.0.
    [[nodiscard]] static double lin_to_db(double v);

    // Stores the level (clamped to 0.0 .. 1.0), raises the held peak to it
    // or lets the held peak fall by one step, and schedules a repaint.
    void set_value(double v);
    // Veils the meter and shows silence while m holds; the level and the
    // held peak keep following set_value.
    void set_muted(bool m);

    [[nodiscard]] double value() const { return value_; }
    [[nodiscard]] double peak_hold() const { return peak_hold_; }
    [[nodiscard]] double hold_decay() const { return hold_decay_; }
    [[nodiscard]] bool muted() const { return muted_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Brings the two pictures of the bar up to date with the size, the look,
    // the centre line and the background; false when they cannot stand in
    // for painting in place.
    bool refresh_layers(QPainter& p, const QBrush& window);
    // Draws what of the scale's ticks and labels lies in `region`; where the
    // copied pictures hold the ticks already (`marked`), only the parts of
    // them that the peak line in `peak_band` has covered.
    void paint_scale(QPainter& p, const QRegion& region, bool marked,
                     const QRect& peak_band) const;
    // Repaints the rows that differ between the level and peak given and
    // the current ones.
    void repaint_changed_rows(double old_value, double old_peak);
    // Paints those rows straight into the window's backing store and sends
    // them to the screen, without a paint event; false where the kept
    // pictures cannot stand for them or the window cannot take them, and
    // the rows are then left to an ordinary repaint.
    bool paint_in_window(const QRegion& rows, int lit_from);
    // Paints what of the meter lies in `region`; `layered`: from the kept
    // pictures, which fit.
    void paint_region(QPainter& p, const QRegion& region, bool layered);
    // Whether the kept pictures were made for this size, look, centre line
    // and background at the ratio `dpr`.
    [[nodiscard]] bool layers_fit(qreal dpr, const QBrush& window) const;
    [[nodiscard]] QRectF image_rect(const QRect& r) const;

    double value_ = 0.0;
    double peak_hold_ = 0.0;
    const double hold_decay_ = 0.02;
    bool muted_ = false;
    // The scale's label font; kept here so that no paint builds a font.
    const QFont label_font_;
    // The whole widget with the bar at -60 dB and at 0 dB, and what they
    // were painted for. At a device pixel ratio of 1 they also hold the
    // scale's ticks and the top line, which no new level changes.
    QImage unlit_;
    QImage lit_;
    bool layers_marked_ = false;
    QSize layers_size_;
    qreal layers_dpr_ = 0.0;
    int layers_theme_ = -1;
    bool layers_centre_ = false;
    QBrush layers_window_;
};

}  // namespace sonvara
