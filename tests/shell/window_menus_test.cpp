// The window's menus and their display settings, the style sheet, the About
// box, the tray icon, closing to the tray and quitting.

#include "window_fixture.h"

#include "scaled_slider.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include <map>

namespace sonvara::testing {
namespace {

// The entries of a menu: text, "-" for a separator, ">" before a submenu;
// "*" after a checked entry.
QStringList entries(const QMenu* menu) {
    // Lists actions in menu order, one string each. A submenu's own action shows as ">" plus its
    // text, and its entries are not expanded, so a test reads them through find(...)->menu(). A
    // checked action gets "*" appended, so a checked submenu action would read ">Name*".
    QStringList out;
    for (const QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            out << u"-"_q;
            continue;
        }
        QString e = (a->menu() ? u">"_q : QString()) + a->text();
        if (a->isChecked()) e += u"*"_q;
        out << e;
    }
    return out;
}

// Depth-first search over the actions in order. An action is compared by its text before its
// submenu is searched, so asking for a submenu's title returns that submenu's action. With
// duplicate texts, the first in that order wins; nullptr when nothing matches.
QAction* find(const QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) return a;
        if (a->menu())
            if (QAction* inner = find(a->menu(), text)) return inner;
    }
    return nullptr;
}

// Counts paint events of the watched widgets.
class PaintCounter : public QObject {
public:
    // Watching a widget again sets its count back to zero. of() uses at(), so asking about a
    // widget never watched throws std::out_of_range.
    void watch(QWidget* w) {
        w->installEventFilter(this);
        counts_[w] = 0;
    }
    [[nodiscard]] int of(QWidget* w) const { return counts_.at(w); }
    void reset() {
        for (auto& [w, n] : counts_) n = 0;
    }

protected:
    // Only widgets passed to watch() carry this filter, so the object is one of them. Returning
    // false lets every paint go on to the widget, and the counter only observes it.
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++counts_[static_cast<QWidget*>(o)];
        return false;
    }

private:
    std::map<QWidget*, int> counts_;
};

class WindowMenus : public WindowTest {
protected:
    // Matches the top-level menu bar entries by their text; nullptr when none has it.
    QMenu* menu(const QString& title) {
        for (QAction* a : window.menubar->actions())
            if (a->text() == title) return a->menu();
        return nullptr;
    }
    // Searches each top-level menu in menu bar order and returns the first match.
    QAction* entry(const QString& text) {
        for (QAction* a : window.menubar->actions())
            if (QAction* found = find(a->menu(), text)) return found;
        return nullptr;
    }

    // The window shown with every strip's tick stopped, so that only the
    // menus make the meters paint.
    void show_still() {
        // The timers are stopped before showing, so after the reset below a paint can come only
        // from a menu action. The processEvents lets the first paints of show() happen before the
        // counts are zeroed.
        for (ChannelStrip* s : strips(window)) {
            s->timer->stop();
            paints.watch(s->meter);
        }
        window.show();
        QCoreApplication::processEvents();
        paints.reset();
    }
    // processEvents delivers the repaints the menu action queued. Each meter must have at least
    // one, and the counts are zeroed for the next step.
    void expect_every_meter_repainted() {
        QCoreApplication::processEvents();
        for (ChannelStrip* s : strips(window)) EXPECT_GE(paints.of(s->meter), 1);
        paints.reset();
    }

    MixerWindow window;
    PaintCounter paints;
};

