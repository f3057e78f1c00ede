// How long a sound server that hangs with its socket open holds the window:
// the two fixed strips, "Desktop" and "Mikrofon", run on the PulseAudio
// backends as start-up installs them, against a private daemon with a tone
// in each source. The daemon is stopped (SIGSTOP) for a while, and a 10 ms
// timer on the GUI thread measures how late the event loop lets it fire:
// every gap beyond the timer's period by more than the jitter floor counts
// as the GUI thread held; halfway through, the Desktop strip's mute button
// is clicked. Then the daemon is continued (SIGCONT), both volumes are
// changed with pactl, and the run reports how long it took until both strips
// capture again and show the new volumes, and whether the mute reached the
// daemon.
//
//   sonvara_stopped_daemon [--seconds S] [--baseline S] [--recover-limit S]
//
// A benchmark, not a test: it prints its figures against the limits (2 % of
// the stopped time held, no hold above 250 ms, both strips back within 5 s)
// and fails only when it cannot measure.

#include "audio_backends.h"
#include "audio_sampler.h"
#include "backends/platform_audio.h"
#include "channel_strip.h"
#include "debug_log.h"
#include "private_pulse.h"
#include "scaled_slider.h"

#include <QApplication>
#include <QPushButton>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace sonvara;
using namespace sonvara::testing;

constexpr int kProbeMs = 10;
// Gaps up to this much beyond the probe's period are timer jitter and the
// strips' own painting, not a wait for the server.
constexpr double kJitterFloor = 0.005;

const QString kDeskSink = QStringLiteral("spk_desk");
const QString kDeskText = QStringLiteral("Lautsprecher Büro");
const ToneMicrophone kMic{{QStringLiteral("mic_studio"), QStringLiteral("Mikrofon Studio")},
                          {QStringLiteral("mic_feed"), QStringLiteral("Zuspielung")}};

// The lateness of a periodic timer on the GUI thread.
class HoldProbe {
public:
    HoldProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kProbeMs);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }

    void start() {
        held_ = longest_ = 0.0;
        holds_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void stop() {
        tick();
        timer_.stop();
    }

    [[nodiscard]] double held() const { return held_; }
    [[nodiscard]] double longest() const { return longest_; }
    [[nodiscard]] int holds() const { return holds_; }

private:
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        const double late = static_cast<double>(now - last_) * 1e-9 - kProbeMs * 1e-3;
        last_ = now;
        if (late <= kJitterFloor) return;
        held_ += late;
        longest_ = std::max(longest_, late);
        ++holds_;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    double held_ = 0.0;
    double longest_ = 0.0;
    int holds_ = 0;
};

