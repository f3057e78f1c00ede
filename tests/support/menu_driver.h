#pragma once

// Drives a strip's modal "..." menu from a zero-delay timer that runs inside
// the menu's own loop, as a user with the keyboard would.

#include "channel_strip.h"
#include "qstring_literals.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPoint>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

namespace sonvara::testing {

struct MenuRun {
    bool shown = false;
    QStringList lines;  // entry texts, "-" for a separator
    QPoint pos;
};

// Presses the strip's "..." button; once the menu shows, chooses the entry
// with the text `choice`, or closes the menu with Escape when there is none.
inline MenuRun run_menu(ChannelStrip& strip, const QString& choice = {}) {
    MenuRun run;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu) return;
        run.shown = true;
        run.pos = menu->pos();
        QAction* chosen = nullptr;
        for (QAction* a : menu->actions()) {
            run.lines << (a->isSeparator() ? u"-"_q : a->text());
            if (!a->isSeparator() && a->text() == choice) chosen = a;
        }
        if (chosen) menu->setActiveAction(chosen);
        QKeyEvent key(QEvent::KeyPress, chosen ? Qt::Key_Return : Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(menu, &key);
    });
    strip.btn_menu->click();
    return run;
}

}  // namespace sonvara::testing
