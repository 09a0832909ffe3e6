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
// Every document the page's main frame loads gets a number of its own, drawn at random, which
// its script reads as window.__quorvelDocument (fixed: the page cannot change it) and sends with
// each call ({doc}); the program sends a long answer this way only for a call that said it, and
// with that number. An answer is handed only to the document that asked: after a reload the new
// document's calls are numbered from 1 again, and the old one's answers, still on their way,
// would otherwise settle the new calls of the same numbers.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

namespace {

// From the view: (document, take number, origin of the page that asked), the answer's file in
// the fd list.
constexpr const char* kAnswer = "quorvel-answer";
// The page's main frame, kept on the page by its window-object-cleared.
constexpr const char* kMainFrame = "quorvel-main-frame";
// The document's number in its script.
constexpr const char* kDocument = "__quorvelDocument";
// Numbers a script number holds exactly.
constexpr guint64 kDocumentNumbers = guint64(1) << 53;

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

// The number of the document now in the main frame; 0 when it has none.
guint64 document_of(JSCContext* js) {
    JSCValue* v = jsc_context_get_value(js, kDocument);
    const double n = jsc_value_is_number(v) ? jsc_value_to_double(v) : 0;
    g_object_unref(v);
    return n >= 1 && n < double(kDocumentNumbers) ? guint64(n) : 0;
}

void deliver(WebKitWebPage* page, guint64 document, guint64 take, int fd) {
    auto* frame = static_cast<WebKitFrame*>(g_object_get_data(G_OBJECT(page), kMainFrame));
    if (!frame) return;
    JSCContext* js = webkit_frame_get_js_context(frame);
    if (!js) return;
    // Only for the document that asked: one loaded since (a reload) gets nothing.
    if (document_of(js) != document) {
        g_object_unref(js);
        return;
    }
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
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tts)")) || !fds ||
        g_unix_fd_list_get_length(fds) != 1)
        return TRUE;
    guint64 document = 0, take = 0;
    const char* origin = nullptr;
    g_variant_get(params, "(tt&s)", &document, &take, &origin);
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    if (fd < 0) return TRUE;
    // Only for a page of the program's own: one that has gone elsewhere since gets nothing.
    const char* uri = webkit_web_page_get_uri(page);
    if (uri && *origin && g_str_has_prefix(uri, origin)) deliver(page, document, take, fd);
    close(fd);
    return TRUE;
}

// A new document in a frame: the main frame's gets its number before any of its script runs.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    g_object_set_data_full(G_OBJECT(page), kMainFrame, g_object_ref(frame), g_object_unref);
    JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
    // Drawn, not counted: a document in another page process (one started after a crash) must
    // not meet the number of one before it, and both processes would count from the same start.
    guint64 number = 0;
    while (number == 0) number = ((guint64(g_random_int()) << 32) | g_random_int()) % kDocumentNumbers;
    JSCValue* global = jsc_context_get_global_object(js);
    JSCValue* v = jsc_value_new_number(js, double(number));
    // Neither writable nor configurable: the page's script reads it and cannot change it.
    jsc_value_object_define_property_data(global, kDocument, JSC_VALUE_PROPERTY_ENUMERABLE, v);
    g_object_unref(v);
    g_object_unref(global);
    g_object_unref(js);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
