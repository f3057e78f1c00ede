/*
 * Runs a private sound server as child processes inside a temporary folder, offering named null
 * sinks, null sources and tone microphones to tests. For PulseAudio, start() writes a startup
 * script and waits until pactl answers on the folder's socket. For PipeWire, it launches a session
 * bus, pipewire, wireplumber and pipewire-pulse in that order, then loads sinks through pactl.
 * Clients reach the server through client_environment(), or through use_in_this_process(), whose
 * changes the destructor undoes newest first. Tones are rendered by sox and played by paplay;
 * pause() and resume() stop and continue the server, and kill() ends every child.
 */
#include "private_pulse.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <cstdlib>

namespace sonvara::testing {

namespace {

// Module arguments quote their values; the property list inside one takes
// the other quote, so a description holds neither quote character.
QString quoted_description(const QString& description) {
    // For example, the description Mic A becomes "device.description='Mic A'", the double quotes
    // being part of the text.
    return QStringLiteral("\"device.description='%1'\"").arg(description);
}

}  // namespace

bool running_in_ci() {
    const QByteArray ci = qgetenv("CI");
    // Any nonempty value counts except 0 and false in any case. CI=1 or CI=true counts; CI=FALSE
    // does not.
    return !ci.isEmpty() && ci != "0" && ci.toLower() != "false";
}

// The XXXXXX lets QTemporaryDir choose a unique name. runtime and home are created at once,
// because the environments built later point at them.
PrivatePulseDaemon::PrivatePulseDaemon(std::vector<NullDevice> sinks,
                                       std::vector<NullDevice> sources,
                                       std::vector<ToneMicrophone> microphones,
                                       SoundServer sound_server)
    : dir_(QDir::tempPath() + QStringLiteral("/sonvara-pulse-XXXXXX")),
      sinks_(std::move(sinks)),
      sources_(std::move(sources)),
      microphones_(std::move(microphones)),
      sound_server_(sound_server) {
    QDir(dir_.path()).mkpath(QStringLiteral("runtime"));
    QDir(dir_.path()).mkpath(QStringLiteral("home"));
}

// Tone players go first, then the server and its helpers. Saved environment values are restored
// newest first, so a name changed twice ends at the value it had before the first change.
PrivatePulseDaemon::~PrivatePulseDaemon() {
    stop_tones();
    kill();
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second)
            qputenv(it->first.constData(), *it->second);
        else
            qunsetenv(it->first.constData());
    }
}

