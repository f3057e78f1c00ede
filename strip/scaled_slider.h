#pragma once

// The volume slider of a channel strip: a QSlider of fixed width that paints
// a scale of 11 tick marks over the slider the current style draws, one per
// tenth of its height, with longer white marks at the bottom, middle and top.

#include <QSlider>

namespace sonvara {

class ScaledSlider : public QSlider {
    Q_OBJECT

public:
    explicit ScaledSlider(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace sonvara
