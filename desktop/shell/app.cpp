#include "desktop/shell/app.hpp"

// Before the X11 headers: their "Bool" macro would break the JSON value's kinds.
#include "base/json/json.hpp"

#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would hide quorvel::Status
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "desktop/shell/detail.hpp"
#include "desktop/shell/gobject.hpp"
#include "desktop/shell/scheme_uri.hpp"

namespace quorvel::desktop::shell {

namespace {

constexpr std::string_view kLog = "quorvel_desktop::shell";
constexpr const char* kHandlerName = "ipc";

// The page's side of the bridge is the page's own (ui/src/lib/bridge.ts): it posts {cmd, args} to
// the script-message handler "ipc" and gets the answer's JSON value back (its JSON text with
// `text: true` in the message), or a rejection with the error text; events arrive through
// window.__quorvelEvent(name, payload).
//
// A text answer longer than one part (kAnswerPart) comes in parts: the reply is
// {part, more, parts} with the first part, a number and the count of parts, and the page posts
// {more} once for each further part, all of them at once; each is answered {part, more} in the
// order they came, the last one without `more`. Every part is a main-loop turn of its own (the
// window's part pump): WebKit turns the text into a script string and copies it across on the
// main thread, about a second for 13 MB in one piece, in which the window neither draws nor
// answers anything else, so whatever the page sent meanwhile (a player_status) is answered
// between two parts; and since the page asks for every part before the first is back, no part
// waits for a round trip through both processes' loops, as it did when each was asked for once
// the one before it had come.
// An answer that is an array is cut between its elements ({elements: true} in the first reply):
// each part reads as an array of its own, which the page reads while the next parts cross.
// A text answer is ASCII (json::ascii_only): a script string of one byte a character copies half
// the bytes of a wide one, the page's JSON reader reads it several times faster, and any other
// answer may be cut anywhere. Both are made on the thread that answered.
//
// Where the page's process has the shell's page extension, the page's document has a number of
// the extension's ({doc: number} in the message, see page_extension/page_extension.cpp), and
// where the page also numbered its call ({take: number}), a text answer from kTakeFrom bytes on
// takes neither road: the thread that answered writes it to a memory file, the main loop sends
// the file to the page's process with both numbers and replies {taken: number}, and the
// extension hands the answer's value to that document alone through window.__quorvelTake. The
// main loop then holds no part of the answer at all, and the page reads it in one go: 4.5 MB in
// parts took a third of a second of the main thread's time.
//
// Every answer belongs to the page load that asked: a window counts the loads committed in it,
// each call keeps the count it came in, and an answer that comes after another load has
// committed is not sent (the page that asked has gone; its reply returns an error no page
// reads). The page numbers its calls from 1 with every load, so an old page's long answer sent
// to the new one would settle the new page's call of the same number; the extension's check
// of the document covers an answer already on its way when the new page came.
constexpr size_t kAnswerPart = 256u << 10;
constexpr size_t kTakeFrom = 64u << 10;
constexpr const char* kExtensionAnswer = "quorvel-answer";
// A document's number from the page extension is a whole number a script number holds exactly.
constexpr double kDocumentNumbers = 9007199254740992.0;  // 2^53
// What the page has not fetched yet is dropped with its window, when its page loads again, or
// once nobody has asked for it for this long (a page that failed halfway).
constexpr std::chrono::seconds kAnswerKeep{120};

// Where the parts of a text answer lie: part k is text[begin(k), ends[k]).
struct Parts {
    size_t first = 0;
    std::vector<size_t> ends;
    bool elements = false;  // each part is a run of the answer array's elements, without brackets
    size_t begin(size_t k) const { return k == 0 ? first : ends[k - 1] + (elements ? 1 : 0); }
};

// The parts of an ASCII answer text: runs of its elements where it is an array whose elements
// are none of them long (one of megabytes would hold the main loop as long), else pieces of
// kAnswerPart bytes.
Parts cut_parts(std::string_view text) {
    Parts p;
    if (text.size() > kAnswerPart) {
        p.ends = json::array_runs(text, kAnswerPart);
        p.elements = !p.ends.empty();
        for (size_t k = 0; k < p.ends.size() && p.elements; ++k)
            if (p.ends[k] - (k ? p.ends[k - 1] : 0) > 2 * kAnswerPart) p.elements = false;
        if (p.elements) {
            p.first = text.find('[') + 1;
            return p;
        }
    }
    p.ends.clear();
    for (size_t end = kAnswerPart; end < text.size(); end += kAnswerPart) p.ends.push_back(end);
    p.ends.push_back(text.size());
    return p;
}

// A sealed memory file with an answer's JSON text and a closing NUL, for the page extension.
struct AnswerFile {
    int fd = -1;
    AnswerFile() = default;
    AnswerFile(const AnswerFile&) = delete;
    AnswerFile& operator=(const AnswerFile&) = delete;
    ~AnswerFile() {
        if (fd >= 0) close(fd);
    }
};

std::shared_ptr<AnswerFile> answer_file(std::string_view text) {
    auto f = std::make_shared<AnswerFile>();
    f->fd = memfd_create("quorvel-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (f->fd < 0) return nullptr;
    auto put = [&](std::string_view b) {
        while (!b.empty()) {
            const ssize_t n = write(f->fd, b.data(), b.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            b.remove_prefix(size_t(n));
        }
        return true;
    };
    if (!put(text) || !put(std::string_view("", 1))) return nullptr;
    // What the page's process gets can no longer change.
    if (fcntl(f->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return nullptr;
    return f;
}

struct PendingAnswer {
    std::string text;
    Parts parts;
    size_t next = 1;  // the part the page gets next
    std::chrono::steady_clock::time_point touched;
};

using JsValue = GRef<JSCValue>;

struct ReplyCount {
    static void ref(gpointer p) { webkit_script_message_reply_ref(static_cast<WebKitScriptMessageReply*>(p)); }
    static void unref(gpointer p) { webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(p)); }
};
using HeldReply = GRef<WebKitScriptMessageReply, ReplyCount>;

// A {more: number} the page posted, waiting for its turn.
struct AskedPart {
    double number = 0;
    GRef<JSCContext> ctx;
    HeldReply reply;
};

struct Win {
    std::string label;
    WindowDefinition def;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    App::Impl* impl = nullptr;
    // Answers whose remaining parts the page still fetches, by their number, and the parts it
    // has asked for, answered one a turn while `pumping`; main thread only.
    std::map<uint64_t, PendingAnswer> pending;
    uint64_t last_pending = 0;
    std::deque<AskedPart> asked;
    bool pumping = false;
    uint64_t loads = 0;  // page loads committed in the view: an answer is for the load it was asked in
};

App::Impl* g_current = nullptr;  // the running application (one per process)
std::mutex g_schemes_mu;
// WebKit keeps a context's scheme handlers for the life of the process, and contexts here live
// as long as the process (one per data folder), so each scheme is registered once per context.
std::set<std::pair<WebKitWebContext*, std::string>> g_registered_schemes;
std::map<std::string, WebKitWebContext*> g_contexts;  // by data folder; never freed
std::set<WebKitWebContext*> g_automation_contexts;
std::set<WebKitWebContext*> g_extension_contexts;  // given the page extension's folder

// The web context of an application: WebKit's default one without a data folder, otherwise one
// with its website data kept under that folder. Call with g_schemes_mu held.
WebKitWebContext* context_for(const std::string& data_dir) {
    if (data_dir.empty()) return webkit_web_context_get_default();
    auto it = g_contexts.find(data_dir);
    if (it != g_contexts.end()) return it->second;
    std::string data = (std::filesystem::path(data_dir) / "webview").string();
    std::string cache = (std::filesystem::path(data_dir) / "webview-cache").string();
    // What the page stores is the user's own: private to the user.
    g_mkdir_with_parents(data.c_str(), 0700);
    g_mkdir_with_parents(cache.c_str(), 0700);
    auto mgr = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    // Kept for the life of the process (see above): the table holds this reference.
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr.get());
    g_contexts.emplace(data_dir, ctx);
    return ctx;
}

void post_main(std::function<void()> work) {
    auto* f = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The member `name` of a page value; empty when `obj` is no object.
JsValue js_prop(JSCValue* obj, const char* name) {
    if (!obj || !jsc_value_is_object(obj)) return {};
    return JsValue::adopt(jsc_value_object_get_property(obj, name));
}

std::string js_text(JSCValue* v) {
    if (!v || !jsc_value_is_string(v)) return {};
    GChars s(jsc_value_to_string(v));
    return s ? std::string(s.get()) : std::string();
}

std::string js_string_prop(JSCValue* obj, const char* name) { return js_text(js_prop(obj, name).get()); }

std::optional<bool> js_bool_prop(JSCValue* obj, const char* name) {
    JsValue v = js_prop(obj, name);
    if (!v || !jsc_value_is_boolean(v.get())) return std::nullopt;
    return jsc_value_to_boolean(v.get());
}

// The value's JSON text; empty when it has none (undefined, a function).
std::string js_json(JSCValue* v) {
    if (!v) return {};
    GChars j(jsc_value_to_json(v, 0));
    return j ? std::string(j.get()) : std::string();
}

void set_number(JSCContext* ctx, JSCValue* obj, const char* name, double n) {
    JsValue v = JsValue::adopt(jsc_value_new_number(ctx, n));
    jsc_value_object_set_property(obj, name, v.get());
}

// The reply {part, more} with part `k` of the text; `more` only when not 0.
JsValue answer_part(JSCContext* ctx, const PendingAnswer& a, size_t k, uint64_t more) {
    const size_t offset = a.parts.begin(k), n = a.parts.ends[k] - offset;
    GBytesOwned bytes(g_bytes_new_static(a.text.data() + offset, n));
    JsValue part = JsValue::adopt(jsc_value_new_string_from_bytes(ctx, bytes.get()));
    JsValue obj = JsValue::adopt(jsc_value_new_object(ctx, nullptr, nullptr));
    jsc_value_object_set_property(obj.get(), "part", part.get());
    if (more) set_number(ctx, obj.get(), "more", static_cast<double>(more));
    return obj;
}

void finish_request(WebKitURISchemeRequest* r, const SchemeReply& reply) {
    GBytesOwned bytes(g_bytes_new(reply.body.data(), reply.body.size()));
    auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), gint64(reply.body.size())));
    WebKitURISchemeResponse* resp = response.get();
    webkit_uri_scheme_response_set_status(resp, guint(reply.status), nullptr);
    if (!reply.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, reply.content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!reply.content_type.empty()) soup_message_headers_replace(h, "Content-Type", reply.content_type.c_str());
    for (const auto& [k, v] : reply.headers) {
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0)
            soup_message_headers_replace(h, k.c_str(), v.c_str());  // one Content-Type, never two
        else
            soup_message_headers_append(h, k.c_str(), v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(r, resp);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Responders

// Hands the page extension the answer in `f` for the call `take` of the document `doc`, to be
// given to that document only, and only while it is a page of `origin`.
bool send_answer_file(WebKitWebView* view, const AnswerFile& f, uint64_t doc, double take, const std::string& origin) {
    auto fds = GRef<GUnixFDList>::adopt(g_unix_fd_list_new());
    if (g_unix_fd_list_append(fds.get(), f.fd, nullptr) < 0) return false;  // a copy of the descriptor
    WebKitUserMessage* m = webkit_user_message_new_with_fd_list(
        kExtensionAnswer, g_variant_new("(tts)", static_cast<guint64>(doc), static_cast<guint64>(take), origin.c_str()),
        fds.get());
    webkit_web_view_send_message_to_page(view, m, nullptr, nullptr, nullptr);
    return true;
}

struct CommandResponder::State {
    std::string name;
    bool text = false;  // the page takes the answer as its JSON text: made ASCII where it is answered
    bool take = false;  // and a long one from a memory file, through the page extension
    std::atomic<bool> done{false};
    // Runs on the main thread; `parts` or `file` only for a text answer.
    std::function<void(bool ok, std::string text, Parts parts, std::shared_ptr<AnswerFile> file)> send;
    ~State() {
        if (!done.exchange(true) && send) {
            auto s = std::move(send);
            std::string e = "Command " + name + " gave no answer";
            post_main([s = std::move(s), e = std::move(e)] { s(false, e, {}, nullptr); });
        }
    }
};

// The first answer takes `send` away, so that its references are dropped where it runs: on the
// main thread.
void CommandResponder::resolve(std::string json) const {
    if (!s_ || s_->done.exchange(true)) return;
    Parts parts;
    std::shared_ptr<AnswerFile> file;
    if (s_->text) {
        json = json::ascii_only(std::move(json));
        if (s_->take && json.size() >= kTakeFrom) file = answer_file(json);
        if (!file) parts = cut_parts(json);
    }
    auto s = std::move(s_->send);
    post_main([s, json = std::move(json), parts = std::move(parts), file = std::move(file)]() mutable {
        s(true, std::move(json), std::move(parts), std::move(file));
    });
}

void CommandResponder::reject(std::string text) const {
    if (!s_ || s_->done.exchange(true)) return;
    auto s = std::move(s_->send);
    post_main([s, text = std::move(text)]() mutable { s(false, std::move(text), {}, nullptr); });
}

bool CommandResponder::answered() const { return s_ && s_->done.load(); }

struct SchemeResponder::State {
    // WebKit's objects are the main thread's: the reference goes back there in every case.
    GRef<WebKitURISchemeRequest> request;
    std::atomic<bool> done{false};
    ~State() {
        if (!done.exchange(true)) {
            post_main([r = std::move(request)] { finish_request(r.get(), SchemeReply{404, "text/plain", {}, {}}); });
        } else if (request) {
            post_main([r = std::move(request)] {});
        }
    }
};

void SchemeResponder::respond(SchemeReply reply) const {
    if (!s_ || s_->done.exchange(true)) return;
    post_main([r = s_->request, reply = std::move(reply)] { finish_request(r.get(), reply); });
}

// ---------------------------------------------------------------------------------------------

struct App::Impl {
    App* self = nullptr;
    AppConfig cfg;
    GRef<GtkApplication> gapp;
    WebKitWebContext* context = nullptr;  // shared by every window; set when the loop starts
    InvokeHandler invoke;
    SecondLaunchHandler second_launch;
    std::function<Status()> setup;
    WindowEventHandler window_events;
    std::function<void()> on_exit;
    std::function<void(int)> on_end_signal;
    std::map<std::string, SchemeHandler, std::less<>> schemes;
    std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;  // main thread
    mutable std::mutex labels_mu;
    std::set<std::string, std::less<>> labels;
    std::string icon_dir;  // holds "<id>.png" once written
    int exit_code = 0;
    bool started = false;
    bool exit_ran = false;

    Win* find(std::string_view label) const {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    Win* find_by_view(WebKitWebView* v) const {
        for (const auto& [_, w] : windows)
            if (w->view == v) return w.get();
        return nullptr;
    }
    bool local_page(const Win& w) const {
        const char* uri = webkit_web_view_get_uri(w.view);
        std::string prefix = cfg.asset_scheme + "://localhost/";
        return uri && std::string_view(uri).starts_with(prefix);
    }

    void register_schemes();
    void apply_icons();
    void create_window(const WindowDefinition& def);
    void start(const std::vector<std::string>& args);
    void handle_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void send_next_part(Win& w, JSCContext* ctx, WebKitScriptMessageReply* reply, double number);
    void pump_parts(std::string_view label);
    bool platform_command(Win& w, const std::string& name, const std::string& args, const CommandResponder& r);
    void serve_asset(const SchemeRequest& req, const SchemeResponder& r);
};

namespace {

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const char* scheme = static_cast<const char*>(user_data);
    App::Impl* impl = g_current;
    auto state = std::make_shared<SchemeResponder::State>();
    state->request = GRef<WebKitURISchemeRequest>::share(request);
    SchemeResponder responder(state);
    if (!impl) return;  // the responder answers 404 when dropped
    SchemeRequest req;
    req.uri = webkit_uri_scheme_request_get_uri(request);
    SchemeUri parts = split_scheme_uri(req.uri);
    req.path = std::move(parts.path);
    req.query = std::move(parts.query);
    const char* m = webkit_uri_scheme_request_get_http_method(request);
    req.method = m ? m : "GET";
    if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request))
        if (Win* w = impl->find_by_view(v)) req.window = w->label;
    if (impl->cfg.asset_scheme == scheme) {
        impl->serve_asset(req, responder);
        return;
    }
    auto it = impl->schemes.find(std::string_view(scheme));
    if (it == impl->schemes.end() || !it->second) return;
    it->second(std::move(req), std::move(responder));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    auto* w = static_cast<Win*>(user_data);
    w->impl->handle_message(*w, value, reply);
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
    auto* w = static_cast<Win*>(user_data);
    auto& h = w->impl->window_events;
    return h && h(w->label, WindowEvent::close_requested) ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer user_data) {
    auto* w = static_cast<Win*>(user_data);
    if (w->impl->window_events) w->impl->window_events(w->label, WindowEvent::focused);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer user_data) {
    auto* w = static_cast<Win*>(user_data);
    if (w->impl->window_events) w->impl->window_events(w->label, WindowEvent::unfocused);
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer user_data) {
    auto* w = static_cast<Win*>(user_data);
    App::Impl* impl = w->impl;
    std::string label = w->label;
    {
        std::lock_guard lk(impl->labels_mu);
        impl->labels.erase(label);
    }
    auto node = impl->windows.extract(label);  // keep `w` alive until the handler returns
    if (impl->window_events) impl->window_events(label, WindowEvent::destroyed);
    post_main([n = std::make_shared<decltype(node)>(std::move(node))] {});
}

struct AppInfoCount {
    static void ref(gpointer p) { webkit_application_info_ref(static_cast<WebKitApplicationInfo*>(p)); }
    static void unref(gpointer p) { webkit_application_info_unref(static_cast<WebKitApplicationInfo*>(p)); }
};

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
    App::Impl* impl = g_current;
    if (!impl || impl->windows.empty()) return nullptr;
    Win* w = impl->find("main");
    if (!w) w = impl->windows.begin()->second.get();
    return w->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    App::Impl* impl = g_current;
    if (!impl) return;
    GRef<WebKitApplicationInfo, AppInfoCount> info =
        GRef<WebKitApplicationInfo, AppInfoCount>::adopt(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), impl->cfg.name.c_str());
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

}  // namespace

void App::Impl::register_schemes() {
    std::lock_guard lk(g_schemes_mu);
    WebKitWebContext* ctx = context = context_for(cfg.data_dir);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    std::vector<std::string> names{cfg.asset_scheme};
    for (const auto& [n, _] : schemes) names.push_back(n);
    for (const auto& n : names) {
        if (!g_registered_schemes.emplace(ctx, n).second) continue;
        webkit_web_context_register_uri_scheme(ctx, n.c_str(), on_scheme_request, g_strdup(n.c_str()), g_free);
        webkit_security_manager_register_uri_scheme_as_secure(sec, n.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, n.c_str());
    }
    // Before the context starts its first page process, which loads what the folder holds.
    if (!cfg.page_extension_dir.empty() && g_extension_contexts.insert(ctx).second)
        webkit_web_context_set_web_extensions_directory(ctx, cfg.page_extension_dir.c_str());
    if (cfg.automation && g_automation_contexts.insert(ctx).second) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
}

void App::Impl::serve_asset(const SchemeRequest& req, const SchemeResponder& r) {
    std::string path = req.path == "/" ? "/index.html" : req.path;
    std::optional<Asset> a = cfg.assets ? cfg.assets(path) : std::nullopt;
    if (!a) {
        r.respond(SchemeReply{404, "text/plain", {}, {}});
        return;
    }
    SchemeReply reply{200, a->content_type, std::move(a->body), {}};
    if (a->content_type.starts_with("text/html") && !cfg.csp.empty())
        reply.headers.emplace_back("Content-Security-Policy", cfg.csp);
    r.respond(std::move(reply));
}

void App::Impl::create_window(const WindowDefinition& def) {
    if (find(def.label)) return;
    auto w = std::make_unique<Win>();
    w->label = def.label;
    w->def = def;
    w->impl = this;

    auto ucm = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), kHandlerName, nullptr);
    g_signal_connect(ucm.get(), (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_script_message), w.get());

    // The view is a floating widget: the window it goes into holds it.
    w->view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm.get(),
                                     "is-controlled-by-automation", cfg.automation ? TRUE : FALSE, nullptr));
    if (g_getenv("QUORVEL_WEB_CONSOLE"))  // page console lines on standard output, for debugging
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(w->view), TRUE);

    GtkWidget* win = gtk_application_window_new(gapp.get());
    w->window = win;
    gtk_window_set_title(GTK_WINDOW(win), def.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), int(def.width), int(def.height));
    if (def.min_width || def.min_height) {
        GdkGeometry g{};
        g.min_width = int(def.min_width.value_or(0));
        g.min_height = int(def.min_height.value_or(0));
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), def.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), def.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(win), def.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), def.skip_taskbar);
    if (def.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());
    // A page that loads again never asks for what the one before it left, and once the new one
    // is there nothing asked by the one before it is answered.
    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                         auto* win = static_cast<Win*>(p);
                         if (e == WEBKIT_LOAD_STARTED) win->pending.clear();
                         if (e == WEBKIT_LOAD_COMMITTED) ++win->loads;
                     }),
                     w.get());
    // The window is the program's, not a browser: WebKit's own menu (Back, Forward, Stop,
    // Reload) would take the page away under the user. The page's own menus stop the
    // right click's default where they open, so WebKit never offers its menu there; anywhere
    // else none opens.
    g_signal_connect(w->view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // window.close() from the page or a WebDriver "close window": the same road as the close button.
    g_signal_connect(w->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer p) {
                         gtk_window_close(GTK_WINDOW(static_cast<Win*>(p)->window));
                     }),
                     w.get());
    // Realise hidden windows too, so the page loads and runs before it is shown.
    gtk_widget_realize(win);

    std::string url = self->page_url(def.url);
    WebKitWebView* view = w->view;
    {
        std::lock_guard lk(labels_mu);
        labels.insert(def.label);
    }
    windows.emplace(def.label, std::move(w));
    webkit_web_view_load_uri(view, url.c_str());
    if (def.visible) gtk_widget_show(win);
}

