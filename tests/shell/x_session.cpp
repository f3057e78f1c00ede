/*
 * Runs a private X display for tests. start() launches Xvfb on a display number the server picks
 * itself, then openbox, trying up to three times until xprop sees the window manager's check
 * property, and, when a tray is wanted, trayer as a notification area. Every later query runs one
 * X command-line tool through run() in the session's environment and parses its text output into
 * window ids, flags or rectangles. The queries only mean something after start() succeeded. The
 * destructor kills the tray, then the window manager, then the server.
 */
#include "x_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <functional>

namespace sonvara::testing {

namespace {

// A "0x" prefix means hex of the rest, otherwise decimal; surrounding whitespace is trimmed. "
// 0x1a00003" gives 27262979. "12a" or an empty string gives nullopt.
std::optional<WindowId> parse_id(const QString& text) {
    bool ok = false;
    const WindowId id = text.trimmed().startsWith(QStringLiteral("0x"))
                            ? text.trimmed().mid(2).toULong(&ok, 16)
                            : text.trimmed().toULong(&ok, 10);
    return ok ? std::optional<WindowId>(id) : std::nullopt;
}

// Splits on runs of whitespace and commas and drops parts that don't parse. "0x40, 0x41" gives
// {64, 65}, and xdotool's one-decimal-per-line output works the same way.
std::vector<WindowId> parse_ids(const QString& text) {
    std::vector<WindowId> out;
    static const QRegularExpression sep(QStringLiteral("[\\s,]+"));
    for (const QString& part : text.split(sep, Qt::SkipEmptyParts))
        if (const auto id = parse_id(part)) out.push_back(*id);
    return out;
}

// Kills rather than asking the process to end, waits up to 5 s, then resets the pointer. A null
// pointer is left alone, so a second call does nothing.
void stop(std::unique_ptr<QProcess>& p) {
    if (!p) return;
    if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
    }
    p.reset();
}

}  // namespace