// Runs the event loop for `seconds`.
void run_for(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000.0), &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done()` holds, looking every 20 ms, at most for
// `limit` seconds; the seconds it took, or a negative number.
double run_until(const std::function<bool()>& done, double limit) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    double took = -1.0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) {
            took = static_cast<double>(clock.nsecsElapsed()) * 1e-9;
            loop.quit();
        } else if (static_cast<double>(clock.nsecsElapsed()) * 1e-9 > limit) {
            loop.quit();
        }
    });
    poll.start(20);
    loop.exec();
    return took;
}

bool capturing_since(const ChannelStrip& strip, double since) {
    return strip.sampler && strip.sampler->_running &&
           strip.sampler->last_activity.load() > since && strip.sampler->get_peak() > 0.0;
}

double option(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
    return fallback;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "stopped_daemon: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: sonvara_stopped_daemon [--seconds S] [--baseline S] "
                        "[--recover-limit S]\n");
            return 0;
        }
    }
    const double stopped_seconds = option(argc, argv, "--seconds", 60.0);
    const double baseline_seconds = option(argc, argv, "--baseline", 10.0);
    const double recover_limit = option(argc, argv, "--recover-limit", 30.0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    if (const auto missing = PrivatePulseDaemon::missing_tool())
        return fail("missing " + missing->toStdString());
    PrivatePulseDaemon daemon({{kDeskSink, kDeskText}}, {}, {kMic});
    QString error;
    if (!daemon.start(&error)) return fail("daemon: " + error.toStdString());
    daemon.use_in_this_process();
    daemon.pactl({QStringLiteral("set-default-sink"), kDeskSink});
    if (!daemon.play_tone(kDeskSink, 0.5) || !daemon.play_tone(kMic.feed.name, 0.5))
        return fail("cannot play the tones");

    QApplication app(argc, argv);
    QTemporaryDir log_dir;
    set_debug_log_folder(log_dir.path());
    install_platform_audio();

    ChannelStrip desktop(QStringLiteral("Desktop"), QStringLiteral("output"));
    ChannelStrip microphone(QStringLiteral("Mikrofon"), QStringLiteral("input"));
    const int desk_row = desktop.device_combo->findText(kDeskText + QStringLiteral(" [Loopback] [Loop]"));
    if (desk_row < 0) {
        for (int i = 0; i < desktop.device_combo->count(); ++i)
            std::fprintf(stderr, "  entry: %s\n", qPrintable(desktop.device_combo->itemText(i)));
        return fail("no loopback entry for the desk sink");
    }
    desktop.device_combo->setCurrentIndex(desk_row);
    desktop.show();
    microphone.show();
    if (run_until([&] { return capturing_since(desktop, 0.0) && capturing_since(microphone, 0.0); },
                  10.0) < 0.0)
        return fail("the strips do not capture");
    if (!desktop.hw_volume || !microphone.hw_volume) return fail("a strip has no endpoint bound");

    // A raw volume a hair above the whole percent, so that the strip shows
    // that percent however it rounds.
    const auto raw = [](int percent) { return QString::number(percent * 65536 / 100 + 1); };
    const int desk_before = 42;
    const int mic_before = 58;
    daemon.pactl({QStringLiteral("set-sink-volume"), kDeskSink, raw(desk_before)});
    daemon.pactl({QStringLiteral("set-source-volume"), kMic.source.name, raw(mic_before)});
    daemon.pactl({QStringLiteral("set-sink-mute"), kDeskSink, QStringLiteral("0")});
    if (run_until([&] { return desktop.slider->value() == desk_before &&
                               microphone.slider->value() == mic_before; },
                  10.0) < 0.0)
        return fail("the strips do not follow the volumes set with pactl");

    HoldProbe probe;
    std::printf("== baseline: %.0f s with the daemon answering\n", baseline_seconds);
    probe.start();
    run_for(baseline_seconds);
    probe.stop();
    std::printf("   GUI thread held %.2f %% of the time, longest hold %.0f ms (%d holds)\n",
                100.0 * probe.held() / baseline_seconds, probe.longest() * 1000.0,
                probe.holds());

    std::printf("== daemon stopped (SIGSTOP) for %.0f s\n", stopped_seconds);
    if (!daemon.pause()) return fail("cannot stop the daemon");
    probe.start();
    run_for(stopped_seconds / 2);
    QElapsedTimer click;
    click.start();
    desktop.btn_mute->click();
    const double click_took = static_cast<double>(click.nsecsElapsed()) * 1e-9;
    run_for(stopped_seconds / 2);
    probe.stop();
    const double held_percent = 100.0 * probe.held() / stopped_seconds;
    std::printf("   GUI thread held %.1f s of %.0f s = %.1f %% (limit 2 %%), longest hold %.0f ms "
                "(limit 250 ms), %d holds\n",
                probe.held(), stopped_seconds, held_percent, probe.longest() * 1000.0,
                probe.holds());
    std::printf("   volumes shown: Desktop %d%% (before %d%%), Mikrofon %d%% (before %d%%)\n",
                desktop.slider->value(), desk_before, microphone.slider->value(), mic_before);
    std::printf("   Desktop's mute click took %.0f ms; the button is %s at the end\n",
                click_took * 1000.0, desktop.btn_mute->isChecked() ? "on" : "off (flipped back)");

    if (!daemon.resume()) return fail("cannot continue the daemon");
    const double resumed = clock_backend().now();
    QElapsedTimer since_resume;
    since_resume.start();
    const int desk_new = 37;
    const int mic_new = 63;
    daemon.pactl({QStringLiteral("set-sink-volume"), kDeskSink, raw(desk_new)});
    daemon.pactl({QStringLiteral("set-source-volume"), kMic.source.name, raw(mic_new)});
    const double pactl_took = static_cast<double>(since_resume.nsecsElapsed()) * 1e-9;
    const auto back = [&](ChannelStrip& strip, int volume) {
        return capturing_since(strip, resumed) && strip.slider->value() == volume;
    };
    double desk_back = -1.0;
    double mic_back = -1.0;
    run_until(
        [&] {
            const double now = static_cast<double>(since_resume.nsecsElapsed()) * 1e-9;
            if (desk_back < 0.0 && back(desktop, desk_new)) desk_back = now;
            if (mic_back < 0.0 && back(microphone, mic_new)) mic_back = now;
            return desk_back >= 0.0 && mic_back >= 0.0;
        },
        recover_limit);
    std::printf("== daemon continued (SIGCONT); new volumes set with pactl within %.2f s\n",
                pactl_took);
    const auto report = [&](const char* name, const ChannelStrip& strip, double took,
                            int volume) {
        if (took < 0.0)
            std::printf("   %-8s not back after %.0f s: running %d, last block %.1f s after the "
                        "daemon answered, peak %.3f, slider %d%% (wanted %d%%)\n",
                        name, recover_limit, strip.sampler && strip.sampler->_running,
                        strip.sampler ? strip.sampler->last_activity.load() - resumed : -1.0,
                        strip.sampler ? strip.sampler->get_peak() : -1.0, strip.slider->value(),
                        volume);
        else
            std::printf("   %-8s captures and shows %d%% %.2f s after the daemon answers "
                        "(limit 5 s)\n",
                        name, volume, took);
    };
    report("Desktop", desktop, desk_back, desk_new);
    report("Mikrofon", microphone, mic_back, mic_new);
    std::printf("   both back after %.2f s\n", std::max(desk_back, mic_back));
    const bool muted = run_until([&] { return daemon.muted(true, kDeskSink); }, 5.0) >= 0.0;
    std::printf("   the mute clicked while stopped %s the daemon\n",
                muted ? "reached" : "did not reach");
    return 0;
}
