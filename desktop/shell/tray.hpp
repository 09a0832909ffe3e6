#pragma once
// The tray icon with the program's menu: a StatusNotifierItem of our own on the session bus
// (its menu exported over dbusmenu) where a StatusNotifierWatcher is, a GtkStatusIcon in an
// XEmbed tray where none is. No GTK types here.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "desktop/shell/handle.hpp"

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
    // Clicks on the icon, each as a finished click: the host's primary activation (a left
    // click), its secondary one (a middle click) and the context menu (a right click, which
    // also pops the menu up). Main thread.
    std::function<void(const TrayIconEvent&)> on_icon;
};

// Where the icon is shown. `pending` until the session bus has said whether a watcher is there.
enum class TrayHost { pending, status_notifier, status_icon };

// The item follows the watcher: registered when one appears (also after the tray was built),
// the GtkStatusIcon shown in its place while none is on the bus. The item and its menu stay on
// the bus either way, under /StatusNotifierItem and /MenuBar of the session connection.
class Tray {
public:
    // Main thread, with GTK running (inside the application's setup).
    static Result<std::unique_ptr<Tray>> create(TrayOptions options);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    TrayHost host() const;

    struct Impl;

private:
    friend struct TrayDetail;  // the GTK side, for the layer's tests (detail.hpp)
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::desktop::shell
