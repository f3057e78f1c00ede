#pragma once

// What the window tests share: the fakes behind every strip, the log and the
// program's folder (window_fakes.h), a notification area, and the display
// settings back at their defaults.

#include "audio_sampler.h"
#include "channel_strip.h"
#include "level_meter.h"
#include "mixer_window.h"
#include "program_folder.h"
#include "qstring_literals.h"
#include "window_fakes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayoutItem>
#include <QSettings>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace sonvara::testing {

class WindowTest : public ::testing::Test, protected WindowFakes {
protected:
    WindowTest() {
        reset_display_settings();
        // As on a desktop with a notification area; the offscreen platform
        // has none.
        MixerWindow::tray_available = [] { return true; };
    }
    ~WindowTest() override {
        reset_display_settings();
        MixerWindow::tray_available = &QSystemTrayIcon::isSystemTrayAvailable;
    }

    static void reset_display_settings() {
        LevelMeter::THEME_MODE = 2;
        LevelMeter::DRAW_CENTER_LINE = true;
        MixerWindow::SLIDER_COLOR = QStringLiteral("#ff0000");
    }

    // Writes settings.ini as a user or an earlier run left it.
    void store(const std::vector<std::pair<QString, QString>>& values) {
        QSettings s(settings_file_path(), QSettings::IniFormat);
        for (const auto& [key, value] : values) s.setValue(key, value);
    }

    // Each item of the row: the strip's title, "|" for a separator, "~"
    // for the stretch.
    static QStringList row(const MixerWindow& w) {
        QStringList out;
        for (int i = 0; i < w.channel_layout->count(); ++i) {
            QLayoutItem* item = w.channel_layout->itemAt(i);
            if (auto* s = qobject_cast<ChannelStrip*>(item->widget()))
                out << s->lbl_title->text();
            else if (item->widget())
                out << QStringLiteral("|");
            else if (item->spacerItem())
                out << QStringLiteral("~");
            else
                out << QStringLiteral("?");
        }
        return out;
    }

    // The titles of the strips whose update_device_list ran, in order.
    [[nodiscard]] QStringList device_list_updates() const {
        QStringList out;
        for (const QString& m : log.messages()) {
            const qsizetype end = m.indexOf(QStringLiteral("] update_device_list prefer_current=True "));
            if (m.startsWith(u'[') && end > 0) out << m.mid(1, end - 1);
        }
        return out;
    }

    // Runs the event loop until `done` holds or `limit_ms` pass; the default
    // is a ceiling that only a hang reaches.
    static bool wait_until(const std::function<bool()>& done, int limit_ms = 30000) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < limit_ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }
};

}  // namespace sonvara::testing
