#pragma once

// The operating-system calls start-up makes before the Qt application
// exists. Free of Qt; each platform has its own implementation
// (windows_process.cpp, posix_process.cpp).

namespace sonvara {

enum class ProcessTitleResult {
    set,          // the title was set
    unsupported,  // the platform offers no way to set it
    failed,       // the platform's call failed
};

// Sets the process title (on Linux the name that ps, top and pkill show).
[[nodiscard]] ProcessTitleResult set_process_title(const char* title);

// Detaches the process from any console (Windows: FreeConsole). Failures
// are ignored; elsewhere there is nothing to do.
void detach_console();

// Gives the process its explicit AppUserModelID APP_ID (Windows:
// SetCurrentProcessExplicitAppUserModelID) and returns the call's status
// (an HRESULT; 0 where there is nothing to do). Start-up does not examine
// it: a process without its identity runs all the same.
long set_windows_app_id();

}  // namespace sonvara
