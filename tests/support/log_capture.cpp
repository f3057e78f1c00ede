/*
 * Points the debug log at a temporary folder owned by the object from construction until
 * destruction. It reads the one log file there back, either as raw bytes or as messages split on
 * their leading time stamps.
 */
#include "log_capture.h"

#include "debug_log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace sonvara::testing {

LogCapture::LogCapture() { set_debug_log_folder(dir_.path()); }

// The destructor body runs before dir_ is destroyed, so the log is pointed away before its folder
// is removed.
LogCapture::~LogCapture() { set_debug_log_folder(QString()); }

QString LogCapture::file_path() const {
    return QDir(dir_.path()).filePath(QString::fromLatin1(kDebugLogFileName));
}

QByteArray LogCapture::bytes() const {
    QFile f(file_path());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

QStringList LogCapture::messages() const {
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "));
    QStringList out;
    const QString text = QString::fromUtf8(bytes());
    // Lines end in CRLF, and the final line ending leaves an empty last piece, which is dropped
    // next. For example, "a\r\nb\r\n" gives a, b and "".
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    for (const QString& line : lines) {
        const auto m = stamp.match(line);
        if (m.hasMatch())
            out.append(line.mid(m.capturedLength()));
        else if (!out.isEmpty())
            out.back() += QLatin1Char('\n') + line;
        else
            out.append(line);
    }
    return out;
}

void LogCapture::clear() { QFile::remove(file_path()); }

}  // namespace sonvara::testing
