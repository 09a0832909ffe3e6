#pragma once
// The tray icon (StatusNotifier through Ayatana AppIndicator) with the program's menu.
// No GTK types here.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvel::desktop::shell {

struct TrayOptions {
    std::string id = "main";
    std::string tooltip = "Quorvel";
    std::string icon = "audio-x-generic";  // icon theme name
    std::string icon_theme_path;           // a folder searched first for "<icon>.png"; empty: none
    // The menu in order: (id, label); an empty id is a separator.
    std::vector<std::pair<std::string, std::string>> items;
    // The chosen item's id. Main thread.
    std::function<void(std::string_view id)> on_menu;
};

// Desktops that show StatusNotifier items open the menu on a click; the indicator reports no
// separate mouse events for the icon on this platform.
class Tray {
public:
    // Main thread, with GTK running (inside the application's setup).
    static Result<std::unique_ptr<Tray>> create(TrayOptions options);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    struct Impl;

private:
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::desktop::shell
