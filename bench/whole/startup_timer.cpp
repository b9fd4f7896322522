// Start-up time of a real program: from just before exec to the map of its first
// top-level window on the X display, median of several runs. Under Xvfb without a
// window manager a top-level window is a child of the root, so the root's
// substructure notifications carry its map.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

using Clock = std::chrono::steady_clock;

// Waits for a MapNotify of a root child; false after timeoutMs.
bool WaitForMap(xcb_connection_t* conn, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = xcb_get_file_descriptor(conn);
    while (Clock::now() < deadline) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
            std::free(event);
            if (mapped)
                return true;
        }
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, 5);
    }
    return false;
}

void Drain(xcb_connection_t* conn) {
    xcb_flush(conn);
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn))
        std::free(event);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RUNS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn);

    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        Drain(conn);
        const auto t0 = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            execvp(argv[2], argv + 2);
            _exit(127);
        }
        const bool mapped = WaitForMap(conn, 30000);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (!mapped) {
            std::fprintf(stderr, "run %d: no window within 30 s\n", run);
            return 1;
        }
        times.push_back(ms);
        usleep(200000);  // let the server forget the window before the next run
    }
    std::sort(times.begin(), times.end());
    std::printf("startup_median_ms %.1f\n", times[times.size() / 2]);
    std::printf("startup_min_ms %.1f\n", times.front());
    xcb_disconnect(conn);
    return 0;
}