void App::Impl::apply_icons() {
    if (cfg.icons.empty()) return;
    GList* list = nullptr;
    std::pair<int, const std::string*> tray{0, nullptr};  // the largest picture up to 256 px
    for (const auto& png : cfg.icons) {
        auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
        if (!loader ||
            !gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) ||
            !gdk_pixbuf_loader_close(loader.get(), nullptr))
            continue;
        GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
        if (!pb) continue;
        const int size = gdk_pixbuf_get_width(pb);
        if (size <= 256 && size > tray.first) tray = {size, &png};
        list = g_list_append(list, g_object_ref(pb));
    }
    // Every window made from here on, the mini player's included, shows it.
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
    if (!tray.second || cfg.data_dir.empty() || !g_application_id_is_valid(cfg.id.c_str())) return;
    const std::filesystem::path dir = std::filesystem::path(cfg.data_dir) / "icons";
    const std::filesystem::path file = dir / (cfg.id + ".png");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    gchar* data = nullptr;
    gsize length = 0;
    GChars current(g_file_get_contents(file.c_str(), &data, &length, nullptr) ? data : nullptr);
    if (!current || std::string_view(current.get(), length) != *tray.second) {
        if (auto w = atomic_write(file, *tray.second); !w) {
            log::warn(kLog, "icono de la bandeja: {}", w.error().message);
            return;
        }
    }
    icon_dir = dir.string();
}

