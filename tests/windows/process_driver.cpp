// Drives the Qt-free Windows process unit (shell/windows_process.cpp)
// through the calls start-up makes and prints what it saw, one tab-separated
// line per fact:
//
//   title       set | unsupported | failed
//   app-id-set  <status of the call that sets the identity>
//   app-id      <status of reading it back>  <identity read back>
//   console-before  <whether a console window is attached before detaching>
//   console     <whether a console window is attached after detaching>
//   FAIL        <what>
//
// Exit status 0 when every check held, 1 otherwise: the process title is
// left alone, setting the identity succeeds and it reads back as APP_ID,
// and no console is attached after detaching. With --wine a read-back that
// Wine does not implement (E_NOTIMPL) is accepted. Run by tests/shell/windows_process_wine_test.cpp under
// Wine; on Windows it runs natively.

#include "app_identity.h"
#include "process_setup.h"

#include <windows.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

int failures = 0;
bool under_wine = false;

void fail(const char* what) {
    ++failures;
    std::printf("FAIL\t%s\n", what);
}

std::string narrow(const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s += *w < 0x80 ? static_cast<char>(*w) : '?';
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sonvara;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--wine") == 0) under_wine = true;

    // Windows offers no process title for a GUI process; start-up skips it.
    const ProcessTitleResult title = set_process_title(APP_NAME);
    std::printf("title\t%s\n", title == ProcessTitleResult::set           ? "set"
                               : title == ProcessTitleResult::unsupported ? "unsupported"
                                                                          : "failed");
    if (title != ProcessTitleResult::unsupported) fail("title");

    const HRESULT set = set_windows_app_id();
    std::printf("app-id-set\t0x%08lX\n", static_cast<unsigned long>(set));
    if (FAILED(set)) fail("app-id-set");
    PWSTR id = nullptr;
    const HRESULT got = GetCurrentProcessExplicitAppUserModelID(&id);
    std::printf("app-id\t0x%08lX\t%s\n", static_cast<unsigned long>(got), id ? narrow(id).c_str() : "");
    // Wine stores the identity but cannot give it back (E_NOTIMPL).
    if (!(under_wine && got == E_NOTIMPL) && (FAILED(got) || !id || std::wcscmp(id, APP_ID) != 0))
        fail("app-id");
    CoTaskMemFree(id);

    // Started with its output in a pipe the driver has no console; it makes
    // one so that detaching has something to detach from. Its output stays
    // in the pipe it inherited.
    if (!GetConsoleWindow()) AllocConsole();
    std::printf("console-before\t%d\n", GetConsoleWindow() != nullptr ? 1 : 0);
    std::fflush(stdout);
    // Twice: detaching without a console is ignored too.
    detach_console();
    detach_console();
    const bool attached = GetConsoleWindow() != nullptr;
    std::printf("console\t%d\n", attached ? 1 : 0);
    if (attached) fail("console");

    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
