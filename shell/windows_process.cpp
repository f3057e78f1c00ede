/*
 * Windows versions of the start-up calls: there is no process title to set, FreeConsole releases
 * any console with its result ignored, and the AppUserModelID is set from APP_ID with its HRESULT
 * returned.
 */
#include "process_setup.h"

#include "app_identity.h"
#include "native_msg.h"

#include <windows.h>
#include <shobjidl.h>

#include <cstddef>

namespace sonvara {

// These checks stop the build if NativeMsg or the message constants no longer match <windows.h>.
static_assert(sizeof(NativeMsg::message) == sizeof(MSG::message));
static_assert(sizeof(NativeMsg::wParam) == sizeof(MSG::wParam));
static_assert(offsetof(NativeMsg, message) == offsetof(MSG, message));
static_assert(offsetof(NativeMsg, wParam) == offsetof(MSG, wParam));
static_assert(offsetof(NativeMsg, lParam) == offsetof(MSG, lParam));
static_assert(kWmPowerBroadcast == WM_POWERBROADCAST);
static_assert(kPbtApmResumeAutomatic == PBT_APMRESUMEAUTOMATIC);
static_assert(kPbtApmResumeSuspend == PBT_APMRESUMESUSPEND);
static_assert(kPbtApmResumeCritical == PBT_APMRESUMECRITICAL);

// A GUI process on Windows has no title of its own beyond its window titles.
ProcessTitleResult set_process_title(const char*) { return ProcessTitleResult::unsupported; }

void detach_console() { ::FreeConsole(); }

long set_windows_app_id() { return ::SetCurrentProcessExplicitAppUserModelID(APP_ID); }

}  // namespace sonvara
