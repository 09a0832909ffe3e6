#pragma once
// The program's top-level windows as the X server has them, and closing one the way a window
// manager does when the user closes it.
#include "desktop/app/tests/program_harness.hpp"

// After the test framework: Xlib's macros (None, Bool, Status) would rename its names.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

namespace quorvel::program_test {

// The mapped top-level window titled `title` (xwininfo's tree), 0 when none.
inline Window window_titled(const std::string& title) {
    std::istringstream in(run_sync({"xwininfo", "-root", "-tree"}).out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"" + title + "\"") == std::string::npos) continue;
        std::istringstream l(line);
        std::string id;
        l >> id;
        if (run_sync({"xwininfo", "-id", id}).out.find("Map State: IsViewable") != std::string::npos)
            return Window(std::stoul(id, nullptr, 16));
    }
    return 0;
}

// What the window manager sends when the user closes a window.
inline void close_window(Window w) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
}

}  // namespace quorvel::program_test
