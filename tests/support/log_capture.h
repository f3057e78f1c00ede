#pragma once

// Points the diagnostic log at a temporary folder of this test process for
// the lifetime of the object, and reads back what was written.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace sonvara::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] QString folder() const { return dir_.path(); }
    [[nodiscard]] QString file_path() const;
    // The raw bytes of the log file; empty when it does not exist.
    [[nodiscard]] QByteArray bytes() const;
    // The messages logged so far, time stamps removed, one entry per logged
    // line (a continuation line without time stamp joins its message with \n).
    [[nodiscard]] QStringList messages() const;
    // Forgets what was written so far.
    void clear();

private:
    QTemporaryDir dir_;
};

}  // namespace sonvara::testing
