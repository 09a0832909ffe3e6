/*
 * Shows a blocking GTK error box with its own short event loop, for use when no application loop
 * is running. Icons are decoded from memory and set as the default before the dialog is created,
 * so that it picks them up.
 */
#include "desktop/shell/notice.hpp"

#include <gtk/gtk.h>

#include "desktop/shell/gobject.hpp"

namespace quorvel::desktop::shell {

bool show_error_dialog(const std::string& title, const std::string& text, const std::vector<std::string>& icons) {
    // Unlike gtk_init, this returns false without a display instead of ending the process.
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GList* list = nullptr;
    for (const auto& png : icons) {
        // A picture that fails to decode is skipped. The loader owns its pixbuf, so the list takes
        // a reference of its own.
        auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
        if (loader &&
            gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr))
            if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get()))
                list = g_list_append(list, g_object_ref(pb));
    }
    if (list) gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);

    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));  // Close, Escape or the window's close button
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();  // the window goes from the screen at once
    return true;
}

}  // namespace quorvel::desktop::shell
