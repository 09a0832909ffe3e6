// quorvel_shell_demo: the window layer on its own, with an inline page. It shows the window
// once the page reports ready, answers "echo", prints what a second launch hands over, and
// quits when a second launch passes "--quit". Used by the single-instance test; also handy to
// look at the shell by hand: QUORVEL_OFFLINE=1 QUORVEL_NO_UPDATE=1 build/desktop/shell/quorvel_shell_demo
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/shell/app.hpp"

using namespace quorvel::desktop::shell;

namespace {

// The script is a separate file because the policy set in main allows scripts from 'self' only,
// not inline ones. It is loaded as a module, which permits its top-level await.
constexpr const char* kPage = R"(<!doctype html><html lang="en"><head><meta charset="utf-8">
<title>Quorvel</title><script type="module" src="/demo.js"></script></head>
<body style="margin:0;font:20px sans-serif;background:#1d2330;color:#e8e8e8">
<div data-drag-region style="padding:16px;background:#2b3347">Quorvel shell demo (drag me)</div>
<p id="out">waiting for the native side...</p></body></html>)";

// The steps at the end run in order: the echo must be answered before app_ready is sent, and
// app_ready is what makes the native side show the window. If the echo is rejected, the window
// stays hidden. Events loop over a copy of the handler set, so a handler may unsubscribe while it
// runs.
constexpr const char* kScript = R"(
// The same road as the interface's bridge: {cmd, args} to the "ipc" handler, events through
// window.__quorvelEvent.
const ipc = window.webkit.messageHandlers.ipc;
const errText = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const handlers = new Map();
window.__quorvelEvent = (name, payload) => { for (const f of [...(handlers.get(name) || [])]) f(payload); };
const q = {
  invoke: async (cmd, args = {}) => { try { return await ipc.postMessage({ cmd, args }); } catch (e) { throw errText(e); } },
  listen: (name, f) => {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(f);
    return () => handlers.get(name).delete(f);
  },
};
document.querySelector('[data-drag-region]').addEventListener('mousedown', () => {
  q.invoke('plugin:window|start_dragging', {}).catch(() => {});
});
q.listen('second-launch', (p) => { document.getElementById('out').textContent = 'second launch: ' + JSON.stringify(p); });
const r = await q.invoke('echo', { hello: 'world' });
document.getElementById('out').textContent = 'echo answered ' + JSON.stringify(r);
await q.invoke('app_ready', {});
)";

// Flushes after every line, because stdout is block-buffered into a pipe and a reader waiting for
// "ready" would not see it in time.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The id is also the single-instance bus name, so a run with its own id does not meet a demo
    // that is already running.
    const char* id = std::getenv("QUORVEL_SHELL_DEMO_ID");
    AppConfig cfg;
    cfg.id = id ? id : "com.brenholdsystems.quorvel.shelldemo";
    cfg.name = "Quorvel";
    cfg.version = "0.3.9";
    cfg.permissions = quorvel_permission_table();
    // Inline styles are allowed because the page uses style attributes.
    cfg.csp = csp_header({{"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}},
                         {}, {"style-src"});
    // Paths are compared whole, with the leading slash: the window's "index.html" is asked for
    // here as "/index.html".
    cfg.assets = [](std::string_view path) -> std::optional<Asset> {
        if (path == "/index.html") return Asset{"text/html", kPage};
        if (path == "/demo.js") return Asset{"text/javascript", kScript};
        return std::nullopt;
    };
    // `visible` keeps its default of false; the app_ready command shows the window.
    cfg.windows.push_back(WindowDefinition{.label = "main",
                                           .url = "index.html",
                                           .title = "Quorvel",
                                           .width = 720,
                                           .height = 420,
                                           .min_width = 400,
                                           .min_height = 300});
    // WebKitWebDriver starts the program with --automation.
    for (const auto& a : args)
        if (a == "--automation") cfg.automation = true;
    // App takes its configuration by value, so `cfg` must be complete here; later changes to it
    // would have no effect.
    App app(cfg);
    app.set_setup([&]() -> quorvel::Status {
        say("setup");
        return {};
    });
    app.set_invoke_handler([&](CommandCall& c) {
        if (c.name == "echo") {
            // The arguments arrive as JSON object text, which is already a valid answer:
            // {"hello":"world"} goes back as it came.
            c.responder.resolve(c.args);
        } else if (c.name == "app_ready") {
            app.show_window("main");
            // A command without a result still has to answer with one JSON value.
            c.responder.resolve("null");
            say("ready");
        } else {
            // The responder is left untouched, and the shell answers that the command was not
            // found.
            return false;
        }
        return true;
    });
    app.set_second_launch_handler([&](std::vector<std::string> a, std::string cwd) {
        std::string line = "second-launch cwd=" + cwd + " args=";
        // Starts at 1 to skip the program name: a list of demo, --quit and x prints args=--quit|x.
        for (size_t i = 1; i < a.size(); ++i) line += (i > 1 ? "|" : "") + a[i];
        say(line);
        for (const auto& x : a)
            if (x == "--quit") app.exit(0);
        // The count leaves out the program name as well, so those three entries send {"count":2}.
        // Only a number is inserted, so the text needs no JSON escaping.
        app.emit("second-launch", "{\"count\":" + std::to_string(a.size() - 1) + "}");
        app.show_window("main");
        app.focus_window("main");
    });
    app.set_exit_handler([] { say("exit"); });
    // In a second process this returns 0 once the arguments are handed over; the second-launch
    // handler then runs in the first process.
    return app.run(args);
}
