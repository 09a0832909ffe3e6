#pragma once
// GTK-side access to the shell's windows, for the shell's own sources and tests only. Code
// outside desktop/shell/ includes app.hpp, never this header.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "desktop/shell/app.hpp"

namespace quorvel::desktop::shell {

class Tray;
// The tray's GtkStatusIcon (its XEmbed form), null until no watcher was found on the bus.
struct TrayDetail {
    static GtkStatusIcon* status_icon(const Tray& tray);
};

}  // namespace quorvel::desktop::shell

namespace quorvel::desktop::shell::detail {

GtkWindow* gtk_window_of(const App& app, std::string_view label);
WebKitWebView* web_view_of(const App& app, std::string_view label);
bool on_main_thread();

}  // namespace quorvel::desktop::shell::detail
