#pragma once

// The leading fields of a Win32 MSG, as Qt's "windows_generic_MSG" native
// events carry it. Declared here so that the resume filter compiles, and can
// be fed messages, without <windows.h>; windows_process.cpp checks the
// layout against the real MSG.

#include <cstdint>

namespace sonvara {

struct NativeMsg {
    void* hwnd;
    std::uint32_t message;  // UINT
    std::uintptr_t wParam;  // WPARAM
    std::intptr_t lParam;   // LPARAM
};

inline constexpr std::uint32_t kWmPowerBroadcast = 536;      // WM_POWERBROADCAST
inline constexpr std::uintptr_t kPbtApmResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC
inline constexpr std::uintptr_t kPbtApmResumeSuspend = 7;     // PBT_APMRESUMESUSPEND
inline constexpr std::uintptr_t kPbtApmResumeCritical = 6;    // PBT_APMRESUMECRITICAL

}  // namespace sonvara
