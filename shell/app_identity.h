#pragma once

// The program's fixed names, free of Qt so that the Windows process unit can
// use them too.

namespace sonvara {

// The Qt application name; the process title carries the same text.
inline constexpr char APP_NAME[] = "Sonvara";
// The process's explicit AppUserModelID, its Windows application identity
// (taskbar grouping, notification area).
inline constexpr wchar_t APP_ID[] = L"Quillvane.Tessary";
// The program's version constant. No window shows it: the window title and
// the About box carry their own version text.
inline constexpr char APP_VERSION[] = "1.0.6.0";

}  // namespace sonvara