TEST_F(WindowMenus, StartWithTheDefaultsCheckedAndNoShortcut) {
    QStringList bar;
    for (const QAction* a : window.menubar->actions()) bar << a->text();
    EXPECT_EQ(bar, (QStringList{u"Design"_q, u"?"_q}));
    // The checked defaults are those of reset_display_settings: mode 2 is "Neon (LED/Blase)", the
    // centre line is on, and "#ff0000" is "Neon Rot".
    EXPECT_EQ(entries(menu(u"Design"_q)), (QStringList{u">Pegel Anzeige"_q, u">Regler Farbe"_q}));
    EXPECT_EQ(entries(find(menu(u"Design"_q), u"Pegel Anzeige"_q)->menu()),
              (QStringList{u"Neon (Intensiv)"_q, u"Neon (LED/Blase)*"_q, u"Studio (Klassisch)"_q, u"-"_q,
                           u"Schwarzer Mittelstrich*"_q}));
    EXPECT_EQ(entries(find(menu(u"Design"_q), u"Regler Farbe"_q)->menu()),
              (QStringList{u"Original (Dunkelrot)"_q, u"Neon Rot*"_q, u"Orange (Hell)"_q}));
    EXPECT_EQ(entries(menu(u"?"_q)), QStringList{u"Über..."_q});
    for (const QString& text : {u"Neon (Intensiv)"_q, u"Schwarzer Mittelstrich"_q, u"Orange (Hell)"_q, u"Über..."_q})
        EXPECT_TRUE(entry(text)->shortcut().isEmpty()) << text.toStdString();

    EXPECT_EQ(LevelMeter::THEME_MODE, 2);
    EXPECT_TRUE(LevelMeter::DRAW_CENTER_LINE);
    EXPECT_EQ(MixerWindow::SLIDER_COLOR, u"#ff0000"_q);
}

TEST_F(WindowMenus, LookEntriesSetTheLookOfEveryMeterAtOnce) {
    show_still();
    struct Step {
        QString entry;
        int mode;
    };
    // The last one chooses the checked entry again: it stays checked and
    // sets its look again.
    for (const Step& step : {Step{u"Studio (Klassisch)"_q, 0}, Step{u"Neon (Intensiv)"_q, 1},
                             Step{u"Neon (LED/Blase)"_q, 2}, Step{u"Studio (Klassisch)"_q, 0},
                             Step{u"Studio (Klassisch)"_q, 0}}) {
        // -1 is no look's mode, so the check below passes only if the trigger itself wrote the
        // mode, even on the steps that repeat the current entry.
        LevelMeter::THEME_MODE = -1;
        entry(step.entry)->trigger();
        EXPECT_EQ(LevelMeter::THEME_MODE, step.mode) << step.entry.toStdString();
        EXPECT_TRUE(entry(step.entry)->isChecked());
        expect_every_meter_repainted();
    }
    // Only the last entry chosen stays checked, as in an exclusive group, while the centre line
    // entry is independent of the looks.
    EXPECT_FALSE(entry(u"Neon (LED/Blase)"_q)->isChecked());
    EXPECT_FALSE(entry(u"Neon (Intensiv)"_q)->isChecked());
    EXPECT_TRUE(entry(u"Schwarzer Mittelstrich"_q)->isChecked());
}

TEST_F(WindowMenus, CentreLineEntryFollowsItsCheckedStateAndLeavesTheLooksAlone) {
    show_still();
    QAction* line = entry(u"Schwarzer Mittelstrich"_q);
    // The first trigger unchecks the checked entry and turns the line off; the second turns it
    // back on. Mode 2 stays throughout.
    line->trigger();
    EXPECT_FALSE(LevelMeter::DRAW_CENTER_LINE);
    expect_every_meter_repainted();
    EXPECT_TRUE(entry(u"Neon (LED/Blase)"_q)->isChecked());
    EXPECT_EQ(LevelMeter::THEME_MODE, 2);
    line->trigger();
    EXPECT_TRUE(LevelMeter::DRAW_CENTER_LINE);
    expect_every_meter_repainted();
}

// Pixels of exactly `colour` in a rendering of the widget.
int pixels_of(QWidget* w, QRgb colour) {
    // RGB32 may leave the alpha byte unset, so each pixel is ORed with 0xff000000 before the exact
    // comparison. For example, 0x00ff9900 counts as 0xffff9900.
    const QImage image = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) | 0xff000000) == colour;
    return n;
}

TEST_F(WindowMenus, ColourEntriesRestyleEverySliderAndStripsAddedLater) {
    window.show();
    QCoreApplication::processEvents();
    ChannelStrip* desktop = strips(window)[0];
    // 0xffff0000 is the default "#ff0000" that the fixture sets.
    EXPECT_GT(pixels_of(desktop->slider, 0xffff0000), 0);

    entry(u"Orange (Hell)"_q)->trigger();
    EXPECT_EQ(MixerWindow::SLIDER_COLOR, u"#ff9900"_q);
    EXPECT_FALSE(entry(u"Neon Rot"_q)->isChecked());
    window.add_new_channel(u"output"_q);
    QCoreApplication::processEvents();
    // The strip added after the change is read as strips(window)[2]. It must show the new colour
    // and none of the old, just like a strip that was already there.
    for (ChannelStrip* s : {desktop, strips(window)[2]}) {
        EXPECT_GT(pixels_of(s->slider, 0xffff9900), 0) << s->lbl_title->text().toStdString();
        EXPECT_EQ(pixels_of(s->slider, 0xffff0000), 0) << s->lbl_title->text().toStdString();
    }

    entry(u"Original (Dunkelrot)"_q)->trigger();
    EXPECT_EQ(MixerWindow::SLIDER_COLOR, u"#aa1111"_q);
    EXPECT_GT(pixels_of(desktop->slider, 0xffaa1111), 0);
}