void App::Impl::start(const std::vector<std::string>&) {
    if (started) return;
    started = true;
    apply_icons();
    for (const auto& d : cfg.windows) create_window(d);
    if (setup) {
        Status s = setup();
        if (!s) {
            log::error(kLog, "{}", s.error().message);
            exit_code = 101;
            g_application_quit(G_APPLICATION(gapp.get()));
        }
    }
}

void App::Impl::handle_message(Win& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Both stay alive until the answer: the send below is the one holder of these references, and
    // it runs (and is dropped) on the main thread.
    auto ctx = GRef<JSCContext>::share(jsc_value_get_context(value));
    auto held_reply = HeldReply::share(reply);
    // {more: number}: the next part of a long answer, for the application's own pages only, as
    // the command was. Answered on a turn of its own, behind the answers of whatever the page
    // sent before it.
    if (JsValue more = js_prop(value, "more"); more && jsc_value_is_number(more.get())) {
        if (!local_page(w)) {
            webkit_script_message_reply_return_error_message(reply, "the rest of the answer is gone");
            return;
        }
        w.asked.push_back(AskedPart{jsc_value_to_double(more.get()), std::move(ctx), std::move(held_reply)});
        if (!w.pumping) {
            w.pumping = true;
            post_main([label = w.label] {
                if (g_current) g_current->pump_parts(label);
            });
        }
        return;
    }
    // {text: true} asks for the answer as its JSON text: a single string crosses into the page
    // far faster than a value WebKit rebuilds there object by object.
    const bool as_text = js_bool_prop(value, "text").value_or(false);
    // {take: number}: the page's own number for the call, under which the page extension may
    // hand it a long answer.
    // {doc: number}: the page extension's number for the page's document, which only a page in
    // a process with the extension has.
    auto whole_number = [&](const char* name) {
        JsValue n = js_prop(value, name);
        const double d = n && jsc_value_is_number(n.get()) ? jsc_value_to_double(n.get()) : 0;
        return d >= 1 && d < kDocumentNumbers && d == std::floor(d) ? d : 0;
    };
    const double take = whole_number("take");
    const uint64_t doc = static_cast<uint64_t>(whole_number("doc"));
    auto state = std::make_shared<CommandResponder::State>();
    state->text = as_text;
    state->take = as_text && take && doc;
    state->send = [label = w.label, loads = w.loads, ctx = std::move(ctx), reply = std::move(held_reply), as_text, take,
                   doc, origin = cfg.asset_scheme + "://localhost/"](bool ok, std::string text, Parts parts,
                                                                     std::shared_ptr<AnswerFile> file) {
        Win* win = g_current ? g_current->find(label) : nullptr;
        if (!win || win->loads != loads) {
            // The window, or the page that asked, has gone: no page reads this reply.
            webkit_script_message_reply_return_error_message(reply.get(), "the page has gone");
            return;
        }
        if (ok && file) {
            if (send_answer_file(win->view, *file, doc, take, origin)) {
                JsValue v = JsValue::adopt(jsc_value_new_object(ctx.get(), nullptr, nullptr));
                set_number(ctx.get(), v.get(), "taken", take);
                webkit_script_message_reply_return_value(reply.get(), v.get());
                return;
            }
            // The file could not be handed over: the answer takes the other road.
            parts = cut_parts(text);
        }
        if (ok && as_text && parts.ends.size() > 1) {
            // The rest waits with the window for its page to ask.
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(win->pending, [&](const auto& p) { return now - p.second.touched > kAnswerKeep; });
            const uint64_t more = ++win->last_pending;
            const PendingAnswer& a =
                win->pending.emplace(more, PendingAnswer{std::move(text), std::move(parts), 1, now}).first->second;
            JsValue v = answer_part(ctx.get(), a, 0, more);
            set_number(ctx.get(), v.get(), "parts", static_cast<double>(a.parts.ends.size()));
            if (a.parts.elements) {
                JsValue t = JsValue::adopt(jsc_value_new_boolean(ctx.get(), TRUE));
                jsc_value_object_set_property(v.get(), "elements", t.get());
            }
            webkit_script_message_reply_return_value(reply.get(), v.get());
            return;
        }
        JsValue v = !ok       ? JsValue()
                    : as_text ? JsValue::adopt(jsc_value_new_string(ctx.get(), text.c_str()))
                              : JsValue::adopt(jsc_value_new_from_json(ctx.get(), text.c_str()));
        if (v)
            webkit_script_message_reply_return_value(reply.get(), v.get());
        else
            webkit_script_message_reply_return_error_message(reply.get(), ok ? "invalid answer" : text.c_str());
    };
    CommandResponder responder(state);

    // The message is {cmd: name, args: object}.
    std::string name = js_string_prop(value, "cmd"), args = "{}";
    if (JsValue a = js_prop(value, "args"); a && jsc_value_is_object(a.get())) {
        if (std::string j = js_json(a.get()); !j.empty()) args = std::move(j);
    }
    state->name = name;
    if (name.empty()) {
        responder.reject("invalid command message");
        return;
    }
    bool local = local_page(w);
    if (name.starts_with("plugin:")) {
        Status ok = check_permission(cfg.permissions, name, Caller{w.label, w.label, local});
        if (!ok) {
            responder.reject(ok.error().message);
            return;
        }
        if (!platform_command(w, name, args, responder)) responder.reject("Command " + name + " not found");
        return;
    }
    // The program's own commands are for the application's own pages only.
    if (!local) {
        responder.reject("Command " + name + " not allowed by ACL");
        return;
    }
    CommandCall call{w.label, name, std::move(args), responder};
    bool known = invoke && invoke(call);
    if (!known) responder.reject("Command " + name + " not found");
}

