#include "desktop/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/shell/gobject.hpp"

namespace quorvel::desktop::shell {

struct Tray::Impl {
    TrayOptions opts;
    GRef<GtkWidget> menu;  // the menu before the indicator: the indicator shows it
    GRef<AppIndicator> indicator;
    ~Impl() {
        // Withdrawn from the desktop's tray before the last reference goes.
        if (indicator) app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(options);
    if (!gtk_init_check(nullptr, nullptr)) return fail("tray: no display");

    impl->menu = GRef<GtkWidget>::sink(gtk_menu_new());
    GtkWidget* menu = impl->menu.get();
    for (const auto& [id, label] : impl->opts.items) {
        GtkWidget* item;
        if (id.empty()) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(label.c_str());
            g_object_set_data_full(G_OBJECT(item), "quorvel-id", g_strdup(id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                                 auto* self = static_cast<Impl*>(p);
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quorvel-id"));
                                 if (self->opts.on_menu && id) self->opts.on_menu(id);
                             }),
                             impl.get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    }

    impl->indicator = GRef<AppIndicator>::adopt(app_indicator_new(impl->opts.id.c_str(), impl->opts.icon.c_str(),
                                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!impl->indicator) return fail("tray: cannot create the indicator");
    AppIndicator* ind = impl->indicator.get();
    if (!impl->opts.icon_theme_path.empty()) app_indicator_set_icon_theme_path(ind, impl->opts.icon_theme_path.c_str());
    app_indicator_set_title(ind, impl->opts.tooltip.c_str());
    app_indicator_set_menu(ind, GTK_MENU(menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace quorvel::desktop::shell
