/*
 * Runs the built program from a private copy. The constructor copies it into the folder once, and
 * each start or start_wrapped replaces any earlier QProcess with a fresh one. The queries treat a
 * missing process as not running, kill ends it with SIGKILL, and log_messages reads the log left
 * in the same folder.
 */
#include "sonvara_process.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <csignal>

namespace sonvara::testing {

namespace {

// Copies only the regular files directly inside `from`, not subfolders, and stops at the first
// failed copy, which includes a file already present in `to`.
bool copy_tree(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) return false;
    for (const QFileInfo& entry : QDir(from).entryInfoList(QDir::Files))
        if (!QFile::copy(entry.filePath(), QDir(to).filePath(entry.fileName()))) return false;
    return true;
}

}  // namespace

SonvaraProcess::SonvaraProcess(const QString& folder) : folder_(folder) {
    const QFileInfo exe(QStringLiteral(SONVARA_EXECUTABLE));
    QDir().mkpath(folder_);
    const QString target = file(QStringLiteral("sonvara"));
    // A folder used before keeps its copy, and its settings.ini.
    installed_ = QFileInfo::exists(target) ||
                 (QFile::copy(exe.filePath(), target) &&
                 QFile::setPermissions(target, QFile::permissions(exe.filePath())) &&
                 copy_tree(exe.absolutePath() + QStringLiteral("/icons"), file(QStringLiteral("icons"))));
}

SonvaraProcess::~SonvaraProcess() { kill(); }

bool SonvaraProcess::start(const QProcessEnvironment& env) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(env);
    process_->setWorkingDirectory(QDir::tempPath());
    // Only standard output is discarded; standard error stays in the pipe for errors().
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->start(file(QStringLiteral("sonvara")), {});
    return process_->waitForStarted(30000);
}

bool SonvaraProcess::start_wrapped(const QProcessEnvironment& env, const QStringList& wrapper) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(env);
    process_->setWorkingDirectory(QDir::tempPath());
    process_->setStandardOutputFile(QProcess::nullDevice());
    // The wrapper's first entry is the program and the rest its arguments, followed by the copy's
    // path, e.g. {"setpriv", "--x"} runs setpriv --x <folder>/sonvara.
    process_->start(wrapper.value(0), wrapper.mid(1) << file(QStringLiteral("sonvara")));
    return process_->waitForStarted(10000);
}

bool SonvaraProcess::wait_for_exit(int ms) {
    if (!process_) return true;
    if (process_->state() == QProcess::NotRunning) return true;
    return process_->waitForFinished(ms);
}

bool SonvaraProcess::running() const { return process_ && process_->state() != QProcess::NotRunning; }

int SonvaraProcess::exit_code() const {
    if (!process_ || running() || process_->exitStatus() != QProcess::NormalExit) return -1;
    return process_->exitCode();
}

qint64 SonvaraProcess::pid() const { return process_ ? process_->processId() : 0; }

void SonvaraProcess::kill() {
    if (!running()) return;
    ::kill(static_cast<pid_t>(process_->processId()), SIGKILL);
    // Waits so the process has ended before the destructor drops its QProcess.
    process_->waitForFinished(5000);
}

QString SonvaraProcess::errors() const {
    return process_ ? QString::fromUtf8(process_->readAllStandardError()) : QString();
}

QString SonvaraProcess::file(const QString& name) const { return QDir(folder_).filePath(name); }

QStringList SonvaraProcess::log_messages() const {
    QFile f(file(QStringLiteral("refresh_debug.log")));
    if (!f.open(QIODevice::ReadOnly)) return {};
    // Strips a leading "YYYY-MM-DD HH:MM:SS " stamp; lines without one are kept whole, and lines
    // are split on CRLF only.
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "));
    QStringList out;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        const auto m = stamp.match(line);
        out << (m.hasMatch() ? line.mid(m.capturedLength()) : line);
    }
    return out;
}

}  // namespace sonvara::testing