void App::Impl::pump_parts(std::string_view label) {
    Win* w = find(label);
    if (!w) return;  // the asked parts went with the window
    if (w->asked.empty()) {
        w->pumping = false;
        return;
    }
    AskedPart a = std::move(w->asked.front());
    w->asked.pop_front();
    send_next_part(*w, a.ctx.get(), a.reply.get(), a.number);
    // The next one on a turn of its own, after whatever became due meanwhile.
    post_main([label = w->label] {
        if (g_current) g_current->pump_parts(label);
    });
}

void App::Impl::send_next_part(Win& w, JSCContext* ctx, WebKitScriptMessageReply* reply, double number) {
    // A number the shell gave out is a whole number from 1 to the window's last one.
    if (!(number >= 1 && number <= double(w.last_pending))) {
        webkit_script_message_reply_return_error_message(reply, "the rest of the answer is gone");
        return;
    }
    auto it = w.pending.find(static_cast<uint64_t>(number));
    if (it == w.pending.end()) {
        webkit_script_message_reply_return_error_message(reply, "the rest of the answer is gone");
        return;
    }
    PendingAnswer& a = it->second;
    const bool last = a.next + 1 == a.parts.ends.size();
    JsValue v = answer_part(ctx, a, a.next++, last ? 0 : it->first);
    a.touched = std::chrono::steady_clock::now();
    webkit_script_message_reply_return_value(reply, v.get());
    if (last) w.pending.erase(it);
}

