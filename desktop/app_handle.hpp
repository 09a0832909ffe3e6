#pragma once
// What the running application offers the rest of the program once the window layer exists:
// events to every window, the main window, and quitting. The window layer implements it; tests
// use a recording one.
#include <string>
#include <string_view>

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
};

}  // namespace quorvel::desktop
