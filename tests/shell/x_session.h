#pragma once

// A private X display for process tests: Xvfb on a display number it picks
// itself, a small window manager (openbox) so that windows get the usual
// EWMH state (active window, stacking), optionally a system-tray host
// (trayer), and helpers that read and drive windows through the X tools.

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sonvara::testing {

using WindowId = unsigned long;

class XSession {
public:
    explicit XSession(bool with_tray = false);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Names the first X tool the session needs that is missing.
    [[nodiscard]] static std::optional<QString> missing_tool(bool with_tray);

    // Starts the display, the window manager and the tray host; false with
    // a reason in *error when one of them does not come up.
    bool start(QString* error = nullptr);

    // ":<n>"
    [[nodiscard]] QString display() const { return display_; }
    // `base` with DISPLAY pointing here.
    [[nodiscard]] QProcessEnvironment environment(QProcessEnvironment base) const;

    struct Output {
        int exit_code = -1;
        QString out;
    };
    // Runs an X tool against this display.
    Output run(const QString& tool, const QStringList& args, int timeout_ms = 30000) const;

    // Windows whose title is exactly `title`, mapped or not.
    [[nodiscard]] std::vector<WindowId> windows_titled(const QString& title) const;
    [[nodiscard]] bool viewable(WindowId id) const;
    // Minimised: the window manager keeps it in the iconic state.
    [[nodiscard]] bool iconic(WindowId id) const;
    // The window manager's active window; 0 when none.
    [[nodiscard]] WindowId active_window() const;
    // The managed windows, bottom to top.
    [[nodiscard]] std::vector<WindowId> stacking() const;
    // Position (of the client area, on the screen) and size.
    [[nodiscard]] QRect geometry(WindowId id) const;
    // The window of class `wm_class` that the tray host has embedded; 0
    // when none is.
    [[nodiscard]] WindowId docked_icon(const QString& wm_class) const;
    // Mapped windows of class `wm_class`.
    [[nodiscard]] std::vector<WindowId> windows_of_class(const QString& wm_class) const;

    // Asks the window manager to close the window, which sends the client
    // WM_DELETE_WINDOW as a click on the title bar's close button would.
    bool request_close(WindowId id) const;
    bool click(WindowId id, int x, int y, int button = 1) const;
    // Saves a picture of the window (0: the whole screen) as PNG.
    bool screenshot(WindowId id, const QString& path) const;

private:
    [[nodiscard]] WindowId parent_of(WindowId id) const;

    // What a helper wrote to its log in the session's folder.
    [[nodiscard]] QByteArray log_file(const QString& name) const;

    bool with_tray_;
    QTemporaryDir dir_;
    QString display_;
    std::unique_ptr<QProcess> xvfb_;
    std::unique_ptr<QProcess> wm_;
    std::unique_ptr<QProcess> tray_;
};

// Runs the event loop and polls `done` until it holds or `limit_ms` pass;
// the default is a ceiling that only a hang reaches, even on a loaded
// machine under a sanitizer.
bool poll_until(const std::function<bool()>& done, int limit_ms = 30000);

}  // namespace sonvara::testing
