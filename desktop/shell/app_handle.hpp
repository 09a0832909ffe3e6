#pragma once
// The desktop's AppHandle served by the window layer: events to every window, the main window
// brought to the front, windows by label, the tray and the media controls, quitting.
#include <memory>
#include <string>

#include "desktop/shell/app.hpp"
#include "desktop/shell/handle.hpp"

namespace quorvel::desktop::shell {

class Tray;

class ShellAppHandle final : public AppHandle {
public:
    explicit ShellAppHandle(App& app, std::string main_label = "main");
    ~ShellAppHandle() override;

    // Any thread.
    void emit(std::string_view event, const json::Value& payload) override;
    // The encoded text goes to the page as it stands, so its keys keep their declared order.
    void emit_json(std::string_view event, std::string_view json_text) override;
    // Shows, unminimises and focuses the main window; each request is made even if one fails.
    void show_main_window() override;
    void exit(int code) override;
    bool has_window(std::string_view label) override;
    // Destroys the window (no close request); fails when there is none.
    Status close_window(std::string_view label) override;
    // A visible, centred window showing the application's `page`; an existing label is kept.
    Status create_window(std::string_view label, std::string_view page, std::string_view title, double width,
                         double height) override;
    void hide_window(std::string_view label) override;

    // Main thread. The icon reports no mouse events on this platform, so `on_icon` is not called.
    Status build_tray(const std::vector<TrayItem>& menu, std::function<void(std::string_view id)> on_menu,
                      std::function<void(const TrayIconEvent&)> on_icon) override;
    std::shared_ptr<MediaChannel> start_media_controls(std::function<void(desktop::MediaKey, int64_t)> on_key) override;

private:
    App& app_;
    std::string main_;
    std::unique_ptr<Tray> tray_;
};

}  // namespace quorvel::desktop::shell
