#pragma once
// The desktop's AppHandle served by the window layer: events to every window, the main window
// brought to the front, and quitting. Any thread may call it.
#include "desktop/app_handle.hpp"
#include "desktop/shell/app.hpp"

namespace quorvel::desktop::shell {

class ShellAppHandle final : public AppHandle {
public:
    explicit ShellAppHandle(App& app, std::string main_label = "main")
        : app_(app), main_(std::move(main_label)) {}
    void emit(std::string_view event, const json::Value& payload) override;
    // Shows, unminimises and focuses the main window; each request is made even if one fails.
    void show_main_window() override;
    void exit(int code) override;

private:
    App& app_;
    std::string main_;
};

}  // namespace quorvel::desktop::shell
