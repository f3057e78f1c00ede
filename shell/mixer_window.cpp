/*
 * Builds the mixer's main window. It restores the stored position and size, tested against the
 * screens, then lays out a menu bar over a row of channel strips and puts an icon in the tray.
 * Extra strips are added and removed at a strip's request, each with its separator, and the window
 * widens or narrows by a fixed width to match. Closing saves the geometry and only hides or
 * minimises the window; the tray's quit action stops the strips and leaves the event loop. The
 * settings path must be set before the window is built, because the constructor opens it.
 */
#include "mixer_window.h"

#include "app_icon.h"
#include "audio_sampler.h"
#include "channel_strip.h"
#include "debug_log.h"
#include "level_meter.h"
#include "program_folder.h"
#include "value_notation.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

namespace sonvara {

namespace {

// Width added when an extra strip is added and taken away when one is removed.
constexpr int kExtraStripWidth = 190;
// How much of the title area must lie on a screen for the user to grab it.
constexpr int kTitleGrip = 48;
// Positions beyond this lie on no screen, and are kept away from the
// integer limits of rectangle arithmetic.
constexpr int kFarAway = 1 << 24;

// A function-local static is built on first use, so it can be set before any window exists
// whatever the static initialisation order; it stays empty until set_settings_file_path runs.
QString& chosen_settings_file() {
    static QString path;
    return path;
}

// A stored value counts only as a whole number: optional sign, decimal
// digits, white space around it, within 32 bits. Anything else ("1e3",
// "0x10", "12px", "") is as good as missing.
std::optional<int> stored_whole_number(const QVariant& value) {
    // A missing key gives an invalid QVariant.
    if (!value.isValid()) return std::nullopt;
    const QString text = value.toString().trimmed();
    qsizetype i = 0;
    // Example: " -42 " trims to "-42"; the sign is skipped, the digit check passes and -42 comes
    // back. A lone "+" ends at the next check.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    if (i == text.size()) return std::nullopt;
    for (qsizetype j = i; j < text.size(); ++j)
        if (text[j] < u'0' || text[j] > u'9') return std::nullopt;
    // Digits alone can still be out of range: "99999999999" parses as a qlonglong but exceeds the
    // int maximum and is rejected.
    bool ok = false;
    const qlonglong n = text.toLongLong(&ok);
    if (!ok || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(n);
}

}  // namespace

QString settings_file_path() {
    const QString& chosen = chosen_settings_file();
    // An empty path means none was chosen, so the settings.ini beside the program is used.
    return chosen.isEmpty() ? QDir(program_folder()).filePath(QStringLiteral("settings.ini")) : chosen;
}

void set_settings_file_path(const QString& path) { chosen_settings_file() = path; }

// Keeps the stored position only if some screen shows a usable part of the title strip there,
// choosing the screen that shows the most. The size is clipped to that screen, or to the primary
// screen when none qualifies.
RestoredGeometry restored_geometry(std::optional<QPoint> position, QSize size, const QList<QRect>& screens,
                                   const QRect& primary) {
    QRect landing = primary;
    std::optional<QPoint> kept;
    // Widening to qint64 before abs keeps INT_MIN from overflowing; positions at or beyond
    // kFarAway are dropped like a missing one.
    if (position && std::abs(qint64(position->x())) < kFarAway && std::abs(qint64(position->y())) < kFarAway) {
        // The width is clamped to 1..kFarAway, so a zero or huge stored width still gives a usable
        // strip.
        const QRect title(*position, QSize(std::clamp(size.width(), 1, kFarAway), kTitleAreaHeight));
        qint64 best = 0;
        for (const QRect& screen : screens) {
            const QRect on = screen.intersected(title);
            // A screen counts only if it shows at least half the strip's height and either the
            // whole width or kTitleGrip pixels of it. Example: a 400-wide window whose left edge
            // lies 30 pixels before the screen's right edge shows 30 < 48 pixels, so that screen
            // is skipped.
            if (on.height() * 2 < kTitleAreaHeight || on.width() < std::min(title.width(), kTitleGrip)) continue;
            const qint64 area = qint64(on.width()) * on.height();
            // Strictly greater, so on a tie the earlier screen in the list wins.
            if (area > best) {
                best = area;
                landing = screen;
                kept = position;
            }
        }
    }
    // When there is no primary screen and no match, landing is invalid and the stored size is left
    // as it is.
    if (landing.isValid()) size = size.boundedTo(landing.size());
    return {size, kept};
}

MixerWindow::MixerWindow() : QWidget(nullptr), _settings(settings_file_path(), QSettings::IniFormat) {
    // The all-or-nothing save needs a new file beside settings.ini; in a
    // folder that takes none the file is written in place instead.
    _settings.setAtomicSyncRequired(false);
    setWindowTitle(QStringLiteral("Sonvara v1.0.1"));

    const std::optional<int> x = stored_whole_number(_settings.value(QStringLiteral("window/x")));
    const std::optional<int> y = stored_whole_number(_settings.value(QStringLiteral("window/y")));
    // The position needs both x and y to be whole numbers; width and height fall back to 400 and
    // 420 each on its own.
    const int w = stored_whole_number(_settings.value(QStringLiteral("window/width"))).value_or(400);
    const int h = stored_whole_number(_settings.value(QStringLiteral("window/height"))).value_or(420);
    QList<QRect> screens;
    // Available geometry leaves out the areas the desktop reserves, and this is what the title
    // strip is tested against.
    for (const QScreen* screen : QGuiApplication::screens()) screens << screen->availableGeometry();
    const QScreen* primary = QGuiApplication::primaryScreen();
    const RestoredGeometry restored =
        restored_geometry(x && y ? std::optional<QPoint>(QPoint(*x, *y)) : std::nullopt, QSize(w, h), screens,
                          primary ? primary->availableGeometry() : QRect());
    resize(restored.size);
    // Without a kept position, the window system places the window.
    if (restored.position) move(*restored.position);

    root_layout = new QVBoxLayout(this);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);