bool App::Impl::platform_command(Win& caller, const std::string& name, const std::string& args,
                                 const CommandResponder& r) {
    std::string_view cmd = std::string_view(name).substr(7);  // after "plugin:"
    auto jctx = GRef<JSCContext>::adopt(jsc_context_new());
    JsValue args_value = JsValue::adopt(jsc_value_new_from_json(jctx.get(), args.c_str()));
    JSCValue* a = args_value.get();

    // Window commands act on the window named by "label", else on the calling window.
    Win* target = &caller;
    if (std::string l = js_string_prop(a, "label"); !l.empty()) target = find(l);
    auto window_cmd = [&](std::string_view n) { return cmd == n; };
    if (cmd.starts_with("window|")) {
        if (!target) {
            r.reject("window not found");
            return true;
        }
        GtkWindow* gw = GTK_WINDOW(target->window);
        std::string_view op = cmd.substr(7);
        if (op == "close") {
            // Same path as the window's close button, so the close handler decides.
            gtk_window_close(gw);
        } else if (op == "hide") {
            gtk_widget_hide(target->window);
        } else if (op == "show") {
            gtk_widget_show(target->window);
        } else if (op == "minimize") {
            gtk_window_iconify(gw);
        } else if (op == "set_focus") {
            gtk_window_present(gw);
        } else if (op == "set_always_on_top") {
            gtk_window_set_keep_above(gw, js_bool_prop(a, "value").value_or(true));
        } else if (op == "internal_toggle_maximize") {
            if (gtk_window_is_maximized(gw))
                gtk_window_unmaximize(gw);
            else
                gtk_window_maximize(gw);
        } else if (op == "start_dragging") {
            GdkDisplay* d = gtk_widget_get_display(target->window);
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            gtk_window_begin_move_drag(gw, 1, x, y, GDK_CURRENT_TIME);
        } else if (op == "is_visible") {
            r.resolve(gtk_widget_get_visible(target->window) ? "true" : "false");
            return true;
        } else if (op == "is_maximized") {
            r.resolve(gtk_window_is_maximized(gw) ? "true" : "false");
            return true;
        } else if (op == "title") {
            const char* t = gtk_window_get_title(gw);
            r.resolve(json::quoted(t ? t : ""));
            return true;
        } else {
            return false;
        }
        r.resolve("null");
        return true;
    }
    if (window_cmd("event|listen") || window_cmd("event|unlisten") || window_cmd("resources|close")) {
        r.resolve("null");  // listeners live in the page; nothing is held natively
        return true;
    }
    if (window_cmd("event|emit")) {
        std::string event = js_string_prop(a, "event");
        std::string payload = "null";
        if (JsValue p = js_prop(a, "payload"); p && !jsc_value_is_undefined(p.get())) {
            if (std::string j = js_json(p.get()); !j.empty()) payload = std::move(j);
        }
        if (!event.empty()) self->emit(event, payload);
        r.resolve("null");
        return true;
    }
    if (window_cmd("app|name")) return r.resolve(json::quoted(cfg.name)), true;
    if (window_cmd("app|version")) return r.resolve(json::quoted(cfg.version)), true;
    if (window_cmd("app|identifier")) return r.resolve(json::quoted(cfg.id)), true;
    if (window_cmd("opener|open_url")) {
        std::string url = js_string_prop(a, "url");
        auto scope = cfg.permissions.plugin_scopes.find(std::string_view("opener"));
        Status ok = scope == cfg.permissions.plugin_scopes.end() ? fail("Not allowed to open url " + url)
                                                                 : check_url_scope(scope->second, url);
        if (ok) ok = self->open_url(url);
        if (ok)
            r.resolve("null");
        else
            r.reject(ok.error().message);
        return true;
    }
    if (window_cmd("dialog|open")) {
        // {options: {directory, multiple, title}}
        JsValue o = js_prop(a, "options");
        std::string title = js_string_prop(o.get(), "title");
        bool directory = js_bool_prop(o.get(), "directory").value_or(false);
        if (!directory) {
            r.reject("only folder selection is available");
            return true;
        }
        self->pick_folder(caller.label, title,
                          [r](std::optional<std::string> path) { r.resolve(path ? json::quoted(*path) : "null"); });
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

std::string installed_page_extension_dir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const std::filesystem::path dir = exe.parent_path();
    for (const std::filesystem::path& d :
         {dir / "page-extension", (dir / QUORVEL_PAGE_EXTENSION_INSTALLED).lexically_normal()})
        if (std::filesystem::is_regular_file(d / QUORVEL_PAGE_EXTENSION_FILE, ec)) return d.string();
    return {};
}

App::App(AppConfig config) : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->cfg = std::move(config);
}

