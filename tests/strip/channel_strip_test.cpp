// The channel strip as a widget: what it shows per channel type, that
// building it writes nothing to an endpoint, its hooks, its device list's
// popup, and renders of the three kinds of strip for a person to look at.

#include "channel_strip.h"

#include "level_meter.h"
#include "meter_image.h"
#include "scaled_slider.h"
#include "strip_fixture.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTimer>

#include <string>

namespace sonvara {
namespace {

using namespace sonvara::testing;

QPushButton* button_with_text(const QWidget& w, const QString& text) {
    for (QPushButton* b : w.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

class ChannelStripWidget : public StripTest {
protected:
    void SetUp() override { use_default_machine(); }
};

TEST_F(ChannelStripWidget, ShowsTheHeadButtonsAndDefaultsOfItsType) {
    struct Case {
        QString type;
        bool refresh;
        bool remove;
    };
    for (const Case& c : {Case{u"input"_q, true, false}, Case{u"output"_q, false, false},
                          Case{u"extra"_q, false, true}}) {
        SCOPED_TRACE(c.type.toStdString());
        log.clear();
        const auto strip = make_strip(c.type, u"Kanal"_q);

        EXPECT_EQ(strip->channel_type, c.type);
        EXPECT_EQ(strip->minimumWidth(), 140);
        EXPECT_EQ(strip->maximumWidth(), 140);
        EXPECT_EQ(strip->lbl_title->text(), u"Kanal"_q);
        EXPECT_EQ(strip->lbl_title->styleSheet(),
                  u"font-weight:bold; color:#ccc; font-size:10pt;"_q);

        EXPECT_EQ(strip->btn_refresh != nullptr, c.refresh);
        EXPECT_EQ(button_with_text(*strip, u"↻"_q) != nullptr, c.refresh);
        if (strip->btn_refresh) {
            EXPECT_EQ(strip->btn_refresh->size(), QSize(20, 20));
            EXPECT_EQ(strip->btn_refresh->toolTip(), u"Mikrofone neu erkennen"_q);
            EXPECT_EQ(strip->btn_refresh->cursor().shape(), Qt::PointingHandCursor);
        }
        const QPushButton* remove = button_with_text(*strip, u"×"_q);
        EXPECT_EQ(remove != nullptr, c.remove);
        if (remove) {
            EXPECT_EQ(remove->size(), QSize(16, 16));
            EXPECT_EQ(remove->styleSheet(),
                      u"background:transparent; color:#666; border:none; font-weight:bold;"_q);
        }

        // The endpoint stands at full volume, unmuted: the first fill syncs
        // to what the strip already shows and nothing is written back.
        EXPECT_EQ(strip->lbl_val->text(), u"100%"_q);
        EXPECT_EQ(strip->slider->minimum(), 0);
        EXPECT_EQ(strip->slider->maximum(), 100);
        EXPECT_EQ(strip->slider->value(), 100);
        EXPECT_EQ(strip->slider->orientation(), Qt::Vertical);
        EXPECT_FALSE(strip->btn_mute->isChecked());
        EXPECT_TRUE(strip->btn_mute->isCheckable());
        EXPECT_EQ(strip->btn_mute->objectName(), u"muteBtn"_q);
        EXPECT_TRUE(strip->btn_mute->text().isEmpty());
        EXPECT_FALSE(strip->btn_mute->icon().isNull());
        EXPECT_EQ(strip->btn_mute->size(), QSize(28, 24));
        EXPECT_EQ(strip->btn_menu->text(), u"..."_q);
        EXPECT_EQ(strip->btn_menu->size(), QSize(28, 24));
        EXPECT_EQ(strip->device_combo->height(), 24);
        EXPECT_EQ(strip->gain, 1.0);
        EXPECT_FALSE(strip->muted);
        EXPECT_NE(strip->hw_volume, nullptr);
        EXPECT_EQ(strip->timer->parent(), strip.get());
        EXPECT_TRUE(strip->timer->isActive());
        EXPECT_EQ(strip->timer->interval(), 33);
        EXPECT_EQ(strip->layout()->contentsMargins(), QMargins(4, 4, 4, 6));
        EXPECT_EQ(strip->layout()->spacing(), 2);

        EXPECT_EQ(mic->set_volume_calls + speaker->set_volume_calls, 0);
        EXPECT_EQ(mic->set_mute_calls + speaker->set_mute_calls, 0);
        EXPECT_EQ(count_lines(u"slider changed"_q) + count_lines(u"mute toggle"_q), 0);
    }
}

// The first fill brings the endpoint's volume into slider and label only:
// no slider reaction runs, so gain stays and nothing is written.
TEST_F(ChannelStripWidget, FirstFillShowsTheEndpointVolumeWithoutWritingIt) {
    mic->volume = 0.3f;
    const auto strip = make_strip(u"input"_q);
    EXPECT_EQ(strip->slider->value(), 30);
    EXPECT_EQ(strip->lbl_val->text(), u"30%"_q);
    EXPECT_EQ(strip->gain, 1.0);
    EXPECT_EQ(mic->set_volume_calls, 0);
    EXPECT_EQ(mic->volume, 0.3f);
}

TEST_F(ChannelStripWidget, OpenDeviceListIsWideAndKeepsWholeNames) {
    pa.devices.push_back(FakePaDevice::wasapi_input(
        u"Mikrofonarray (Realtek High Definition Audio mit einem sehr langen Namen)"_q));
    const auto strip = make_strip(u"extra"_q);
    strip->show();
    QAbstractItemView* view = strip->device_combo->view();
    EXPECT_EQ(view->textElideMode(), Qt::ElideNone);
    strip->device_combo->showPopup();
    EXPECT_TRUE(view->isVisible());
    EXPECT_GE(view->width(), 350);
    EXPECT_GE(view->window()->width(), 350);
    strip->device_combo->hidePopup();
}

TEST_F(ChannelStripWidget, RemoveRequestReachesOnlyAnInstalledHook) {
    const auto strip = make_strip(u"extra"_q);
    QPushButton* remove = button_with_text(*strip, u"×"_q);
    ASSERT_NE(remove, nullptr);
    remove->click();  // no hook: ignored
    strip->request_delete_wrapper();
    strip->request_add(u"output"_q);  // the default hook does nothing

    int deletes = 0;
    strip->request_delete = [&] { ++deletes; };
    strip->request_delete_wrapper();
    EXPECT_EQ(deletes, 1);
    remove->click();
    EXPECT_EQ(deletes, 2);
}

// The rules of the window's style sheet that reach a strip, so that the
// renders look as in the program.
const QString kWindowStyle = QStringLiteral(
    "QWidget { background:#1b1d22; font-family: 'Segoe UI', sans-serif; color: #ddd; }\n"
    "QComboBox { background:#2a2e37; border:1px solid #3a404a; border-radius:4px; padding:2px; "
    "min-height:22px; }\n"
    "QSlider::groove:vertical { background: #2b2f36; width: 4px; border-radius: 2px; margin: 0 "
    "16px 0 6px; }\n"
    "QSlider::handle:vertical { background: #cccccc; border: 1px solid #555; height: 10px; "
    "margin: 0 -5px; border-radius: 2px; }\n"
    "QSlider::add-page:vertical { background: #ff0000; width:4px; border-radius:2px; margin:0 "
    "16px 0 6px; }\n"
    "QSlider::sub-page:vertical { background: #2b2f36; width:4px; border-radius:2px; margin:0 "
    "16px 0 6px; }\n"
    "QPushButton { background: #262b33; border: 1px solid #3e444e; border-radius: 4px; color: "
    "#ddd; font-weight: bold; font-size: 14pt; }\n"
    "QPushButton:hover { background: #353b45; }\n"
    "QPushButton:checked { background: #d93f3f; }\n"
    "QPushButton#muteBtn { font-size: 9pt; font-weight: normal; }\n");

// Renders land in the build tree: an "input" strip with a moving level, a
// muted "output" strip and an "extra" strip at half volume.
TEST_F(ChannelStripWidget, RendersTheThreeKindsOfStrip) {
    const QString dir = QStringLiteral(SONVARA_STRIP_LOOKS_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));

    struct Shot {
        QString type;
        QString title;
        QString file;
    };
    for (const Shot& s : {Shot{u"input"_q, u"Mikrofon"_q, u"strip_input.png"_q},
                          Shot{u"output"_q, u"Desktop"_q, u"strip_output.png"_q},
                          Shot{u"extra"_q, u"Extra"_q, u"strip_extra.png"_q}}) {
        SCOPED_TRACE(s.type.toStdString());
        QWidget window;
        window.setStyleSheet(kWindowStyle);
        auto* row = new QHBoxLayout(&window);
        row->setContentsMargins(0, 0, 0, 0);
        auto* strip = new ChannelStrip(s.title, s.type);
        row->addWidget(strip);
        window.resize(140, 380);
        window.show();

        if (s.type == u"input"_q) {
            // A level that rises and falls over a few ticks.
            for (double level : {0.2, 0.5, 0.9, 0.6, 0.4}) {
                ASSERT_TRUE(deliver(level));
                clock.advance(0.033);
                strip->_update();
            }
        } else if (s.type == u"output"_q) {
            ASSERT_TRUE(deliver(0.7));
            strip->btn_mute->click();
            strip->_update();
        } else {
            strip->slider->setValue(50);
            ASSERT_TRUE(deliver(0.3));
            strip->_update();
        }

        const QImage img = render_widget(window);
        ASSERT_TRUE(img.save(dir + QLatin1Char('/') + s.file));

        const QPoint mute = strip->btn_mute->mapTo(&window, strip->btn_mute->rect().center());
        // Look 2 lights LED rows 3 px high on a 4 px pitch: of four rows
        // near the bottom of the bar, a lit meter shows green in some.
        const auto bottom_lit = [&] {
            for (int dy = 5; dy <= 8; ++dy) {
                const QPoint p =
                    strip->meter->mapTo(&window, QPoint(5, strip->meter->height() - dy));
                if (pixel_is(img, p.x(), p.y(), QColor(0, 255, 0))) return true;
            }
            return false;
        };
        if (s.type == u"output"_q) {
            // The checked mute button turns red; the veiled meter shows no lit LED.
            EXPECT_TRUE(pixel_is(img, mute.x() - 10, mute.y(), QColor(0xd9, 0x3f, 0x3f)));
            EXPECT_EQ(strip->lbl_val->text(), u"MUT"_q);
            EXPECT_FALSE(bottom_lit());
        } else {
            EXPECT_FALSE(pixel_is(img, mute.x() - 10, mute.y(), QColor(0xd9, 0x3f, 0x3f)));
            EXPECT_TRUE(bottom_lit());
        }
    }
}

}  // namespace
}  // namespace sonvara