    menubar = new QMenuBar(this);
    root_layout->addWidget(menubar);
    build_menus();

    // It has no parent yet; adding it to root_layout below makes the window its parent.
    mixer_container = new QWidget();
    channel_layout = new QHBoxLayout(mixer_container);
    channel_layout->setContentsMargins(2, 5, 2, 5);
    channel_layout->setSpacing(0);

    add_channel_instance(QStringLiteral("Desktop"), QStringLiteral("output"), false);
    add_channel_instance(QStringLiteral("Mikrofon"), QStringLiteral("input"), false);
    // From here on the stretch is the layout's last item, so extra strips go in before it and the
    // row stays packed to the left.
    channel_layout->addStretch();

    root_layout->addWidget(mixer_container);
    setup_style();
    build_tray();
}

// The tray_menu unique_ptr is freed right after this body, while tray, a child QObject, would
// otherwise be deleted only later by QWidget; deleting it here keeps the menu alive while the icon
// exists.
MixerWindow::~MixerWindow() {
    // The tray icon goes before the menu it shows.
    delete tray;
    tray = nullptr;
}

void MixerWindow::build_menus() {
    QMenu* design = menubar->addMenu(QStringLiteral("Design"));
    QMenu* looks = design->addMenu(QStringLiteral("Pegel Anzeige"));

    // The group is exclusive, so only one look can be checked at a time.
    auto* look_group = new QActionGroup(this);
    struct Entry {
        QString text;
        int mode;
    };
    const Entry look_entries[] = {{QStringLiteral("Neon (Intensiv)"), 1},
                                  {QStringLiteral("Neon (LED/Blase)"), 2},
                                  {QStringLiteral("Studio (Klassisch)"), 0}};
    for (const Entry& e : look_entries) {
        auto* action = new QAction(e.text, this);
        action->setCheckable(true);
        // setChecked sends no triggered signal, so this only marks the action and does not change
        // LevelMeter::THEME_MODE.
        action->setChecked(e.mode == 2);
        look_group->addAction(action);
        // Each action captures its own mode by value.
        connect(action, &QAction::triggered, this, [this, mode = e.mode] { set_meter_theme(mode); });
        looks->addAction(action);
    }
    looks->addSeparator();

    auto* center_line = new QAction(QStringLiteral("Schwarzer Mittelstrich"), this);
    center_line->setCheckable(true);
    center_line->setChecked(true);
    // The triggered signal passes the new checked state to toggle_center_line.
    connect(center_line, &QAction::triggered, this, &MixerWindow::toggle_center_line);
    looks->addAction(center_line);

    QMenu* colours = design->addMenu(QStringLiteral("Regler Farbe"));
    auto* colour_group = new QActionGroup(this);
    const std::pair<QString, QString> colour_entries[] = {
        {QStringLiteral("Original (Dunkelrot)"), QStringLiteral("#aa1111")},
        {QStringLiteral("Neon Rot"), QStringLiteral("#ff0000")},
        {QStringLiteral("Orange (Hell)"), QStringLiteral("#ff9900")}};
    for (const auto& [text, colour] : colour_entries) {
        auto* action = new QAction(text, this);
        action->setCheckable(true);
        // As with the looks, this only marks the action; SLIDER_COLOR is not set from here.
        action->setChecked(colour == QStringLiteral("#ff0000"));
        colour_group->addAction(action);
        connect(action, &QAction::triggered, this, [this, colour] { set_slider_col(colour); });
        colours->addAction(action);
    }

    QMenu* help = menubar->addMenu(QStringLiteral("?"));
    QAction* about = help->addAction(QStringLiteral("Über..."));
    connect(about, &QAction::triggered, this, &MixerWindow::show_about);
}

void MixerWindow::build_tray() {
    // The icon is a child of the window, but the menu is held by tray_menu, because setContextMenu
    // does not take ownership of it.
    tray = new QSystemTrayIcon(app_icon(), this);
    tray_menu = std::make_unique<QMenu>();
    connect(tray_menu->addAction(QStringLiteral("Anzeigen")), &QAction::triggered, this,
            &MixerWindow::show_window);
    connect(tray_menu->addAction(QStringLiteral("Beenden")), &QAction::triggered, this,
            &MixerWindow::quit_app);
    tray->setContextMenu(tray_menu.get());
    // Only a plain click reopens the window; see tray_activated.
    connect(tray, &QSystemTrayIcon::activated, this, &MixerWindow::tray_activated);
    tray->show();
}

void MixerWindow::add_channel_instance(const QString& title, const QString& ctype, bool closable) {
    const int count = channel_layout->count();
    // New items go in before the layout's current last item.
    const int idx = count > 0 ? count - 1 : 0;

    // A closable strip is built in the extra mode, whatever ctype is passed.
    auto* strip = new ChannelStrip(title, closable ? QStringLiteral("extra") : ctype);
    strip->request_add = [this](const QString& mode) { add_new_channel(mode); };
    // Only extra strips get a delete handler; it captures the strip pointer so remove_channel can
    // find its place in the layout.
    if (closable) strip->request_delete = [this, strip] { remove_channel(strip); };
    channel_layout->insertWidget(idx, strip);

    auto* separator = new QFrame();
    separator->setFrameShape(QFrame::VLine);
    separator->setStyleSheet(QStringLiteral("color:#333;"));
    channel_layout->insertWidget(idx + 1, separator);

    // Every strip's tick restarted at once: the row's meters then repaint in
    // one pass, and the program wakes once per tick instead of once per strip.
    for (ChannelStrip* s : strips_in_row()) s->timer->start();

    // Only extra strips widen the window, matching the narrowing in remove_channel.
    if (closable) resize(width() + kExtraStripWidth, height());
}

// qobject_cast yields null for separators and for the stretch, which has no widget, so only strips
// are collected.
std::vector<ChannelStrip*> MixerWindow::strips_in_row() const {
    std::vector<ChannelStrip*> out;
    for (int i = 0; i < channel_layout->count(); ++i)
        if (auto* strip = qobject_cast<ChannelStrip*>(channel_layout->itemAt(i)->widget()))
            out.push_back(strip);
    return out;
}

void MixerWindow::add_new_channel(const QString& mode) {
    add_channel_instance(QStringLiteral("Extra"), mode, true);
}

void MixerWindow::remove_channel(ChannelStrip* strip) {
    // A null strip or one already taken out gives -1, so a repeated request for the same strip
    // does nothing.
    const int idx = strip ? channel_layout->indexOf(strip) : -1;
    if (idx < 0) return;
    // The sampler is stopped before its strip leaves the layout.
    if (strip->sampler) strip->sampler->stop();

    // The request comes from the strip's own handlers, so both widgets are
    // deleted once control is back in the event loop.
    for (int taken = 0; taken < 2; ++taken) {
        // takeAt shifts the later items down, so the second pass at the same index takes the
        // separator inserted right after the strip.
        QLayoutItem* item = channel_layout->takeAt(idx);
        if (!item) break;
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // Undoes the widening made when the extra strip was added.
    resize(width() - kExtraStripWidth, height());
}

void MixerWindow::refresh_audio_backend() {
    for (ChannelStrip* strip : strips_in_row()) strip->update_device_list({.prefer_current = true});
}

void MixerWindow::_save_geometry() {
    QPoint at = pos();
    QSize size = this->size();
    // In these states pos and size describe the minimised, maximised or full-screen window, so the
    // normal geometry is stored instead.
    if (windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) {
        // What the window comes back to, with the frame it has now.
        const QRect normal = normalGeometry();
        if (normal.isValid()) {
            // The current frame offset (pos to geometry's top-left) is subtracted to give a frame
            // position like pos(). Example: pos (100,50), geometry top-left (108,80) and normal
            // top-left (300,200) give (292,170).
            at = normal.topLeft() - (geometry().topLeft() - pos());
            size = normal.size();
        }
    }
    _settings.setValue(QStringLiteral("window/x"), at.x());
    _settings.setValue(QStringLiteral("window/y"), at.y());
    _settings.setValue(QStringLiteral("window/width"), size.width());
    _settings.setValue(QStringLiteral("window/height"), size.height());
    _settings.sync();
    // The status is read after sync, so a write that failed is logged with the file name and the
    // kind of error.
    if (_settings.status() != QSettings::NoError)
        debug_log(QStringLiteral("[Settings] Fensterlage nicht gespeichert: file=") +
                  repr_text(_settings.fileName()) +
                  (_settings.status() == QSettings::AccessError ? QStringLiteral(" AccessError")
                                                                : QStringLiteral(" FormatError")));
}

void MixerWindow::set_meter_theme(int mode) {
    // THEME_MODE is a static shared by every LevelMeter, so one assignment changes all meters.
    LevelMeter::THEME_MODE = mode;
    mixer_container->update();
    repaint_meters();
}

void MixerWindow::toggle_center_line(bool state) {
    LevelMeter::DRAW_CENTER_LINE = state;
    mixer_container->update();
    repaint_meters();
}

void MixerWindow::repaint_meters() {
    // A meter paints every pixel of its own, so Qt leaves it out when only
    // the row is repainted.
    for (ChannelStrip* s : strips_in_row()) s->meter->update();
}

void MixerWindow::set_slider_col(const QString& col) {
    // setup_style reads SLIDER_COLOR, so the style sheet is rebuilt to pick up the new colour.
    SLIDER_COLOR = col;
    setup_style();
}

void MixerWindow::setup_style() {
    const QStringList rules = {
        QStringLiteral("QWidget { background:#1b1d22; font-family: 'Segoe UI', sans-serif; color: #ddd; }"),
        QStringLiteral("QMenuBar { background-color: #2a2e37; }"),
        QStringLiteral("QMenu { background-color: #2a2e37; border: 1px solid #444; }"),
        QStringLiteral("QComboBox { background:#2a2e37; border:1px solid #3a404a; border-radius:4px; "
                       "padding:2px; min-height:22px; }"),
        QStringLiteral("QSlider::groove:vertical { background: #2b2f36; width: 4px; border-radius: 2px; "
                       "margin: 0 16px 0 6px; }"),
        QStringLiteral("QSlider::handle:vertical { background: #cccccc; border: 1px solid #555; "
                       "height: 10px; margin: 0 -5px; border-radius: 2px; }"),
        QStringLiteral("QSlider::add-page:vertical { background: %1; width:4px; border-radius:2px; "
                       "margin:0 16px 0 6px; }")
            .arg(SLIDER_COLOR),
        QStringLiteral("QSlider::sub-page:vertical { background: #2b2f36; width:4px; border-radius:2px; "
                       "margin:0 16px 0 6px; }"),
        QStringLiteral("QPushButton { background: #262b33; border: 1px solid #3e444e; border-radius: 4px; "
                       "color: #ddd; font-weight: bold; font-size: 14pt; }"),
        QStringLiteral("QPushButton:hover { background: #353b45; }"),
        QStringLiteral("QPushButton:checked { background: #d93f3f; }"),
        QStringLiteral("QPushButton#muteBtn { font-size: 9pt; font-weight: normal; }"),
    };
    // Set on the window, the sheet also applies to every child widget, including strips added
    // later.
    setStyleSheet(rules.join(u'\n'));
}

void MixerWindow::show_about() {
    QMessageBox::about(this, QStringLiteral("Über"),
                       QStringLiteral("<b>Sonvara v1.0.1</b><br>"
                                      "Ein kleiner Audio-Mixer für den Infobereich<br>"
                                      "von Quillvane<br>"
                                      "<br>"
                                      "Technik:<br>"
                                      "- PortAudio (WASAPI-Aufnahme mit Loopback)<br>"
                                      "- Windows Core Audio (Lautstärke und Stummschaltung)<br>"
                                      "- Qt6"));
}

void MixerWindow::tray_activated(QSystemTrayIcon::ActivationReason reason) {
    // Other activations, such as a double click, are ignored here.
    if (reason == QSystemTrayIcon::Trigger) show_window();
}

void MixerWindow::show_window() {
    // showNormal also brings back a window that was minimised.
    showNormal();
    raise();
    activateWindow();
}

void MixerWindow::closeEvent(QCloseEvent* event) {
    _save_geometry();
    // The close is refused on every path; the window is only hidden or minimised.
    event->ignore();
    if (!tray_available()) {
        // Hidden, nothing could bring the window back but a second start.
        showMinimized();
        return;
    }
    // Shown again, a window the program never placed itself would be placed
    // anew by the window system: it is pinned where it is.
    if (QWindow* handle = windowHandle()) handle->setPosition(handle->position());
    hide();
}

void MixerWindow::quit_app() {
    // The geometry is saved first, while the window still shows it.
    _save_geometry();
    for (ChannelStrip* strip : strips_in_row()) {
        // Ticks still due in this pass of the event loop would start a
        // stopped sampler again.
        strip->timer->stop();
        if (strip->sampler) strip->sampler->stop();
    }
    // Not quit(): Qt 6 first offers every window a close, and this window
    // turns a close into hiding, which would call the quitting off.
    QApplication::exit(0);
}

}  // namespace sonvara
