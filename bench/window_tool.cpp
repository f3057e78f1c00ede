// What the whole-program measurements need of the X display ($DISPLAY):
//
//     sonvara_window_tool launch [--timeout SECONDS] -- program [args...]
//         starts the program and waits until it maps its first top-level
//         window; prints "<pid> <window id> <milliseconds>" and leaves the
//         program running, its standard output joined to our standard error.
//         The time runs from just before exec to the MapNotify of a window
//         whose _NET_WM_PID is the program's.
//     sonvara_window_tool close WINDOW
//         asks the window to close, as a window manager's close button does
//         (WM_DELETE_WINDOW).
//     sonvara_window_tool viewable WINDOW
//         prints 1 when the window is mapped and viewable, else 0.
//     sonvara_window_tool size WINDOW WIDTH HEIGHT
//         asks for that size of the window's client area.
//
// Exit status: 0 on success, 1 when the program ended or the timeout passed
// before a window was mapped (the program is then killed) or the display
// cannot be used, 2 on a usage error.

#include <xcb/xcb.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>

namespace {

using SteadyClock = std::chrono::steady_clock;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::optional<uint32_t> window_pid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pid_atom) {
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
    uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(reply.get()), sizeof pid);
    return pid;
}

int usage() {
    std::fprintf(stderr,
                 "usage: sonvara_window_tool launch [--timeout SECONDS] -- program [args...]\n"
                 "       sonvara_window_tool close WINDOW\n"
                 "       sonvara_window_tool viewable WINDOW\n"
                 "       sonvara_window_tool size WINDOW WIDTH HEIGHT\n");
    return 2;
}

// Sends WM_DELETE_WINDOW inside a WM_PROTOCOLS client message.
int close_window(xcb_connection_t* c, xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = intern(c, "WM_PROTOCOLS");
    event.data.data32[0] = intern(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_void_cookie_t cookie = xcb_send_event_checked(
        c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    const XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    return error ? 1 : 0;
}

int print_viewable(xcb_connection_t* c, xcb_window_t window) {
    const XcbReply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, window), nullptr));
    if (!reply) return 1;
    std::printf("%d\n", reply->map_state == XCB_MAP_STATE_VIEWABLE ? 1 : 0);
    return 0;
}

int resize_window(xcb_connection_t* c, xcb_window_t window, uint32_t width, uint32_t height) {
    const uint32_t values[] = {width, height};
    const xcb_void_cookie_t cookie = xcb_configure_window_checked(
        c, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    const XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    return error ? 1 : 0;
}

int launch(xcb_connection_t* c, char** program, double timeout_s) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t pid_atom = intern(c, "_NET_WM_PID");
    // Without a window manager, top-level windows are the root's children,
    // so their maps reach us as the root's substructure.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);

    const auto started = SteadyClock::now();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(xcb_get_file_descriptor(c));
        // Our standard output carries only the result line, so that a caller
        // reading it is not held open by the program.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(program[0], program);
        std::perror("exec");
        _exit(127);
    }

    const auto deadline = started + std::chrono::duration<double>(timeout_s);
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    for (;;) {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
            const std::unique_ptr<xcb_generic_event_t, FreeDeleter> event(raw);
            if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event.get());
            const auto mapped_at = SteadyClock::now();
            if (window_pid(c, map->window, pid_atom) != static_cast<uint32_t>(child)) continue;
            const double ms =
                std::chrono::duration<double, std::milli>(mapped_at - started).count();
            std::printf("%d %u %.1f\n", static_cast<int>(child), map->window, ms);
            std::fflush(stdout);
            return 0;
        }
        if (xcb_connection_has_error(c)) break;
        if (waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "sonvara_window_tool: the program ended before it mapped a window\n");
            return 1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - SteadyClock::now());
        if (left.count() <= 0) break;
        poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
    std::fprintf(stderr, "sonvara_window_tool: no window mapped within %.1f s\n", timeout_s);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    double timeout_s = 30.0;
    char** program = nullptr;
    std::optional<xcb_window_t> window;
    if (command == "launch") {
        int i = 2;
        if (i + 1 < argc && std::strcmp(argv[i], "--timeout") == 0) {
            timeout_s = std::atof(argv[i + 1]);
            i += 2;
        }
        if (i + 1 >= argc || std::strcmp(argv[i], "--") != 0) return usage();
        program = argv + i + 1;
    } else if (((command == "close" || command == "viewable") && argc == 3) ||
               (command == "size" && argc == 5)) {
        window = static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0));
    } else {
        return usage();
    }

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "sonvara_window_tool: cannot open the display\n");
        xcb_disconnect(c);
        return 1;
    }
    int status = 1;
    if (program)
        status = launch(c, program, timeout_s);
    else if (command == "close")
        status = close_window(c, *window);
    else if (command == "size")
        status = resize_window(c, *window, static_cast<uint32_t>(std::atoi(argv[3])),
                               static_cast<uint32_t>(std::atoi(argv[4])));
    else
        status = print_viewable(c, *window);
    xcb_disconnect(c);
    return status;
}