std::optional<QString> PrivatePulseDaemon::missing_tool() {
    for (const char* tool : {"pulseaudio", "pactl", "paplay", "sox"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QString::fromLatin1(tool);
    return std::nullopt;
}

// Besides pactl, paplay and sox, which both variants use, PipeWire needs its own servers and a
// session bus.
std::optional<QString> PrivatePulseDaemon::missing_program() const {
    if (sound_server_ == SoundServer::PulseAudio) return missing_tool();
    for (const char* tool : {"pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon", "pactl",
                             "paplay", "sox"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QString::fromLatin1(tool);
    return std::nullopt;
}

QString PrivatePulseDaemon::server() const {
    // PipeWire's pulse server listens in the runtime folder.
    if (sound_server_ == SoundServer::PipeWire)
        return QStringLiteral("unix:") + dir_.path() + QStringLiteral("/runtime/pulse/native");
    return QStringLiteral("unix:") + dir_.path() + QStringLiteral("/native");
}

QProcessEnvironment PrivatePulseDaemon::client_environment() const {
    // Starts from the whole process environment and overrides only the variables that locate the
    // private server, its runtime folder, the client config (autospawn off) and the cookie.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.path() + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), dir_.path() + QStringLiteral("/client.conf"));
    env.insert(QStringLiteral("PULSE_COOKIE"), dir_.path() + QStringLiteral("/cookie"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path() + QStringLiteral("/runtime"));
    return env;
}

void PrivatePulseDaemon::set_env(const char* name, const QByteArray& value) {
    std::optional<QByteArray> old;
    // old stays empty for an unset name, so the destructor unsets it again instead of setting it
    // to an empty value.
    if (qEnvironmentVariableIsSet(name)) old = qgetenv(name);
    // Set already: left alone, as a connection's thread may be reading the
    // environment by now.
    if (old == value) return;
    saved_env_.emplace_back(QByteArray(name), old);
    qputenv(name, value);
}

void PrivatePulseDaemon::use_in_this_process() {
    const QProcessEnvironment env = client_environment();
    // The same five variables a client child would get, each change recorded for the destructor.
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_CLIENTCONFIG",
                             "PULSE_COOKIE", "XDG_RUNTIME_DIR"})
        set_env(name, env.value(QString::fromLatin1(name)).toLocal8Bit());
}

bool PrivatePulseDaemon::use_alsa_pulse_device_in_this_process() {
    // PortAudio then probes nothing else of the machine: no JACK, no OSS,
    // no sound cards.
    QFile conf(dir_.path() + QStringLiteral("/asound.conf"));
    // Returns false if the file cannot be written, leaving ALSA_CONFIG_PATH unchanged. The file
    // sends both the pulse and the default PCM and control devices to the pulse plugin.
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    conf.write("pcm.pulse { type pulse }\nctl.pulse { type pulse }\n"
               "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    conf.close();
    set_env("ALSA_CONFIG_PATH", conf.fileName().toLocal8Bit());
    return true;
}

void PrivatePulseDaemon::write_config() const {
    QString script;
    // The native protocol listens with anonymous access on <folder>/native, which is the address
    // server() gives for PulseAudio.
    script += QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1/native\n")
                  .arg(dir_.path());
    for (const NullDevice& s : sinks_)
        script += QStringLiteral("load-module module-null-sink sink_name=%1 sink_properties=%2\n")
                      .arg(s.name, quoted_description(s.description));
    for (const NullDevice& s : sources_)
        script += QStringLiteral("load-module module-null-source source_name=%1 description=\"%2\"\n")
                      .arg(s.name, s.description);
    // A tone microphone is a null sink that tones are played into, plus a remap source on that
    // sink's monitor, so what is played comes out as a source.
    for (const ToneMicrophone& m : microphones_) {
        script += QStringLiteral("load-module module-null-sink sink_name=%1 sink_properties=%2\n")
                      .arg(m.feed.name, quoted_description(m.feed.description));
        script += QStringLiteral("load-module module-remap-source source_name=%1 master=%2.monitor "
                                 "source_properties=%3\n")
                      .arg(m.source.name, m.feed.name, quoted_description(m.source.description));
    }
    if (!sinks_.empty())
        script += QStringLiteral("set-default-sink %1\n").arg(sinks_.front().name);
    // The default source is the first plain source if there is one, otherwise the first
    // microphone's source.
    if (!sources_.empty())
        script += QStringLiteral("set-default-source %1\n").arg(sources_.front().name);
    else if (!microphones_.empty())
        script += QStringLiteral("set-default-source %1\n").arg(microphones_.front().source.name);

    QFile f(dir_.path() + QStringLiteral("/default.pa"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(script.toUtf8());
    QFile c(dir_.path() + QStringLiteral("/client.conf"));
    // autospawn = no keeps clients from starting a server of their own when this one cannot be
    // reached.
    if (c.open(QIODevice::WriteOnly | QIODevice::Truncate)) c.write("autospawn = no\n");
}

bool PrivatePulseDaemon::start(QString* error) {
    // Every failure of the PulseAudio path reports its reason with the tail of pulse.log, and
    // leaves no child running.
    auto fail = [&](const QString& why) {
        if (error) *error = why + QStringLiteral("; log: ") + log_tail();
        kill();
        return false;
    };
    if (const auto tool = missing_program()) return fail(*tool + QStringLiteral(" not installed"));
    // A server from an earlier start() is killed first, so start() can be called again.
    kill();
    if (sound_server_ == SoundServer::PipeWire) return start_pipewire(error);
    write_config();
    // The old socket is removed, so its appearance below shows that the new server is listening.
    QFile::remove(dir_.path() + QStringLiteral("/native"));

    QProcessEnvironment env = client_environment();
    env.insert(QStringLiteral("HOME"), dir_.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path() + QStringLiteral("/home/.config"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.path() + QStringLiteral("/state"));
    // Removed so the server inherits neither the user's session bus nor a server address of its
    // own.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("PULSE_SERVER"));

    daemon_ = std::make_unique<ChildProcess>();
    // -n skips the default script and -F loads the one just written. --daemonize=no keeps the
    // child itself as the server, so running() and the signals reach it. --exit-idle-time=-1 keeps
    // it up without clients, and the log goes to pulse.log for log_tail().
    if (!daemon_->start(QStringLiteral("pulseaudio"),
                        {QStringLiteral("-n"), QStringLiteral("-F"), dir_.path() + QStringLiteral("/default.pa"),
                         QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                         QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-module-loading=no"),
                         QStringLiteral("--log-level=info"),
                         QStringLiteral("--log-target=file:") + dir_.path() + QStringLiteral("/pulse.log")},
                        env))
        return fail(QStringLiteral("pulseaudio did not start"));

    // A ceiling that only a daemon that never comes up reaches.
    QElapsedTimer waited;
    waited.start();
    // Checked every 50 ms: a server that has exited fails at once; it counts as ready once the
    // socket exists and pactl info succeeds.
    while (waited.elapsed() < 60000) {
        if (!daemon_->running())
            return fail(QStringLiteral("pulseaudio exited early"));
        if (QFile::exists(dir_.path() + QStringLiteral("/native")) &&
            pactl({QStringLiteral("info")}).exit_code == 0)
            return true;
        QThread::msleep(50);
    }
    return fail(QStringLiteral("pulseaudio did not answer within 60 s"));
}

bool PrivatePulseDaemon::start_pipewire(QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        kill();
        return false;
    };
    // Sinks here are loaded through pactl once the servers answer, and there is no script for
    // sources or remapped microphones.
    if (!sources_.empty() || !microphones_.empty())
        return fail(QStringLiteral("the PipeWire variant offers sinks only"));
    // Every child shares env: its config, state and runtime folders lie under the temporary
    // folder, and its session bus is the folder's own.
    const QString runtime = dir_.path() + QStringLiteral("/runtime");
    QProcessEnvironment env = client_environment();
    env.insert(QStringLiteral("HOME"), dir_.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path() + QStringLiteral("/home/.config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir_.path() + QStringLiteral("/home/.state"));
    env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + dir_.path() + QStringLiteral("/bus"));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), runtime + QStringLiteral("/pulse"));
    env.remove(QStringLiteral("PULSE_SERVER"));
    env.remove(QStringLiteral("DISPLAY"));

    // Up to 100 checks 100 ms apart, about the 10 s named in the message below.
    auto wait_for = [](auto condition) {
        for (int i = 0; i < 100; ++i) {
            if (condition()) return true;
            QThread::msleep(100);
        }
        return false;
    };
    // Helpers are kept in launch order; kill() takes them from the back, so they end newest first.
    auto launch = [&](const QString& program, const QStringList& args) {
        auto child = std::make_unique<ChildProcess>();
        if (!child->start(program, args, env)) return false;
        helpers_.push_back(std::move(child));
        return true;
    };
    // The session manager wants a session bus; this one is the test's own.
    if (!launch(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                 QStringLiteral("--address=unix:path=") + dir_.path() + QStringLiteral("/bus")}) ||
        !wait_for([&] { return QFile::exists(dir_.path() + QStringLiteral("/bus")); }))
        return fail(QStringLiteral("dbus-daemon did not come up"));
    if (!launch(QStringLiteral("pipewire"), {}) ||
        !wait_for([&] { return QFile::exists(runtime + QStringLiteral("/pipewire-0")); }))
        return fail(QStringLiteral("pipewire did not come up"));
    if (!launch(QStringLiteral("wireplumber"), {}))
        return fail(QStringLiteral("wireplumber did not start"));
    // pipewire-pulse becomes daemon_, so running(), pause() and resume() act on it.
    daemon_ = std::make_unique<ChildProcess>();
    if (!daemon_->start(QStringLiteral("pipewire-pulse"), {}, env))
        return fail(QStringLiteral("pipewire-pulse did not start"));
    if (!wait_for([&] {
            // Each pactl attempt here is given 2000 ms.
            return QFile::exists(runtime + QStringLiteral("/pulse/native")) &&
                   pactl({QStringLiteral("info")}, 2000).exit_code == 0;
        }))
        return fail(QStringLiteral("pipewire-pulse did not answer within 10 s"));
    for (const NullDevice& s : sinks_)
        if (!load_null_sink(s)) return fail(QStringLiteral("no null sink ") + s.name);
    if (!sinks_.empty() &&
        pactl({QStringLiteral("set-default-sink"), sinks_.front().name}).exit_code != 0)
        return fail(QStringLiteral("no default sink"));
    return true;
}

void PrivatePulseDaemon::kill() {
    // Each killed child is waited for up to 5 s. The server goes first, then the helpers, newest
    // first.
    if (daemon_ && daemon_->signal(SIGKILL)) daemon_->wait(5000);
    daemon_.reset();
    while (!helpers_.empty()) {
        if (helpers_.back()->signal(SIGKILL)) helpers_.back()->wait(5000);
        helpers_.pop_back();
    }
}

bool PrivatePulseDaemon::running() const {
    return daemon_ && daemon_->running();
}

namespace {

// Whether every thread of the process has stopped (state T in /proc); each
// stops itself only once it runs, which on a loaded machine takes a while.
bool stopped(pid_t pid) {
    // The stat line reads pid, then (name), then the state. The name may itself hold ')', so the
    // last one is used, and the state is two characters after it. For example, "42 (pulseaudio) T
    // 1 ..." gives T.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')');
    // end > 0 also covers a line without ')'.
    return end > 0 && line.mid(end + 2, 1) == "T";
}

// Polls until the process has (not) stopped; a ceiling only a hang reaches.
bool wait_stopped(pid_t pid, bool wanted) {
    QElapsedTimer waited;
    waited.start();
    // Checked every 1 ms, giving up after 30 s.
    while (stopped(pid) != wanted) {
        if (waited.elapsed() > 30000) return false;
        QThread::msleep(1);
    }
    return true;
}

}  // namespace

bool PrivatePulseDaemon::pause() {
    // True only when there is a server, the signal was sent, and /proc then shows it stopped.
    return daemon_ && daemon_->signal(SIGSTOP) && wait_stopped(daemon_->pid(), true);
}

bool PrivatePulseDaemon::resume() {
    return daemon_ && daemon_->signal(SIGCONT) && wait_stopped(daemon_->pid(), false);
}

CommandResult PrivatePulseDaemon::pactl(const QStringList& args, int timeout_ms) const {
    ChildProcess p;
    CommandResult r;
    // A pactl that cannot start or does not finish gives the result with its default values.
    if (!p.start(QStringLiteral("pactl"), args, client_environment(), ChildProcess::Output::Collect))
        return r;
    // A pactl that does not finish in time is killed when p goes.
    if (!p.wait(timeout_ms)) return r;
    r.exit_code = p.exit_code();
    r.out = QString::fromUtf8(p.out());
    r.err = QString::fromUtf8(p.err());
    return r;
}

std::optional<int> PrivatePulseDaemon::load_null_sink(const NullDevice& sink,
                                                      const QStringList& arguments) {
    const CommandResult r = pactl(QStringList{QStringLiteral("load-module"),
                                              QStringLiteral("module-null-sink"),
                                              QStringLiteral("sink_name=") + sink.name,
                                              QStringLiteral("sink_properties=") +
                                                  quoted_description(sink.description)} +
                                  arguments);
    bool numeric = false;
    // load-module prints the new module's index; for example, the output "27\n" gives 27. A
    // nonzero exit or output that is not a number gives nullopt.
    const int index = r.out.trimmed().toInt(&numeric);
    if (r.exit_code != 0 || !numeric) return std::nullopt;
    return index;
}

bool PrivatePulseDaemon::unload_module(int index) {
    return pactl({QStringLiteral("unload-module"), QString::number(index)}).exit_code == 0;
}

std::vector<int> PrivatePulseDaemon::volumes(bool sink, const QString& device) const {
    const CommandResult r = pactl(
        {sink ? QStringLiteral("get-sink-volume") : QStringLiteral("get-source-volume"), device});
    std::vector<int> out;
    if (r.exit_code != 0) return out;
    // Only the first line is searched, and each ": <number> /" yields one channel's raw volume.
    // For example, "Volume: front-left: 65536 / 100% / 0.00 dB, front-right: 32768 / ..." gives
    // {65536, 32768}.
    static const QRegularExpression channel(QStringLiteral(":\\s*(\\d+)\\s*/"));
    for (auto it = channel.globalMatch(r.out.section(u'\n', 0, 0)); it.hasNext();)
        out.push_back(it.next().captured(1).toInt());
    return out;
}

bool PrivatePulseDaemon::muted(bool sink, const QString& device) const {
    const CommandResult r = pactl(
        {sink ? QStringLiteral("get-sink-mute") : QStringLiteral("get-source-mute"), device});
    // Any "yes" in the output counts as muted, as in "Mute: yes".
    return r.exit_code == 0 && r.out.contains(QStringLiteral("yes"));
}

bool PrivatePulseDaemon::play_tone(const QString& sink, double amplitude, double seconds,
                                   double frequency) {
    return play_stereo_tone(sink, amplitude, amplitude, seconds, frequency);
}

bool PrivatePulseDaemon::play_stereo_tone(const QString& sink, double left, double right,
                                          double seconds, double frequency) {
    // Numbered by the count of players so far, so each tone gets its own file; the third tone
    // writes tone_2.wav.
    const QString wav = QStringLiteral("%1/tone_%2.wav").arg(dir_.path(), QString::number(players_.size()));
    // A full-scale sine, then each channel scaled to its own peak.
    const QStringList sox_args{
        QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
        QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-b"), QStringLiteral("16"),
        wav, QStringLiteral("synth"), QString::number(seconds), QStringLiteral("sine"),
        QString::number(frequency), QStringLiteral("channels"), QStringLiteral("2"),
        QStringLiteral("remix"), QStringLiteral("1v%1").arg(left), QStringLiteral("2v%1").arg(right)};
    ChildProcess sox;
    if (!sox.start(QStringLiteral("sox"), sox_args, QProcessEnvironment::systemEnvironment()))
        return false;
    // sox may take up to 60 s; if it fails, no player is started.
    if (!sox.wait(60000) || sox.exit_code() != 0) return false;

    auto player = std::make_unique<ChildProcess>();
    if (!player->start(QStringLiteral("paplay"),
                       {QStringLiteral("--latency-msec=20"), QStringLiteral("--device=") + sink, wav},
                       client_environment()))
        return false;
    players_.push_back(std::move(player));
    // The player keeps running, and the call succeeds once the sink renders in short pieces.
    return wait_for_short_pieces(sink);
}

bool PrivatePulseDaemon::wait_for_short_pieces(const QString& sink) {
    // PipeWire renders in the graph's short quantum from the start: the
    // player only has to be there.
    if (sound_server_ == SoundServer::PipeWire) {
        for (int i = 0; i < 100; ++i) {
            if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")})
                     .out.trimmed()
                     .isEmpty())
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    // For PulseAudio, the sink's entry must show both the actual and the configured latency below
    // 100000 usec. For example, "Latency: 250000 usec, configured 20000 usec" means short pieces
    // were asked for but are not in effect yet.
    static const QRegularExpression latency(
        QStringLiteral("Latency: (\\d+) usec, configured (\\d+) usec"));
    bool kicked = false;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 60000) {
        const QString all = pactl({QStringLiteral("list"), QStringLiteral("sinks")}).out;
        // Splitting on "Sink #" gives one block per sink. The name line must match whole, tab and
        // newline included, so the sink out does not match out2.
        for (const QString& block : all.split(QStringLiteral("Sink #"))) {
            if (!block.contains(QStringLiteral("\tName: ") + sink + u'\n')) continue;
            const auto m = latency.match(block);
            // A matching block without a latency line ends this round's search.
            if (!m.hasMatch()) break;
            const bool short_pieces = m.captured(2).toLong() < 100000;
            if (short_pieces && m.captured(1).toLong() < 100000) return true;
            // The player is connected and asks for short pieces, but the sink
            // still renders the long one it began before: resuming it from
            // suspend starts it afresh.
            if (short_pieces && !kicked) {
                // kicked is set only when both the suspend and the resume succeed, so a failed
                // attempt is retried next round.
                kicked = pactl({QStringLiteral("suspend-sink"), sink, QStringLiteral("1")}).exit_code == 0 &&
                         pactl({QStringLiteral("suspend-sink"), sink, QStringLiteral("0")}).exit_code == 0;
            }
        }
        QThread::msleep(50);
    }
    return false;
}

void PrivatePulseDaemon::stop_tones() {
    // Each player is killed and reaped when it goes.
    players_.clear();
}

QString PrivatePulseDaemon::log_tail() const {
    QFile f(dir_.path() + QStringLiteral("/pulse.log"));
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("(no log)");
    const QByteArray all = f.readAll();
    // Only the last 2000 bytes of the log are kept, enough to end start()'s error message.
    return QString::fromUtf8(all.right(2000));
}

}  // namespace sonvara::testing