App::~App() {
    if (g_current == impl_.get()) g_current = nullptr;
    // Windows still open belong to this application; their handlers point into it.
    auto windows = std::move(impl_->windows);
    for (auto& [_, w] : windows) {
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        g_signal_handlers_disconnect_by_data(w->view, w.get());
        gtk_widget_destroy(w->window);
    }
}

void App::set_invoke_handler(InvokeHandler h) { impl_->invoke = std::move(h); }
void App::set_second_launch_handler(SecondLaunchHandler h) { impl_->second_launch = std::move(h); }
void App::set_setup(std::function<Status()> setup) { impl_->setup = std::move(setup); }
void App::set_window_event_handler(WindowEventHandler h) { impl_->window_events = std::move(h); }
void App::set_exit_handler(std::function<void()> h) { impl_->on_exit = std::move(h); }
void App::set_end_signal_handler(std::function<void(int)> h) { impl_->on_end_signal = std::move(h); }
void App::register_scheme(std::string name, SchemeHandler handler) {
    impl_->schemes[std::move(name)] = std::move(handler);
}
const AppConfig& App::config() const { return impl_->cfg; }
std::string App::icon_name() const { return impl_->icon_dir.empty() ? std::string() : impl_->cfg.id; }
std::string App::icon_theme_path() const { return impl_->icon_dir; }