TEST_F(WindowMenus, StyleSheetHoldsTheTwelveRulesInOrder) {
    const QStringList expected = {
        u"QWidget { background:#1b1d22; font-family: 'Segoe UI', sans-serif; color: #ddd; }"_q,
        u"QMenuBar { background-color: #2a2e37; }"_q,
        u"QMenu { background-color: #2a2e37; border: 1px solid #444; }"_q,
        u"QComboBox { background:#2a2e37; border:1px solid #3a404a; border-radius:4px; padding:2px; min-height:22px; }"_q,
        u"QSlider::groove:vertical { background: #2b2f36; width: 4px; border-radius: 2px; margin: 0 16px 0 6px; }"_q,
        u"QSlider::handle:vertical { background: #cccccc; border: 1px solid #555; height: 10px; margin: 0 -5px; border-radius: 2px; }"_q,
        u"QSlider::add-page:vertical { background: #ff9900; width:4px; border-radius:2px; margin:0 16px 0 6px; }"_q,
        u"QSlider::sub-page:vertical { background: #2b2f36; width:4px; border-radius:2px; margin:0 16px 0 6px; }"_q,
        u"QPushButton { background: #262b33; border: 1px solid #3e444e; border-radius: 4px; color: #ddd; font-weight: bold; font-size: 14pt; }"_q,
        u"QPushButton:hover { background: #353b45; }"_q,
        u"QPushButton:checked { background: #d93f3f; }"_q,
        u"QPushButton#muteBtn { font-size: 9pt; font-weight: normal; }"_q,
    };
    // The colour given to set_slider_col appears only in the add-page rule, and the other eleven
    // rules are fixed. The sheet is compared line by line.
    window.set_slider_col(u"#ff9900"_q);
    EXPECT_EQ(window.styleSheet().split(u'\n'), expected);
}

TEST_F(WindowMenus, AboutShowsTheVersionAndTheTechnology) {
    QString title, text;
    // The About box is modal, so trigger() blocks in its own event loop. This zero-delay timer
    // fires inside that loop, reads the box and accepts it so that trigger() returns. If no
    // message box is active, title and text stay empty and the checks fail.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        title = box->windowTitle();
        text = box->text();
        box->accept();
    });
    entry(u"Über..."_q)->trigger();
    EXPECT_EQ(title, u"Über"_q);
    EXPECT_TRUE(text.startsWith(u"<b>Sonvara v1.0.1</b><br>"_q)) << text.toStdString();
    // Eight parts: an empty part 3 means two "<br>" in a row, a blank line before "Technik:".
    // Parts 5 to 7 are "- " items, the last being "- Qt6".
    const QStringList lines = text.split(u"<br>"_q);
    ASSERT_EQ(lines.size(), 8) << text.toStdString();
    EXPECT_TRUE(lines[3].isEmpty());
    EXPECT_EQ(lines[4], u"Technik:"_q);
    for (int i : {5, 6, 7}) EXPECT_TRUE(lines[i].startsWith(u"- "_q));
    EXPECT_EQ(lines[7], u"- Qt6"_q);
}