// done is checked first, so a condition that already holds returns at once. Between checks it
// handles events and sleeps 20 ms. The limit only stops new checks: a single check that runs long,
// such as a 5 s tool call, can carry the total past it.
bool poll_until(const std::function<bool()>& done, int limit_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// dir_ holds the logs and serves as HOME for the session's processes.
XSession::XSession(bool with_tray)
    : with_tray_(with_tray), dir_(QDir::tempPath() + QStringLiteral("/sonvara-x-XXXXXX")) {}

// The tray and the window manager are clients of the X server, so they are stopped before Xvfb.
XSession::~XSession() {
    stop(tray_);
    stop(wm_);
    stop(xvfb_);
}

// Tools are checked in list order and the first missing name is returned; trayer is needed only
// with a tray.
std::optional<QString> XSession::missing_tool(bool with_tray) {
    QStringList tools = {QStringLiteral("Xvfb"), QStringLiteral("openbox"), QStringLiteral("xdotool"),
                         QStringLiteral("xprop"), QStringLiteral("xwininfo"), QStringLiteral("wmctrl"),
                         QStringLiteral("import"), QStringLiteral("xmessage")};
    if (with_tray) tools << QStringLiteral("trayer");
    for (const QString& tool : tools)
        if (QStandardPaths::findExecutable(tool).isEmpty()) return tool;
    return std::nullopt;
}

// Takes base by value and returns it with DISPLAY set to this session, which is empty before
// start(). WAYLAND_DISPLAY is removed so the tools use X.
QProcessEnvironment XSession::environment(QProcessEnvironment base) const {
    base.insert(QStringLiteral("DISPLAY"), display_);
    base.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return base;
}

QByteArray XSession::log_file(const QString& name) const {
    QFile f(dir_.filePath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool XSession::start(QString* error) {
    // The message is written only when the caller gave a pointer. Processes started before a
    // failure keep running until the destructor.
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    if (const auto tool = missing_tool(with_tray_)) return fail(*tool + QStringLiteral(" not installed"));

    // Xvfb picks a free display number and prints it.
    xvfb_ = std::make_unique<QProcess>();
    xvfb_->setStandardErrorFile(dir_.filePath(QStringLiteral("xvfb.log")));
    // -displayfd 1 makes Xvfb write the display number it chose to its stdout, followed by a
    // newline. -nolisten tcp keeps it to local connections.
    xvfb_->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                          QStringLiteral("-screen"), QStringLiteral("0"),
                                          QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp")});
    if (!xvfb_->waitForStarted(30000)) return fail(QStringLiteral("Xvfb did not start"));
    // Waits for a whole line: an output of "99\n" gives the display ":99".
    while (!xvfb_->canReadLine())
        if (!xvfb_->waitForReadyRead(30000)) return fail(QStringLiteral("Xvfb named no display"));
    display_ = QStringLiteral(":") + QString::fromLatin1(xvfb_->readLine()).trimmed();

    QProcessEnvironment env = environment(QProcessEnvironment::systemEnvironment());
    // No session bus: neither tool needs one, and none may be started.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    // HOME in dir_ makes the files openbox and trayer write go under it rather than into the
    // user's home.
    env.insert(QStringLiteral("HOME"), dir_.path());
    // Each look is short: an xprop that blocks (the server grabbed while
    // openbox starts) is given up and asked again. Now and then, on a busy
    // machine, openbox runs but never takes over the display; a fresh one
    // then does.
    Output last;
    // Each attempt kills the previous openbox. openbox.log is opened in Append mode, so the
    // failure message shows the output of all three attempts.
    for (int attempt = 0; attempt < 3; ++attempt) {
        stop(wm_);
        wm_ = std::make_unique<QProcess>();
        wm_->setProcessEnvironment(env);
        wm_->setStandardOutputFile(QProcess::nullDevice());
        wm_->setStandardErrorFile(dir_.filePath(QStringLiteral("openbox.log")), QIODevice::Append);
        wm_->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        if (!wm_->waitForStarted(30000)) return fail(QStringLiteral("openbox did not start"));
        if (poll_until(
                [&] {
                    // xprop prints "window id" only once the window manager has set the property
                    // on the root window. A call that times out leaves last.out empty, so the
                    // check fails and is polled again.
                    last = run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")},
                               5000);
                    return last.out.contains(QStringLiteral("window id"));
                },
                15000))
            break;
        // After the third failure the message reports whether openbox still runs, the last xprop
        // output and exit code, and the log.
        if (attempt == 2)
            return fail(QStringLiteral("openbox did not take over the display %1 (%2); xprop said %3 (exit status %4); its log: %5")
                            .arg(display_,
                                 wm_->state() == QProcess::NotRunning ? QStringLiteral("it ended")
                                                                      : QStringLiteral("it runs"),
                                 last.out.trimmed(), QString::number(last.exit_code),
                                 QString::fromUtf8(log_file(QStringLiteral("openbox.log")))));
    }

    if (with_tray_) {
        tray_ = std::make_unique<QProcess>();
        tray_->setProcessEnvironment(env);
        tray_->setStandardOutputFile(QProcess::nullDevice());
        tray_->setStandardErrorFile(dir_.filePath(QStringLiteral("trayer.log")));
        tray_->start(QStringLiteral("trayer"),
                     {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                      QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                      QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--transparent"),
                      QStringLiteral("false")});
        if (!tray_->waitForStarted(30000)) return fail(QStringLiteral("trayer did not start"));
        // The tray host owns the tray selection once it is ready.
        if (!poll_until([&] { return !run(QStringLiteral("xdotool"), {QStringLiteral("search"),
                                                                      QStringLiteral("--class"),
                                                                      QStringLiteral("^trayer$")},
                                          5000)
                                          .out.trimmed().isEmpty(); }))
            return fail(QStringLiteral("trayer showed no panel"));
    }
    return true;
}

// stderr is discarded. A tool that doesn't start returns a default Output. On timeout the process
// is killed and its partial stdout is dropped. A crash gives exit_code -1.
XSession::Output XSession::run(const QString& tool, const QStringList& args, int timeout_ms) const {
    QProcess p;
    p.setProcessEnvironment(environment(QProcessEnvironment::systemEnvironment()));
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(tool, args);
    Output o;
    if (!p.waitForStarted(30000)) return o;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(2000);
        return o;
    }
    o.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    return o;
}

// The escaped and anchored pattern matches only this exact title: "Sonvara" does not match
// "Sonvara - x".
std::vector<WindowId> XSession::windows_titled(const QString& title) const {
    return parse_ids(run(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--name"),
                          QStringLiteral("^") + QRegularExpression::escape(title) + QStringLiteral("$")})
                         .out);
}

