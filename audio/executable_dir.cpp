/*
 * Finds the folder holding the running executable, from the module path on Windows and the
 * /proc/self/exe link elsewhere. A failed call or a path that may have been cut off yields an
 * empty string instead of a partial folder.
 */
#include "executable_dir.h"

#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <climits>
#endif

namespace sonvara {

QString executable_dir() {
#ifdef _WIN32
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    if (n == 0 || n >= std::size(buf)) return {};
    const QString path = QString::fromWCharArray(buf, static_cast<qsizetype>(n));
#else
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    const QString path = QString::fromLocal8Bit(buf, static_cast<qsizetype>(n));
#endif
    return QFileInfo(path).absolutePath();
}

}  // namespace sonvara
