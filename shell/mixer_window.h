#pragma once

// The program's only window: a menu bar over one row of channel strips,
// with the window geometry kept in settings.ini beside the program, the
// style sheet that styles the strips too, and the notification-area icon
// that keeps the program running while the window is hidden.

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>
#include <optional>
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
    // Whether a notification area is there to hide the window into; asked
    // on every close, as a tray host may come and go.
    static inline bool (*tray_available)() = &QSystemTrayIcon::isSystemTrayAvailable;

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
    // Writes window/x, window/y, window/width and window/height of the
    // normal (not minimised, maximised or full-screen) window and writes the
    // file at once; a save that fails is logged.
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
    // Closing hides the window to the tray, or minimises it where there is
    // no tray to bring it back from; only quit_app ends the program.
    void closeEvent(QCloseEvent* event) override;

private:
    void build_menus();
    void build_tray();
    // The strips of the row, in row order (separators and stretch left out).
    [[nodiscard]] std::vector<ChannelStrip*> strips_in_row() const;
    void repaint_meters();
};

// The file the window keeps its geometry in: the one start-up chose with
// set_settings_file_path, else settings.ini in program_folder().
[[nodiscard]] QString settings_file_path();
void set_settings_file_path(const QString& path);

// How high the title area at the top of a window's frame is taken to be
// when a stored position is checked.
inline constexpr int kTitleAreaHeight = 24;

struct RestoredGeometry {
    QSize size;
    // None: the window system places the window.
    std::optional<QPoint> position;
};

// The stored geometry made fit for the screens whose available areas are
// `screens` (`primary` first is where the window system places a window):
// a position whose title area lies on no screen is dropped, and the size is
// at most the available area of the screen the window lands on.
[[nodiscard]] RestoredGeometry restored_geometry(std::optional<QPoint> position, QSize size,
                                                 const QList<QRect>& screens, const QRect& primary);

}  // namespace sonvara