namespace {

int on_command_line(GApplication* gapp, GApplicationCommandLine* cl, gpointer user_data) {
    auto* impl = static_cast<App::Impl*>(user_data);
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(cl, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const char* cwd = g_application_command_line_get_cwd(cl);
    if (!g_application_command_line_get_is_remote(cl)) {
        g_application_hold(gapp);  // run until asked to exit, also without windows
        impl->start(args);
        return 0;
    }
    log::debug(kLog, "segunda instancia con {} argumento(s)", args.size());
    if (impl->second_launch) impl->second_launch(std::move(args), cwd ? cwd : "");
    return 0;
}

void on_shutdown(GApplication*, gpointer user_data) {
    auto* impl = static_cast<App::Impl*>(user_data);
    if (impl->exit_ran) return;
    impl->exit_ran = true;
    if (impl->on_exit) impl->on_exit();
}

}  // namespace

int App::run(const std::vector<std::string>& args) {
    g_current = impl_.get();
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!impl_->cfg.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    const char* id = g_application_id_is_valid(impl_->cfg.id.c_str()) ? impl_->cfg.id.c_str() : nullptr;
    impl_->gapp = GRef<GtkApplication>::adopt(gtk_application_new(id, flags));
    GApplication* gapp = G_APPLICATION(impl_->gapp.get());
    g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), impl_.get());
    g_signal_connect(gapp, "shutdown", G_CALLBACK(on_shutdown), impl_.get());

    GErrorOwned err;
    if (!g_application_register(gapp, nullptr, err.out())) {
        // Without a session bus GApplication still registers locally; a real failure ends here.
        log::error(kLog, "no se puede registrar la aplicación: {}", err ? err->message : "?");
        return 101;
    }
    bool remote = g_application_get_is_remote(gapp);
    if (!remote) impl_->register_schemes();

    // The signals are taken on the main loop (GLib turns them into events there), never in a
    // signal handler of our own: what they start writes files and takes locks.
    struct EndSignal {
        Impl* impl;
        int number;
    };
    std::vector<std::unique_ptr<EndSignal>> signal_data;
    std::vector<guint> signal_sources;
    if (!remote && impl_->on_end_signal) {
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            signal_data.push_back(std::make_unique<EndSignal>(EndSignal{impl_.get(), sig}));
            signal_sources.push_back(g_unix_signal_add(
                sig,
                [](gpointer p) -> gboolean {
                    auto* e = static_cast<EndSignal*>(p);
                    if (e->impl == g_current && e->impl->on_end_signal) e->impl->on_end_signal(e->number);
                    return G_SOURCE_CONTINUE;
                },
                signal_data.back().get()));
        }
    }

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int st = g_application_run(gapp, int(args.size()), argv.data());
    for (guint id : signal_sources) g_source_remove(id);
    g_current = nullptr;
    if (remote) return st;
    return impl_->exit_code;
}

