/*
 * Filters the watched window's own show, hide and window-state events and recomputes the capture
 * pacing on each one. The constructor applies it once, so the backend starts from the window's
 * current state.
 */
#include "capture_pacer.h"

#include "audio_backends.h"

#include <QEvent>
#include <QWidget>

namespace sonvara {

CapturePacer::CapturePacer(QWidget& window) : QObject(&window), window_(window) {
    window_.installEventFilter(this);
    apply();
}

bool CapturePacer::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
        if (watched == &window_) apply();
        break;
    default:
        break;
    }
    return false;
}

void CapturePacer::apply() {
    // A window that is visible but minimised counts as unseen, so it gets Background pacing too.
    const bool seen = window_.isVisible() && !window_.isMinimized();
    portaudio_backend().set_capture_pacing(seen ? CapturePacing::Interactive
                                                : CapturePacing::Background);
}

}  // namespace sonvara
