#include "startup.h"

#include "app_icon.h"
#include "app_identity.h"
#include "capture_pacer.h"
#include "audio_resume_native_filter.h"
#include "backends/platform_audio.h"
#include "debug_log.h"
#include "file_places.h"
#include "mixer_window.h"
#include "process_setup.h"
#include "program_folder.h"
#include "single_instance.h"
#include "value_notation.h"

#if defined(__linux__)
#include "logind_resume_watcher.h"
#endif

#include <QApplication>
#include <QLocalServer>
#include <QPixmapCache>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>

namespace sonvara {

std::function<void()> resume_refresh_for(MixerWindow& window) {
    return [&window] {
        // Precise: a coarse timer may fire up to 5 % early.
        QTimer::singleShot(900, Qt::PreciseTimer, &window, &MixerWindow::refresh_audio_backend);
    };
}

int run_sonvara(int argc, char** argv) {
    if (set_process_title(APP_NAME) == ProcessTitleResult::failed) {
        std::fputs("Sonvara: der Prozessname konnte nicht gesetzt werden\n", stderr);
        return 1;
    }
#ifndef _WIN32
    // On X11, Qt hands the repainted rows to the display server through
    // shared memory and waits for the server's note that it has copied them:
    // one more wake-up of the program per repaint, thirty times a second,
    // for a few rows of a meter. Sent over the connection they cost neither.
    // Set before the sound server connection's thread starts, as that thread
    // reads the environment whenever it connects.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
#endif
    // PortAudio and the peak routine are linked into the executable: a
    // process that runs at all has them, so there is nothing to look for.
    install_platform_audio();
    detach_console();
    set_windows_app_id();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(app_icon());
    // The style sheet gives every styled control a palette of its own on each
    // paint, so the pixmaps the base style caches under the palette's key are
    // never found again: the cache only fills, by a few kilobytes per device
    // refresh, and a smaller limit only slows that down. Nothing here paints
    // often enough to gain from it, so it is off.
    QPixmapCache::setCacheLimit(0);

    QString no_channel;
    const QString server_name = single_instance_name(&no_channel);
    ProbeResult probe = ProbeResult::no_server;
    if (!server_name.isEmpty()) {
        probe = hand_over_to_running_instance(server_name);
        if (probe == ProbeResult::handed_over) return 0;
    }

    // Only the first instance touches the files.
    const FilePlaces places =
        choose_file_places(program_folder(), QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation),
                           QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    set_debug_log_folder(places.log_folder);
    set_settings_file_path(places.settings_file);

    QLocalServer server;
    if (server_name.isEmpty())
        debug_log(QStringLiteral("[Instanz] kein eigener Laufzeitordner, kein Einzelstart: ") + no_channel);
    else if (!listen_for_show_requests(server, server_name, probe))
        debug_log(QStringLiteral("[Instanz] listen fehlgeschlagen: name=") + repr_text(server_name) +
                  QStringLiteral(" error=") + repr_text(server.errorString()));

    MixerWindow window;
    window.setWindowIcon(app_icon());
    // Lives with the window; from now on the capture follows whether anybody
    // sees the meters.
    new CapturePacer(window);
    window.show();

    // Lives, installed, as long as the application runs.
    AudioResumeNativeFilter mixer_resume_filter(resume_refresh_for(window));
    app.installNativeEventFilter(&mixer_resume_filter);
#if defined(__linux__)
    LogindResumeWatcher logind_resume(resume_refresh_for(window));
#endif

    QObject::connect(&server, &QLocalServer::newConnection, &window,
                     [&server, &window] { handle_show_request(server, [&window] { window.show_window(); }); });

    return QApplication::exec();
}

}  // namespace sonvara
