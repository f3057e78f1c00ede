#include "process_setup.h"

#if defined(__linux__)
#include <sys/prctl.h>

#include <cerrno>
#endif

namespace sonvara {

ProcessTitleResult set_process_title(const char* title) {
#if defined(__linux__)
    // The kernel keeps up to 15 bytes of it; "Sonvara" fits.
    if (::prctl(PR_SET_NAME, title, 0, 0, 0) == 0) return ProcessTitleResult::set;
    return errno == EINVAL ? ProcessTitleResult::unsupported : ProcessTitleResult::failed;
#else
    (void)title;
    return ProcessTitleResult::unsupported;
#endif
}

void detach_console() {}

long set_windows_app_id() { return 0; }

}  // namespace sonvara