void App::post(std::function<void()> work) { post_main(std::move(work)); }

void App::emit(std::string_view event, std::string json_payload) {
    // The payload travels as a string literal and is parsed in the page, so no text can become code.
    // Source for the script engine (no HTML page around it): string literals need only what
    // script_quoted adds to JSON's escaping.
    std::string script = "window.__quorvelEvent&&window.__quorvelEvent(" + json::script_quoted(event) + ",JSON.parse(" +
                         json::script_quoted(json_payload) + "))";
    Impl* impl = impl_.get();
    post_main([impl, script = std::move(script)] {
        if (impl != g_current) return;  // that application has ended
        for (const auto& [_, w] : impl->windows)
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    });
}

void App::exit(int code) {
    Impl* impl = impl_.get();
    post_main([impl, code] {
        if (impl != g_current) return;
        impl->exit_code = code;
        if (impl->gapp) g_application_quit(G_APPLICATION(impl->gapp.get()));
    });
}

bool App::has_window(std::string_view label) const {
    std::lock_guard lk(impl_->labels_mu);
    return impl_->labels.count(label) > 0;
}

namespace {
template <class F>
void on_window(App::Impl* impl, std::string_view label, F f) {
    auto run = [impl, l = std::string(label), f] {
        if (impl != g_current) return;
        if (Win* w = impl->find(l)) f(*w);
    };
    if (detail::on_main_thread())
        run();
    else
        post_main(run);
}
}  // namespace

void App::show_window(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_widget_show(w.window); });
}
void App::hide_window(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_widget_hide(w.window); });
}
void App::unminimize_window(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
void App::focus_window(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
void App::close_window(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_widget_destroy(w.window); });
}

void App::create_window(WindowDefinition def) {
    Impl* impl = impl_.get();
    auto run = [impl, def = std::move(def)] {
        if (impl == g_current) impl->create_window(def);
    };
    if (detail::on_main_thread())
        run();
    else
        post_main(run);
}

bool App::window_visible(std::string_view label) const {
    Win* w = impl_->find(label);
    return w && gtk_widget_get_visible(w->window);
}

std::optional<std::uint64_t> App::native_handle(std::string_view label) const {
    Win* w = impl_->find(label);
    if (!w) return std::nullopt;
    GdkWindow* gw = gtk_widget_get_window(w->window);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
    return std::uint64_t(gdk_x11_window_get_xid(gw));
}

void App::pick_folder(std::string_view parent_label, std::string title,
                      std::function<void(std::optional<std::string>)> done) {
    Win* parent = impl_->find(parent_label);
    // The open dialog and its callback live together until the answer; the answer frees both.
    struct Pending {
        GRef<GtkFileChooserNative> dialog;
        std::function<void(std::optional<std::string>)> done;
    };
    auto* pending = new Pending{GRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
                                    title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr)),
                                std::move(done)};
    GtkNativeDialog* dlg = GTK_NATIVE_DIALOG(pending->dialog.get());
    gtk_native_dialog_set_modal(dlg, TRUE);
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
                         std::unique_ptr<Pending> owned(static_cast<Pending*>(p));
                         std::optional<std::string> path;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (GChars s{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))}) path = s.get();
                         }
                         owned->done(std::move(path));
                     }),
                     pending);
    gtk_native_dialog_show(dlg);
}

Status App::open_url(const std::string& url) {
    GErrorOwned err;
    // Hands the address to the desktop's registered handler; never through a shell.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, err.out()))
        return fail(err ? err->message : "cannot open");
    return {};
}

std::string App::page_url(std::string_view page) const {
    if (page.find("://") != std::string_view::npos) return std::string(page);
    while (page.starts_with('/')) page.remove_prefix(1);
    return impl_->cfg.asset_scheme + "://localhost/" + std::string(page);
}

// ---------------------------------------------------------------------------------------------

namespace detail {

GtkWindow* gtk_window_of(const App& app, std::string_view label) {
    Win* w = app.impl()->find(label);
    return w ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebView* web_view_of(const App& app, std::string_view label) {
    Win* w = app.impl()->find(label);
    return w ? w->view : nullptr;
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace detail

}  // namespace quorvel::desktop::shell