TEST_F(WindowMenus, TrayIconHasItsMenuAndOnlyASingleClickShowsTheWindow) {
    // The lines below dereference tray, hence ASSERT. tray_menu has no Qt parent, and the window
    // hands it out through get().
    ASSERT_TRUE(window.tray);
    EXPECT_TRUE(window.tray->isVisible());
    EXPECT_EQ(window.tray->contextMenu(), window.tray_menu.get());
    EXPECT_EQ(entries(window.tray_menu.get()), (QStringList{u"Anzeigen"_q, u"Beenden"_q}));
    EXPECT_EQ(window.tray_menu->parent(), nullptr);

    // Only Trigger, a single click, shows the window. Emitting the signal at the end checks its
    // connection to tray_activated, not just the slot. Action 0, "Anzeigen", shows the window as
    // well.
    for (auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick,
                        QSystemTrayIcon::Context, QSystemTrayIcon::Unknown}) {
        window.tray_activated(reason);
        EXPECT_FALSE(window.isVisible()) << reason;
    }
    emit window.tray->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window.isVisible());
    window.hide();
    window.tray_menu->actions()[0]->trigger();
    EXPECT_TRUE(window.isVisible());
}

TEST_F(WindowMenus, ShowWindowRestoresAMinimisedWindow) {
    window.showMinimized();
    window.show_window();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
}

TEST_F(WindowMenus, ClosingSavesTheGeometryAndHidesWhileCaptureGoesOn) {
    window.show();
    window.move(120, 80);
    window.resize(480, 400);
    // close() returns false because the close event is ignored. The window hides to the tray, and
    // the settings file holds exactly the four geometry keys.
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
    // sync() writes the window's QSettings to the file, so the separate QSettings below reads the
    // new values.
    window._settings.sync();
    QSettings saved(settings_file_path(), QSettings::IniFormat);
    EXPECT_EQ(saved.allKeys().size(), 4);
    EXPECT_EQ(saved.value(u"window/x"_q).toInt(), window.x());
    EXPECT_EQ(saved.value(u"window/y"_q).toInt(), window.y());
    EXPECT_EQ(saved.value(u"window/width"_q).toInt(), 480);
    EXPECT_EQ(saved.value(u"window/height"_q).toInt(), 400);
    for (ChannelStrip* s : strips(window)) EXPECT_TRUE(s->sampler && s->sampler->_running);
    EXPECT_TRUE(window.tray->isVisible());
}

// Without a notification area a hidden window could only come back by a
// second start: closing minimises it, and capture goes on.
TEST_F(WindowMenus, WithoutATrayClosingMinimisesAndSaves) {
    // With no tray, minimising goes through the window system and happens later, hence wait_until.
    // The fixture's destructor restores the real check.
    MixerWindow::tray_available = [] { return false; };
    window.show();
    window.move(120, 80);
    window.resize(480, 400);
    EXPECT_FALSE(window.close());
    ASSERT_TRUE(wait_until([&] { return window.isMinimized(); }));
    EXPECT_TRUE(window.isVisible());
    QSettings saved(settings_file_path(), QSettings::IniFormat);
    EXPECT_EQ(saved.value(u"window/width"_q).toInt(), 480);
    EXPECT_EQ(saved.value(u"window/height"_q).toInt(), 400);
    for (ChannelStrip* s : strips(window)) EXPECT_TRUE(s->sampler && s->sampler->_running);
    window.show_window();
    ASSERT_TRUE(wait_until([&] { return !window.isMinimized(); }));
}

TEST_F(WindowMenus, QuittingStopsEverySamplerSavesAndEndsTheEventLoop) {
    // Two added to the two strips present at start give the four samplers. Their pointers are kept
    // so they can be checked after quitting.
    window.add_new_channel(u"output"_q);
    window.add_new_channel(u"input"_q);
    std::vector<AudioSampler*> samplers;
    for (ChannelStrip* s : strips(window)) {
        ASSERT_TRUE(s->sampler && s->sampler->_running);
        samplers.push_back(s->sampler.get());
    }
    ASSERT_EQ(samplers.size(), 4u);
    // "Beenden" in the tray menu, from inside the running event loop.
    window.show();
    ASSERT_TRUE(wait_until([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    // The timer fires only once exec() runs, so "Beenden", action 1, is triggered from inside the
    // event loop. exec() returning 0 shows that quitting ended the loop normally.
    QTimer::singleShot(0, [&] { window.tray_menu->actions()[1]->trigger(); });
    EXPECT_EQ(QApplication::exec(), 0);
    for (AudioSampler* s : samplers) EXPECT_FALSE(s->_running);
    window._settings.sync();
    // Nothing resized the window here, so 780 is the width it was shown with.
    EXPECT_EQ(QSettings(settings_file_path(), QSettings::IniFormat).value(u"window/width"_q).toInt(), 780);
}

}  // namespace
}  // namespace sonvara::testing
