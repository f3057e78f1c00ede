// The "..." menu: its lines per channel type, where it opens, what each
// entry does, and that closing it without a choice changes nothing. The
// modal menu is driven from a zero-delay timer that runs inside its loop.

#include "channel_strip.h"

#include "menu_driver.h"
#include "scaled_slider.h"
#include "strip_fixture.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

namespace sonvara {
namespace {

using namespace sonvara::testing;

class StripMenu : public StripTest {
protected:
    // Installs the default devices before each test builds its strip.
    void SetUp() override { use_default_machine(); }
};

// Seven lines for input and output strips, nine for extra strips. Extra strips add the remove
// entry and a second separator; "-" stands for a separator.
TEST_F(StripMenu, HasSevenLinesOrNineOnExtraStripsAndOpensBelowTheButton) {
    const QStringList common{
        u"100%"_q, u"50%"_q, u"-"_q, u"➕ Ausgang hinzufügen"_q, u"➕ Eingang hinzufügen"_q, u"-"_q};
    struct Case {
        QString type;
        QStringList lines;
    };
    for (const Case& c : {Case{u"input"_q, common + QStringList{u"Geräteliste aktualisieren"_q}},
                          Case{u"output"_q, common + QStringList{u"Geräteliste aktualisieren"_q}},
                          Case{u"extra"_q, common + QStringList{u"❌ Kanal entfernen"_q, u"-"_q,
                                                                u"Geräteliste aktualisieren"_q}}}) {
        SCOPED_TRACE(c.type.toStdString());
        const auto strip = make_strip(c.type);
        // The strip must have a geometry and be shown for the button's global position to be
        // meaningful when compared with where the menu opened.
        strip->setGeometry(100, 50, 140, 300);
        strip->show();
        const MenuRun run = run_menu(*strip);
        ASSERT_TRUE(run.shown);
        EXPECT_EQ(run.lines, c.lines);
        EXPECT_EQ(run.pos, strip->btn_menu->mapToGlobal(strip->btn_menu->rect().bottomLeft()));

        // Built afresh on every press.
        EXPECT_EQ(run_menu(*strip).lines, c.lines);
        EXPECT_TRUE(strip->findChildren<QMenu*>().isEmpty());
    }
}

TEST_F(StripMenu, EachEntryDoesItsOneThing) {
    const auto strip = make_strip(u"extra"_q);
    QStringList adds;
    int deletes = 0;
    strip->request_add = [&](const QString& mode) { adds << mode; };
    strip->request_delete = [&] { ++deletes; };

    strip->slider->setValue(60);
    // Reset after the slider move above, so the count covers only the menu entries.
    mic->set_volume_calls = 0;
    log.clear();
    run_menu(*strip, u"100%"_q);
    EXPECT_EQ(strip->slider->value(), 100);
    EXPECT_EQ(strip->lbl_val->text(), u"100%"_q);
    EXPECT_EQ(mic->volume, 1.0f);
    EXPECT_EQ(mic->set_volume_calls, 1);

    // The slider already stands at 100, so the entry writes no volume.
    run_menu(*strip, u"100%"_q);  // already there: nothing happens
    EXPECT_EQ(mic->set_volume_calls, 1);

    run_menu(*strip, u"50%"_q);
    EXPECT_EQ(strip->slider->value(), 50);
    EXPECT_EQ(mic->volume, 0.5f);
    EXPECT_EQ(strip->gain, 0.5);

    run_menu(*strip, u"➕ Ausgang hinzufügen"_q);
    run_menu(*strip, u"➕ Eingang hinzufügen"_q);
    EXPECT_EQ(adds, (QStringList{u"output"_q, u"input"_q}));

    run_menu(*strip, u"❌ Kanal entfernen"_q);
    EXPECT_EQ(deletes, 1);
    // Without a delete hook, the entry does nothing and nothing breaks.
    strip->request_delete = nullptr;
    run_menu(*strip, u"❌ Kanal entfernen"_q);  // no hook: ignored

    // None of the entries used so far writes a log line.
    EXPECT_EQ(log.messages(), QStringList());
    // Taken before the refresh so the check below can see that the refresh closed it.
    const auto stream = pa.last_stream();
    run_menu(*strip, u"Geräteliste aktualisieren"_q);
    // A refresh that keeps the current source and applies it again.
    EXPECT_TRUE(
        lines({u"Kanal"_q})
            .value(0)
            .startsWith(
                u"[Kanal] update_device_list prefer_current=True saved=True state={'key': 'input::mikrofon (usb)'"_q));
    EXPECT_EQ(strip->device_combo->currentText(), u"Mikrofon (USB)"_q);
    EXPECT_TRUE(stream->closed());
}

TEST_F(StripMenu, ClosingWithoutAChoiceChangesNothing) {
    const auto strip = make_strip(u"extra"_q);
    int hooks = 0;
    strip->request_add = [&](const QString&) { ++hooks; };
    strip->request_delete = [&] { ++hooks; };
    strip->slider->setValue(60);
    log.clear();
    const std::size_t streams = pa.streams().size();

    // A run without an entry name shows the menu and closes it with no choice made.
    ASSERT_TRUE(run_menu(*strip).shown);
    EXPECT_EQ(strip->slider->value(), 60);
    EXPECT_EQ(hooks, 0);
    EXPECT_EQ(pa.streams().size(), streams);
    EXPECT_EQ(log.messages(), QStringList());
}

}  // namespace
}  // namespace sonvara
