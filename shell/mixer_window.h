#pragma once

// The program's only window: a menu bar over one row of channel strips,
// with the window geometry kept in settings.ini beside the program, the
// style sheet that styles the strips too, and the notification-area icon
// that keeps the program running while the window is hidden.

#include <QSettings>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>
#include <vector>

class QCloseEvent;
class QHBoxLayout;
class QMenu;
class QMenuBar;
class QVBoxLayout;

namespace sonvara {

class ChannelStrip;

class MixerWindow : public QWidget {
    Q_OBJECT

public:
    MixerWindow();
    ~MixerWindow() override;

    // The colour of the value part of every slider's groove; written by the
    // colour menu, read by setup_style. Never saved.
    static inline QString SLIDER_COLOR = QStringLiteral("#ff0000");

    // Adds a strip and its separator in front of the row's last item. A
    // closable strip is always of type "extra", gets a remove hook and
    // widens the window by 190 px.
    void add_channel_instance(const QString& title, const QString& ctype, bool closable = true);
    // Every strip's request_add hook: an "Extra" strip, whatever the mode.
    void add_new_channel(const QString& mode);
    // Takes the strip and the separator behind it out of the row, stops its
    // sampler and narrows the window by 190 px; a strip not in the row is
    // ignored.
    void remove_channel(ChannelStrip* strip);
    // Every strip in row order rebuilds its device list, keeping its source.
    void refresh_audio_backend();
    // Writes window/x, window/y, window/width and window/height.
    void _save_geometry();

    void set_meter_theme(int mode);
    void toggle_center_line(bool state);
    void set_slider_col(const QString& col);
    void setup_style();
    void show_about();
    void tray_activated(QSystemTrayIcon::ActivationReason reason);
    // Shows the window in its normal state, raised and active.
    void show_window();
    // Saves the geometry, stops every strip's sampler and ends the event loop.
    void quit_app();

    QSettings _settings;
    QVBoxLayout* root_layout = nullptr;
    QMenuBar* menubar = nullptr;
    QWidget* mixer_container = nullptr;
    QHBoxLayout* channel_layout = nullptr;
    QSystemTrayIcon* tray = nullptr;
    // No parent, so the window's style sheet leaves the platform's look.
    std::unique_ptr<QMenu> tray_menu;

protected:
    // Closing hides the window to the tray; only quit_app ends the program.
    void closeEvent(QCloseEvent* event) override;

private:
    void build_menus();
    void build_tray();
    // The strips of the row, in row order (separators and stretch left out).
    [[nodiscard]] std::vector<ChannelStrip*> strips_in_row() const;
    void repaint_meters();
};

// The file the window keeps its geometry in: settings.ini in program_folder().
[[nodiscard]] QString settings_file_path();

}  // namespace sonvara
