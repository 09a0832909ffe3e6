// The page's folder picker: a native folder chooser titled as asked, answering the chosen
// folder, or null when cancelled.
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "desktop/shell/tests/harness.hpp"

using namespace quorvel::desktop::shell;

namespace {

// The script must be a module, because it awaits at top level.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/d.js"></script></head><body>dialog</body></html>)";

// The second request goes out only after the first is answered, so the driver can treat the
// choosers one after the other, and the report carries both answers together.
constexpr const char* kScript = R"(
const ipc = window.webkit.messageHandlers.ipc;
const pick = () => ipc.postMessage({ cmd: 'plugin:dialog|open', args: { options: { directory: true, multiple: false, title: 'Elegir carpeta' } } });
const first = await pick();
const second = await pick();
await ipc.postMessage({ cmd: 'report', args: { first, second } });
)";

// Finds a visible file chooser with this exact title among the process's own toplevels, or gives
// null when none is up yet. Only the list is freed; the windows still belong to GTK.
GtkFileChooser* open_chooser(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* l = all; l; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        if (GTK_IS_FILE_CHOOSER(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_title(w) &&
            std::string(gtk_window_get_title(w)) == title)
            found = GTK_FILE_CHOOSER(w);
    }
    g_list_free(all);
    return found;
}

struct Driver {
    std::string folder;
    int step = 0;  // 0: accept the folder, 1: cancel
    int ticks = 0;
};

}  // namespace

TEST(ShellDialog, FolderPickerAnswersTheFolderOrNull) {
    // Set before any chooser is made, so that GTK shows its own dialog in this process; one shown
    // by a portal would not appear among the toplevels the driver searches.
    g_setenv("GTK_USE_PORTAL", "0", TRUE);
    quorvel::testing::TempDir dir;
    AppConfig cfg = shelltest::inline_pages(
        {{"/index.html", Asset{"text/html", kPage}}, {"/d.js", Asset{"text/javascript", kScript}}},
        shelltest::test_app_id("dialog"));
    cfg.windows.push_back(WindowDefinition{.label = "main", .url = "index.html", .title = "Quorvel", .visible = true});
    App app(cfg);
    std::string report;
    Driver drv{dir.path.string()};
    app.set_invoke_handler([&](CommandCall& c) {
        if (c.name != "report") return false;
        report = c.args;
        c.responder.resolve("null");
        app.exit(0);
        return true;
    });
    // Plays the user: waits for the chooser, picks the folder the first time, cancels the second.
    g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
            auto* d = static_cast<Driver*>(p);
            GtkFileChooser* fc = open_chooser("Elegir carpeta");
            if (!fc) return G_SOURCE_CONTINUE;
            if (d->step == 0) {
                // Only ticks that found a chooser are counted, so the folder is set once, on the
                // first of them.
                if (d->ticks++ == 0) {
                    gtk_file_chooser_set_current_folder(fc, d->folder.c_str());
                    return G_SOURCE_CONTINUE;  // let it load the folder
                }
                // The folder change takes effect asynchronously, so accepting waits until the
                // chooser reports the wanted folder; accepting sooner could answer a different
                // one.
                char* now = gtk_file_chooser_get_current_folder(fc);
                bool there = now && d->folder == now;
                g_free(now);
                if (!there) return G_SOURCE_CONTINUE;
                gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);
                d->step = 1;
                return G_SOURCE_CONTINUE;
            }
            gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_CANCEL);
            return G_SOURCE_REMOVE;
        },
        &drv);
    shelltest::watchdog(app, 60);
    ASSERT_EQ(app.run({"quorvel-test"}), 0);
    // The raw argument text is compared, so key order and the absence of spaces count too.
    EXPECT_EQ(report, R"({"first":")" + dir.path.string() + R"(","second":null})");
}
