#include "debug_log.h"

#include "executable_dir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>


namespace sonvara {

namespace {

// Written once at start-up or by a test fixture, read on every line.
QString& folder_override() {
    static QString folder;
    return folder;
}

}  // namespace

QString debug_log_folder() {
    const QString& f = folder_override();
    return f.isEmpty() ? executable_dir() : f;
}

void set_debug_log_folder(const QString& folder) { folder_override() = folder; }

void debug_log(const QString& message) {
    try {
        const QString folder = debug_log_folder();
        if (folder.isEmpty()) return;
        const QString path = QDir(folder).filePath(QString::fromLatin1(kDebugLogFileName));
        QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;
        if (QFileInfo(path).size() > kDebugLogLimit) {
            const QString older = path + QStringLiteral(".1");
            QFile::remove(older);
            // Where the folder takes no new file the log starts anew in place.
            if (!QFile::rename(path, older)) mode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
        }
        QFile file(path);
        if (!file.open(mode)) return;

        QString line = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        line += QLatin1Char(' ');
        QString body = message;
        body.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
        line += body;
        line += QLatin1String("\r\n");

        // The whole line is encoded before anything is written; a line that
        // cannot be encoded whole (an unpaired surrogate) is not written.
        QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
        const QByteArray bytes = encoder.encode(line);
        if (encoder.hasError()) return;
        file.write(bytes);
    } catch (...) {
        // The log never fails towards its caller.
    }
}

}  // namespace sonvara
