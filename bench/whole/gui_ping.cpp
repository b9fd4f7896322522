// How long a program's GUI thread takes to answer, seen from outside: sends the
// window manager's _NET_WM_PING to its window at a fixed rate, whether or not
// earlier pings came back, and times each answer. Qt answers the ping on the GUI
// thread, so a ping sent while that thread is busy waits until it is free again.
// Under Xvfb there is no window manager; the answer goes to the root window all
// the same, where this client listens for it.
//   gui_ping --title TEXT [--hz 50] [--seconds 10] [--wait-window 30] [--raw FILE]
// Prints pings, answered, median_ms, p99_ms and max_ms; a ping still unanswered at
// the end counts with the time it has waited so far.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* Option(int argc, char* argv[], const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    }
    return fallback;
}

xcb_atom_t Atom(xcb_connection_t* conn, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply != nullptr)
        atom = reply->atom;
    std::free(reply);
    return atom;
}

std::string TextProperty(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property,
                         xcb_atom_t type) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, property, type, 0, 1024), nullptr);
    std::string text;
    if (reply != nullptr && reply->format == 8) {
        text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return text;
}

// A viewable top-level window whose title holds the text. Without a window
// manager the top-level windows are the root's children.
xcb_window_t FindWindow(xcb_connection_t* conn, xcb_window_t root, const std::string& title,
                        xcb_atom_t netWmName, xcb_atom_t utf8) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr);
    if (tree == nullptr)
        return XCB_WINDOW_NONE;
    xcb_window_t found = XCB_WINDOW_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && found == XCB_WINDOW_NONE;
         --i) {
        xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(
            conn, xcb_get_window_attributes(conn, children[i]), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        if (!viewable)
            continue;
        std::string name = TextProperty(conn, children[i], netWmName, utf8);
        if (name.empty())
            name = TextProperty(conn, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        if (name.find(title) != std::string::npos)
            found = children[i];
    }
    std::free(tree);
    return found;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string title = Option(argc, argv, "--title", "");
    const double hz = std::atof(Option(argc, argv, "--hz", "50"));
    const double seconds = std::atof(Option(argc, argv, "--seconds", "10"));
    const double waitWindow = std::atof(Option(argc, argv, "--wait-window", "30"));
    const char* rawPath = Option(argc, argv, "--raw", nullptr);
    if (title.empty() || hz <= 0 || seconds <= 0) {
        std::fprintf(stderr,
                     "usage: gui_ping --title TEXT [--hz 50] [--seconds 10] [--wait-window 30] "
                     "[--raw FILE]\n");
        return 2;
    }
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "gui_ping: no X display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    const xcb_window_t root = screen->root;
    const xcb_atom_t protocols = Atom(conn, "WM_PROTOCOLS");
    const xcb_atom_t ping = Atom(conn, "_NET_WM_PING");
    const xcb_atom_t netWmName = Atom(conn, "_NET_WM_NAME");
    const xcb_atom_t utf8 = Atom(conn, "UTF8_STRING");
    // Qt sends its answer to the root with the structure-notify mask.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn);

    xcb_window_t target = XCB_WINDOW_NONE;
    const auto waitUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(waitWindow));
    while ((target = FindWindow(conn, root, title, netWmName, utf8)) == XCB_WINDOW_NONE) {
        if (Clock::now() > waitUntil) {
            std::fprintf(stderr, "gui_ping: no window titled \"%s\"\n", title.c_str());
            return 1;
        }
        poll(nullptr, 0, 50);
    }

    std::vector<Clock::time_point> sent;
    std::vector<double> rtt;  // ms; negative while unanswered
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
    const auto start = Clock::now();
    const Clock::time_point sendUntil =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Late answers still count: give the window a while after the last ping.
    const auto listenUntil = sendUntil + std::chrono::seconds(5);
    auto nextPing = start;
    long outstanding = 0;
    const int fd = xcb_get_file_descriptor(conn);
    for (;;) {
        auto now = Clock::now();
        if (now >= sendUntil && (outstanding == 0 || now >= listenUntil))
            break;
        if (now >= nextPing && now < sendUntil) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = target;
            event.type = protocols;
            event.data.data32[0] = ping;
            event.data.data32[1] = static_cast<uint32_t>(sent.size());  // our sequence number
            event.data.data32[2] = target;
            xcb_send_event(conn, 0, target, XCB_EVENT_MASK_NO_EVENT,
                           reinterpret_cast<const char*>(&event));
            xcb_flush(conn);
            sent.push_back(now);
            rtt.push_back(-1.0);
            ++outstanding;
            nextPing += interval;
        }
        const auto wakeAt = now < sendUntil ? nextPing : listenUntil;
        const int timeout = std::max(0, static_cast<int>(std::ceil(Ms(wakeAt - now))));
        pollfd pfd{fd, POLLIN, 0};
        poll(&pfd, 1, timeout);
        while (xcb_generic_event_t* generic = xcb_poll_for_event(conn)) {
            const auto type = generic->response_type & 0x7f;
            if (type == XCB_CLIENT_MESSAGE) {
                const auto* event = reinterpret_cast<xcb_client_message_event_t*>(generic);
                const uint32_t seq = event->data.data32[1];
                if (event->type == protocols && event->data.data32[0] == ping &&
                    event->window == root && seq < rtt.size() && rtt[seq] < 0) {
                    rtt[seq] = Ms(Clock::now() - sent[seq]);
                    --outstanding;
                }
            } else if (type == 0) {
                std::fprintf(stderr, "gui_ping: the window is gone\n");
                std::free(generic);
                return 1;
            }
            std::free(generic);
        }
        if (xcb_connection_has_error(conn)) {
            std::fprintf(stderr, "gui_ping: lost the X display\n");
            return 1;
        }
    }
    const auto end = Clock::now();
    long answered = 0;
    for (std::size_t i = 0; i < rtt.size(); ++i) {
        if (rtt[i] >= 0)
            ++answered;
        else
            rtt[i] = Ms(end - sent[i]);
    }
    if (rawPath != nullptr) {
        if (FILE* raw = std::fopen(rawPath, "w")) {
            for (std::size_t i = 0; i < rtt.size(); ++i)
                std::fprintf(raw, "%.1f %.2f\n", Ms(sent[i] - start), rtt[i]);
            std::fclose(raw);
        }
    }
    std::vector<double> sorted = rtt;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
        return sorted[std::min(sorted.size() - 1, i > 0 ? i - 1 : 0)];
    };
    std::printf("pings %zu\nanswered %ld\nmedian_ms %.2f\np99_ms %.2f\nmax_ms %.2f\n",
                sorted.size(), answered, at(0.5), at(0.99), sorted.back());
    xcb_disconnect(conn);
    return sorted.empty() ? 1 : 0;
}
