#pragma once

// The diagnostic log: one time-stamped line per call, appended to
// "refresh_debug.log" beside the executable (or in the user's own folder
// where start-up finds that one cannot be written). The user never sees it
// and nothing reads it back, so it can never fail towards its caller: a line
// that cannot be written is dropped. Once the file has grown past
// kDebugLogLimit it becomes "refresh_debug.log.1", replacing an older one,
// and a new log begins.

#include <QString>

namespace sonvara {

// Appends "<local time> <message>" and CR LF. A line feed inside the message
// becomes CR LF too, continuing the message on a line without time stamp.
void debug_log(const QString& message);

// The folder the log lives in. By default the folder of the running
// executable; set_debug_log_folder points it elsewhere (each test process
// uses a folder of its own). An empty folder restores the default.
[[nodiscard]] QString debug_log_folder();
void set_debug_log_folder(const QString& folder);

// Name of the log file inside its folder.
inline constexpr char kDebugLogFileName[] = "refresh_debug.log";

// Bytes beyond which the log is moved aside before the next line.
inline constexpr qint64 kDebugLogLimit = 8 * 1024 * 1024;

}  // namespace sonvara
