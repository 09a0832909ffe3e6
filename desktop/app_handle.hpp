#pragma once
// What the running application offers the rest of the program once the window layer exists:
// events to every window, the main window, and quitting. The window layer implements it; tests
// use a recording one.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/json.hpp"

namespace quorvel::desktop {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends the event with its payload to every window of the interface; failures are ignored.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    virtual void show_main_window() = 0;
    // Ends the application with the given exit status.
    virtual void exit(int code) = 0;

    // Windows by label, for the mini player. A layer without windows has none and can make none.
    virtual bool has_window(std::string_view) { return false; }
    virtual Status close_window(std::string_view label) {
        return fail("no window " + std::string(label));
    }
    // A window showing `page` of the application ("index.html#mini") at an inner size in
    // logical pixels.
    virtual Status create_window(std::string_view label, std::string_view page, std::string_view title,
                                 double width, double height) {
        (void)page, (void)title, (void)width, (void)height;
        return fail("cannot create window " + std::string(label));
    }
};

}  // namespace quorvel::desktop
