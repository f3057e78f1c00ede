#pragma once

// Tells the capture backend whether anybody sees the meters: while the
// window is hidden in the tray or minimised, captured blocks may reach the
// samplers in bursts, so the program and the sound server wake less often.
// The samplers, their watchdog and every strip's tick go on as before.

#include <QObject>

class QWidget;

namespace sonvara {

class CapturePacer : public QObject {
    Q_OBJECT

public:
    // Watches `window` (not owned) from now on.
    explicit CapturePacer(QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void apply();

    QWidget& window_;
};

}  // namespace sonvara