// False also when xwininfo fails or times out, since the output is then empty.
bool XSession::viewable(WindowId id) const {
    return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id)})
        .out.contains(QStringLiteral("Map State: IsViewable"));
}

bool XSession::iconic(WindowId id) const {
    return run(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(id), QStringLiteral("WM_STATE")})
        .out.contains(QStringLiteral("window state: Iconic"));
}

// xprop prints the id after "#". The result is 0 when there is no "#" or the text after it doesn't
// parse.
WindowId XSession::active_window() const {
    const QString out =
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")}).out;
    const qsizetype hash = out.indexOf(u'#');
    if (hash < 0) return 0;
    return parse_id(out.mid(hash + 1)).value_or(0);
}

// The ids after "#" are comma separated, which parse_ids splits. EWMH orders this list bottom to
// top.
std::vector<WindowId> XSession::stacking() const {
    const QString out =
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")}).out;
    const qsizetype hash = out.indexOf(u'#');
    return hash < 0 ? std::vector<WindowId>{} : parse_ids(out.mid(hash + 1));
}

QRect XSession::geometry(WindowId id) const {
    const QString out = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id)}).out;
    // Each label is followed by a colon, whitespace and a signed integer, since a window can lie
    // partly off screen. A field that is absent gives -1.
    auto field = [&](const char* name) {
        const QRegularExpression re(QString::fromLatin1(name) + QStringLiteral(":\\s+(-?\\d+)"));
        const auto m = re.match(out);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                 field("Height"));
}

WindowId XSession::parent_of(WindowId id) const {
    const QString out =
        run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(id), QStringLiteral("-tree")}).out;
    // The pattern takes lowercase hex only; no match gives 0, which ends the walk in docked_icon.
    static const QRegularExpression re(QStringLiteral("Parent window id: (0x[0-9a-f]+)"));
    const auto m = re.match(out);
    return m.hasMatch() ? parse_id(m.captured(1)).value_or(0) : 0;
}

// A window of this class counts as docked when a trayer window is one of its ancestors within
// eight parent steps. The first such window in xdotool's order is returned, and 0 if none is
// found.
WindowId XSession::docked_icon(const QString& wm_class) const {
    const std::vector<WindowId> hosts = parse_ids(
        run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("^trayer$")})
            .out);
    const std::vector<WindowId> candidates = parse_ids(
        run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("^") + wm_class + QStringLiteral("$")})
            .out);
    for (WindowId c : candidates) {
        // The walk stops at 0, which comes from a failed lookup or a parent shown as 0x0, or after
        // eight hops.
        for (WindowId w = parent_of(c), hops = 0; w != 0 && hops < 8; w = parent_of(w), ++hops)
            if (std::find(hosts.begin(), hosts.end(), w) != hosts.end()) return c;
    }
    return 0;
}

std::vector<WindowId> XSession::windows_of_class(const QString& wm_class) const {
    // --onlyvisible limits the result to mapped windows, unlike the search in docked_icon.
    return parse_ids(run(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                          QStringLiteral("^") + wm_class + QStringLiteral("$")})
                         .out);
}

bool XSession::request_close(WindowId id) const {
    // -i reads the argument as a numeric window id. A zero exit means wmctrl sent the close
    // request, not that the window has closed.
    return run(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-c"), QString::number(id)})
               .exit_code == 0;
}

// The relative nudge moves the pointer one pixel right, so a click asked for at (10, 5) lands at
// (11, 5) in the window. True when xdotool exits 0.
bool XSession::click(WindowId id, int x, int y, int button) const {
    // Moves there first and nudges the pointer, so that the widget sees it
    // hover before the click (a menu acts only on the entry under a pointer
    // that has moved over it).
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(id), QString::number(x),
                QString::number(y), QStringLiteral("sleep"), QStringLiteral("0.1"),
                QStringLiteral("mousemove_relative"), QStringLiteral("1"), QStringLiteral("0"),
                QStringLiteral("sleep"), QStringLiteral("0.1"), QStringLiteral("click"), QString::number(button)})
               .exit_code == 0;
}

bool XSession::screenshot(WindowId id, const QString& path) const {
    // An id of 0 captures the whole screen through "root". The 15 s timeout allows for a large
    // capture.
    return run(QStringLiteral("import"),
               {QStringLiteral("-window"), id == 0 ? QStringLiteral("root") : QString::number(id), path}, 15000)
               .exit_code == 0;
}

}  // namespace sonvara::testing
