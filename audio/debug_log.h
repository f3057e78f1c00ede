#pragma once

// The diagnostic log: one time-stamped line per call, appended to
// "refresh_debug.log" beside the executable. The user never sees it and
// nothing reads it back, so it can never fail towards its caller: a line that
// cannot be written is dropped.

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

}  // namespace sonvara
