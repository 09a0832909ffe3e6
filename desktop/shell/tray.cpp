#include "desktop/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace quorvel::desktop::shell {

struct Tray::Impl {
    TrayOptions opts;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    ~Impl() {
        if (indicator) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
        }
        if (menu) g_object_unref(menu);
    }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(options);
    if (!gtk_init_check(nullptr, nullptr)) return fail("tray: no display");

    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    impl->menu = menu;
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

    AppIndicator* ind = app_indicator_new(impl->opts.id.c_str(), impl->opts.icon.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) return fail("tray: cannot create the indicator");
    impl->indicator = ind;
    app_indicator_set_title(ind, impl->opts.tooltip.c_str());
    app_indicator_set_menu(ind, GTK_MENU(menu));
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace quorvel::desktop::shell
