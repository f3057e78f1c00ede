#include "private_pulse.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <cstdlib>

namespace sonvara::testing {

namespace {

// Module arguments quote their values; the property list inside one takes
// the other quote, so a description holds neither quote character.
QString quoted_description(const QString& description) {
    return QStringLiteral("\"device.description='%1'\"").arg(description);
}

}  // namespace

bool running_in_ci() {
    const QByteArray ci = qgetenv("CI");
    return !ci.isEmpty() && ci != "0" && ci.toLower() != "false";
}

PrivatePulseDaemon::PrivatePulseDaemon(std::vector<NullDevice> sinks,
                                       std::vector<NullDevice> sources)
    : dir_(QDir::tempPath() + QStringLiteral("/sonvara-pulse-XXXXXX")),
      sinks_(std::move(sinks)),
      sources_(std::move(sources)) {
    QDir(dir_.path()).mkpath(QStringLiteral("runtime"));
    QDir(dir_.path()).mkpath(QStringLiteral("home"));
}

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

QString PrivatePulseDaemon::server() const {
    return QStringLiteral("unix:") + dir_.path() + QStringLiteral("/native");
}

QProcessEnvironment PrivatePulseDaemon::client_environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.path() + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), dir_.path() + QStringLiteral("/client.conf"));
    env.insert(QStringLiteral("PULSE_COOKIE"), dir_.path() + QStringLiteral("/cookie"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path() + QStringLiteral("/runtime"));
    return env;
}

void PrivatePulseDaemon::use_in_this_process() {
    const QProcessEnvironment env = client_environment();
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_CLIENTCONFIG",
                             "PULSE_COOKIE", "XDG_RUNTIME_DIR"}) {
        const QByteArray key(name);
        std::optional<QByteArray> old;
        if (qEnvironmentVariableIsSet(name)) old = qgetenv(name);
        saved_env_.emplace_back(key, old);
        qputenv(name, env.value(QString::fromLatin1(name)).toLocal8Bit());
    }
}

void PrivatePulseDaemon::write_config() const {
    QString script;
    script += QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1/native\n")
                  .arg(dir_.path());
    for (const NullDevice& s : sinks_)
        script += QStringLiteral("load-module module-null-sink sink_name=%1 sink_properties=%2\n")
                      .arg(s.name, quoted_description(s.description));
    for (const NullDevice& s : sources_)
        script += QStringLiteral("load-module module-null-source source_name=%1 description=\"%2\"\n")
                      .arg(s.name, s.description);
    if (!sinks_.empty())
        script += QStringLiteral("set-default-sink %1\n").arg(sinks_.front().name);
    if (!sources_.empty())
        script += QStringLiteral("set-default-source %1\n").arg(sources_.front().name);

    QFile f(dir_.path() + QStringLiteral("/default.pa"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(script.toUtf8());
    QFile c(dir_.path() + QStringLiteral("/client.conf"));
    if (c.open(QIODevice::WriteOnly | QIODevice::Truncate)) c.write("autospawn = no\n");
}

bool PrivatePulseDaemon::start(QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why + QStringLiteral("; log: ") + log_tail();
        kill();
        return false;
    };
    if (const auto tool = missing_tool()) return fail(*tool + QStringLiteral(" not installed"));
    kill();
    write_config();
    QFile::remove(dir_.path() + QStringLiteral("/native"));

    QProcessEnvironment env = client_environment();
    env.insert(QStringLiteral("HOME"), dir_.path() + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path() + QStringLiteral("/home/.config"));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.path() + QStringLiteral("/state"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("PULSE_SERVER"));

    daemon_ = std::make_unique<QProcess>();
    daemon_->setProcessEnvironment(env);
    daemon_->setStandardOutputFile(QProcess::nullDevice());
    daemon_->setStandardErrorFile(QProcess::nullDevice());
    daemon_->start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("-F"), dir_.path() + QStringLiteral("/default.pa"),
                    QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-module-loading=no"),
                    QStringLiteral("--log-level=info"),
                    QStringLiteral("--log-target=file:") + dir_.path() + QStringLiteral("/pulse.log")});
    if (!daemon_->waitForStarted(5000)) return fail(QStringLiteral("pulseaudio did not start"));

    for (int i = 0; i < 100; ++i) {
        if (daemon_->state() != QProcess::Running)
            return fail(QStringLiteral("pulseaudio exited early"));
        if (QFile::exists(dir_.path() + QStringLiteral("/native")) &&
            pactl({QStringLiteral("info")}, 2000).exit_code == 0)
            return true;
        QThread::msleep(100);
    }
    return fail(QStringLiteral("pulseaudio did not answer within 10 s"));
}

void PrivatePulseDaemon::kill() {
    if (!daemon_) return;
    if (daemon_->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(daemon_->processId()), SIGKILL);
        daemon_->waitForFinished(5000);
    }
    daemon_.reset();
}

bool PrivatePulseDaemon::running() const {
    return daemon_ && daemon_->state() == QProcess::Running;
}

CommandResult PrivatePulseDaemon::pactl(const QStringList& args, int timeout_ms) const {
    QProcess p;
    p.setProcessEnvironment(client_environment());
    p.start(QStringLiteral("pactl"), args);
    CommandResult r;
    if (!p.waitForStarted(timeout_ms)) return r;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

bool PrivatePulseDaemon::play_tone(const QString& sink, double amplitude, double seconds,
                                   double frequency) {
    const QString wav = QStringLiteral("%1/tone_%2.wav").arg(dir_.path(), QString::number(players_.size()));
    QProcess sox;
    sox.start(QStringLiteral("sox"),
              {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
               QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-b"), QStringLiteral("16"),
               wav, QStringLiteral("synth"), QString::number(seconds), QStringLiteral("sine"),
               QString::number(frequency), QStringLiteral("vol"), QString::number(amplitude)});
    if (!sox.waitForFinished(10000) || sox.exitCode() != 0) return false;

    auto player = std::make_unique<QProcess>();
    player->setProcessEnvironment(client_environment());
    player->start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, wav});
    if (!player->waitForStarted(5000)) return false;
    players_.push_back(std::move(player));
    return true;
}

void PrivatePulseDaemon::stop_tones() {
    for (auto& p : players_) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(2000);
        }
    }
    players_.clear();
}

QString PrivatePulseDaemon::log_tail() const {
    QFile f(dir_.path() + QStringLiteral("/pulse.log"));
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("(no log)");
    const QByteArray all = f.readAll();
    return QString::fromUtf8(all.right(2000));
}

}  // namespace sonvara::testing
