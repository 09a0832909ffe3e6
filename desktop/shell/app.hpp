#pragma once
// The window layer: one GTK application with WebKit windows, the page bridge (named commands
// from the page, events to every page), custom URI schemes and the platform commands the page
// may call. This header carries no GTK types; everything GTK lives in the .cpp files.
//
// The page's side (ui/src/lib/bridge.ts):
//   window.webkit.messageHandlers.ipc.postMessage({cmd, args}) -> Promise of the answer's JSON
//   value ({cmd, args, text: true}: of its JSON text in ASCII, a long one as {part, more, parts}
//   whose further parts come from posting {more}, all at once, answered in order; with
//   `elements: true` each part is a run of the answer array's elements), rejected with the error
//   text;
//   window.__quorvelEvent(name, payload) is called in every window for each event.
// Platform commands are named "plugin:<plugin>|<command>"; they pass the permission table first.
// Commands of either kind are taken only from the application's own pages.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "desktop/shell/policy.hpp"

namespace quorvel::desktop::shell {

struct WindowDefinition {
    std::string label;
    std::string url;  // a page of the application ("index.html", "index.html#mini") or an absolute URL
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool visible = false;  // hidden windows wait for the page (or the user) to show them
    bool center = true;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

// One answer to one page call; copies share the call. The first resolve/reject wins, later ones
// are ignored; any thread may answer. A call dropped without an answer is rejected with
// "Command <name> gave no answer" so no promise is left pending.
class CommandResponder {
public:
    CommandResponder() = default;
    void resolve(std::string json) const;  // `json` must be one JSON value ("null" for none)
    void reject(std::string text) const;
    bool answered() const;

    struct State;
    explicit CommandResponder(std::shared_ptr<State> s) : s_(std::move(s)) {}

private:
    std::shared_ptr<State> s_;
};

struct CommandCall {
    std::string window;  // label of the calling window
    std::string name;
    std::string args;  // JSON object text as the page sent it
    CommandResponder responder;
};

// The program's command handler. Returns false when it does not know the name; the shell then
// answers "Command <name> not found". Called on the main thread.
using InvokeHandler = std::function<bool(CommandCall&)>;

struct SchemeRequest {
    std::string uri;
    // Read by split_scheme_uri (scheme_uri.hpp).
    std::string path;   // the URI path as given ("/" when empty), percent-encoding kept
    std::string query;  // text after the first "?" up to any "#", empty when none
    std::string method;
    std::string window;  // label of the window whose page asked, empty when unknown
};

struct SchemeReply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
};

// Answers one scheme request exactly once from any thread; later answers are ignored. A request
// dropped without an answer gets a 404.
class SchemeResponder {
public:
    SchemeResponder() = default;
    void respond(SchemeReply reply) const;

    struct State;
    explicit SchemeResponder(std::shared_ptr<State> s) : s_(std::move(s)) {}

private:
    std::shared_ptr<State> s_;
};

// Called on the main thread; it must not block: start the work elsewhere and answer later.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

struct Asset {
    std::string content_type;
    std::string body;
};
// Looks a request path ("/index.html") up in the embedded files.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

enum class WindowEvent { close_requested, destroyed, focused, unfocused };
// Returns true to prevent the default handling (for close_requested: keep the window open).
using WindowEventHandler = std::function<bool(std::string_view label, WindowEvent event)>;

// A second start of the program: its whole argument list and working directory.
using SecondLaunchHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

// Where the page extension lies for the running program: page-extension/ beside it (a build
// tree), else its installed folder relative to it; empty when neither holds it.
std::string installed_page_extension_dir();

struct AppConfig {
    std::string id;    // application identifier (also the single-instance bus name)
    std::string name;  // product name
    std::string version;
    std::string asset_scheme = "quorvel";  // pages are served as <scheme>://localhost/<path>
    AssetLookup assets;
    std::string csp;  // Content-Security-Policy header value for HTML pages; empty for none
    PermissionTable permissions;
    std::vector<WindowDefinition> windows;  // created when the event loop starts, before setup
    bool single_instance = true;
    bool automation = false;  // let WebKitWebDriver drive the windows
    // The product icon as PNG pictures of any sizes: every window shows it, and the tray finds
    // it under `icon_name()` in `icon_theme_path()`.
    std::vector<std::string> icons;
    // Where the pages keep what they store (local storage, IndexedDB, cookies): <data_dir>/webview,
    // their caches in <data_dir>/webview-cache, so it outlives the process. Every window of the
    // application shares it. Empty: WebKit's default, shared with other programs of the user.
    std::string data_dir;
    // The folder of the shell's page extension, which WebKit loads into the page's process: long
    // answers then cross whole from a memory file instead of in parts. Empty: none.
    std::string page_extension_dir = installed_page_extension_dir();
};

class App {
public:
    explicit App(AppConfig config);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Registration, before run().
    void set_invoke_handler(InvokeHandler h);
    void set_second_launch_handler(SecondLaunchHandler h);
    // Runs once on the main thread when the loop has started and the configured windows exist;
    // an error stops the program (run() then returns 101 and logs the error).
    void set_setup(std::function<Status()> setup);
    void set_window_event_handler(WindowEventHandler h);
    // Runs on the main thread when the application is exiting.
    void set_exit_handler(std::function<void()> h);
    // SIGTERM, SIGINT and SIGHUP (a desktop logout, Ctrl+C, a closed terminal) while the loop
    // runs: `h` runs on the main thread with the signal's number and ends the application the
    // normal way (the exit handler then runs). Without a handler they keep their default action.
    void set_end_signal_handler(std::function<void(int signal)> h);
    // A custom scheme (registered secure and CORS-enabled), e.g. "art".
    void register_scheme(std::string name, SchemeHandler handler);

    // Runs the event loop on the calling (main) thread and returns the exit status. `args` is
    // the whole command line; with single_instance, a second process hands its arguments to the
    // first one (its SecondLaunchHandler) and returns 0 at once.
    int run(const std::vector<std::string>& args);

    // --- callable from any thread (work is carried to the main thread) ---
    void post(std::function<void()> work);
    // Sends the event to every window; `json_payload` is one JSON value.
    void emit(std::string_view event, std::string json_payload);
    void exit(int code);
    bool has_window(std::string_view label) const;
    void show_window(std::string_view label);
    void hide_window(std::string_view label);
    void unminimize_window(std::string_view label);
    void focus_window(std::string_view label);
    void close_window(std::string_view label);
    // Creates a window after start (e.g. "mini"); an existing label is left alone.
    void create_window(WindowDefinition def);

    // --- main thread ---
    bool window_visible(std::string_view label) const;
    // The X11 window id of a realised window, nothing elsewhere.
    std::optional<std::uint64_t> native_handle(std::string_view label) const;
    // Native folder chooser; the callback gets the chosen folder or nothing when cancelled.
    void pick_folder(std::string_view parent_label, std::string title,
                     std::function<void(std::optional<std::string>)> done);
    // Opens an address with the desktop's default handler (no shell involved). No scope check:
    // the page's "plugin:opener|open_url" applies the opener scope before it gets here.
    Status open_url(const std::string& url);
    std::string page_url(std::string_view page) const;
    const AppConfig& config() const;
    // The icon's name (the application identifier) and a folder holding it as "<name>.png", for
    // the tray; written to <data_dir>/icons when the loop starts. Empty when there is no icon or
    // it could not be written (the tray then looks the name up in the installed icon theme).
    std::string icon_name() const;
    std::string icon_theme_path() const;

    struct Impl;
    Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::desktop::shell
