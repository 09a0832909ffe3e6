// The shell's part inside WebKit's web process, where the page runs (a module WebKit loads from
// the folder AppConfig::page_extension_dir names).
//
// A long answer otherwise crosses from the program as script strings the program's main thread
// makes and WebKit copies across, a few milliseconds for each 256 KiB part and each of them a
// turn of the main loop: 4.5 MB took a third of a second. Here the program writes the answer's
// JSON text to a memory file on the thread that answered and sends the file, and this module
// reads it into the page's value at once. The page gave the call a number ({take} in its
// message) and gets the value through window.__quorvelTake(number, value, ok).
//
// Once for every page it tells the view it is there ("quorvel-page-extension"), so the program
// sends answers this way only where it will be taken.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* kHello = "quorvel-page-extension";
// From the view: (take number, origin of the page that asked), the answer's file in the fd list.
constexpr const char* kAnswer = "quorvel-answer";
// The page's main frame, kept on the page by its window-object-cleared.
constexpr const char* kMainFrame = "quorvel-main-frame";

// The text of a memory file the program wrote: its bytes, the last of them a NUL.
struct Mapped {
    void* data = MAP_FAILED;
    size_t size = 0;
    explicit Mapped(int fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || st.st_size < 1) return;
        size = static_cast<size_t>(st.st_size);
        data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    }
    ~Mapped() {
        if (data != MAP_FAILED) munmap(data, size);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    const char* text() const {
        if (data == MAP_FAILED || static_cast<const char*>(data)[size - 1] != '\0') return nullptr;
        return static_cast<const char*>(data);
    }
};

void deliver(WebKitWebPage* page, guint64 take, int fd) {
    auto* frame = static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), kMainFrame));
    if (!frame) return;
    JSCContext* js = webkit_frame_get_js_context(frame);
    if (!js) return;
    JSCValue* value = nullptr;
    {
        Mapped m(fd);
        if (const char* text = m.text()) value = jsc_value_new_from_json(js, text);
    }
    const bool ok = value && !jsc_context_get_exception(js);
    jsc_context_clear_exception(js);
    JSCValue* f = jsc_context_get_value(js, "__quorvelTake");
    if (jsc_value_is_function(f)) {
        JSCValue* number = jsc_value_new_number(js, static_cast<double>(take));
        JSCValue* v = ok ? g_object_ref(value) : jsc_value_new_undefined(js);
        JSCValue* r = jsc_value_function_call(f, JSC_TYPE_VALUE, number, JSC_TYPE_VALUE, v, G_TYPE_BOOLEAN,
                                              ok ? TRUE : FALSE, G_TYPE_NONE);
        if (r) g_object_unref(r);
        g_object_unref(v);
        g_object_unref(number);
        jsc_context_clear_exception(js);
    }
    g_object_unref(f);
    if (value) g_object_unref(value);
    g_object_unref(js);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), kAnswer) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)")) || !fds || g_unix_fd_list_get_length(fds) != 1)
        return TRUE;
    guint64 take = 0;
    const char* origin = nullptr;
    g_variant_get(params, "(t&s)", &take, &origin);
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd < 0) return TRUE;
    // Only for the page that asked: one that has gone elsewhere since gets nothing.
    const char* uri = webkit_web_page_get_uri(page);
    if (uri && *origin && g_str_has_prefix(uri, origin)) deliver(page, take, fd);
    close(fd);
    return TRUE;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (webkit_frame_is_main_frame(frame))
        g_object_set_data_full(G_OBJECT(page), kMainFrame, g_object_ref(frame), g_object_unref);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kHello, nullptr), nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
