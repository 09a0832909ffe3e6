// The window with a real page under a virtual display: command round trips (a long text answer in
// parts), errors, the permission check, an event arriving in the page, the window hidden until
// the page is ready, the security policy header, custom schemes, and a screenshot kept in
// build/artifacts/.
#include <cairo.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "desktop/shell/detail.hpp"
#include "desktop/shell/tests/harness.hpp"

using namespace quorvel::desktop::shell;
using nlohmann::json;

namespace {

// The parts of this page have matching checks: the background is 0x22AA66 (34, 170, 102), the
// `&amp;` must reach the art scheme as a plain `&`, and the inline script must be stopped by the
// policy, leaving `inlineRan` unset.
constexpr const char* kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvel</title>
<script type="module" src="/app.js"></script></head>
<body style="margin:0;background:rgb(34,170,102);color:white;font:32px sans-serif">
<div id="app">Quorvel window test</div>
<img id="art" src="art://localhost/42?r=3&amp;s=1">
<script>window.inlineRan = true;</script>
</body></html>)";

// The page: a few calls, each answer reported back, then app_ready; the "hello" event is
// answered with "got_event" carrying what the page received.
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
q.listen('hello', (p) => { q.invoke('got_event', { payload: p }); });
const off = q.listen('hello', () => { q.invoke('should_not_run', {}); });
off();
const catchText = async (p) => { try { await p; return null; } catch (e) { return e; } };
const echo = await q.invoke('echo', { text: 'h\u00e9llo "x" \u2028', n: 3 });
const echoText = await ipc.postMessage({ cmd: 'echo', args: { text: 'h\u00e9llo "x" \u2028', n: 3 }, text: true });
// A long text comes in parts, every further one asked for at once with {more} and answered in
// that order; it comes as ASCII (characters of three bytes as \u escapes), so it may be cut
// anywhere. An array comes in runs of its elements, each an array of its own.
const longParts = async (args, read) => {
  // The page's number for the call changes nothing where there is no page extension.
  const first = await ipc.postMessage({ cmd: 'echo', args, text: true, take: 1 });
  if (typeof first !== 'object' || first === null) return { n: 0 };
  const rest = [];
  for (let i = 1; i < first.parts; ++i) rest.push(ipc.postMessage({ more: first.more }));
  const all = [first, ...(await Promise.all(rest))];
  return { n: all.length, more: first.more, elements: first.elements === true,
    ascii: all.every((p) => /^[\x00-\x7f]*$/.test(p.part)), lastEnds: all.every((p, i) => (p.more === undefined) === (i === all.length - 1)),
    value: read(all.map((p) => p.part)) };
};
const longText = '\u6771'.repeat(300000);
const long = await longParts({ text: longText }, (parts) => JSON.parse(parts.join('')));
const items = Array.from({ length: 20000 }, (_, i) => ({ i, t: '\u00e9\u6771'.repeat(10) }));
const runs = await longParts({ items }, (parts) => parts.flatMap((p) => JSON.parse('[' + p + ']')));
const longReport = { parts: long.n, ascii: long.ascii, lastEnds: long.lastEnds, same: long.value?.text === longText,
  elements: long.elements, runParts: runs.n, runElements: runs.elements, runSame: JSON.stringify(runs.value) === JSON.stringify(items) };
const partGone = await catchText(ipc.postMessage({ more: long.more }));
const err = await catchText(q.invoke('fails', {}));
const notFound = await catchText(q.invoke('no_such_command'));
const acl = await catchText(q.invoke('plugin:window|set_size', {}));
const unknownPlugin = await catchText(q.invoke('plugin:window|is_maximized', {}));
const opener = await catchText(q.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
const dialogSave = await catchText(q.invoke('plugin:dialog|save', {}));
const title = await q.invoke('plugin:window|title', {});
const dropped = await catchText(q.invoke('dropped', {}));
const img = document.getElementById('art');
await new Promise((r) => { if (img.complete) r(); else { img.onload = r; img.onerror = r; } });
let fetched = 'blocked';
try { await fetch('https://example.invalid/x'); fetched = 'allowed'; } catch (e) {}
await q.invoke('report', { echo, echoText, long: longReport, partGone: errText(partGone), err, notFound, acl, unknownPlugin, opener, dialogSave, title, dropped,
  inlineRan: !!window.inlineRan, imgWidth: img.naturalWidth, fetched });
await q.invoke('app_ready', {});
)";

// A 2x3 PNG, served by the test's art scheme.
std::string tiny_png() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 3);
    std::string out;
    // Cairo hands the PNG over in several pieces, so the callback appends. It is a C function
    // pointer and can capture nothing, which is why the string travels as the closure argument.
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int n) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), n);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

// Carries the request and its result through the asynchronous snapshot. The callback gets a bare
// pointer to it, so it has to outlive the main loop's run; the test keeps it on its own stack
// around app.run.
struct Snapshot {
    App* app;
    std::string path;
    // Stays false if no picture was taken or the PNG could not be written.
    bool ok = false;
    unsigned pixel = 0;  // 0xRRGGBB at the centre
};

// Starts the snapshot and returns; the result arrives later on the main loop. The callback ends
// the app in either case, so a failed snapshot shows up as `ok == false` at once and not as a
// timeout.
void take_snapshot(Snapshot& snap) {
    WebKitWebView* view = detail::web_view_of(*snap.app, "main");
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            auto* s = static_cast<Snapshot*>(p);
            cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            if (surf) {
                s->ok = cairo_surface_write_to_png(surf, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
                // The snapshot's surface may have another type or pixel format, so it is painted
                // onto an RGB24 image, where each pixel is known to be a native 32-bit word with
                // red, green and blue in the low 24 bits.
                cairo_surface_t* img = cairo_image_surface_create(
                    CAIRO_FORMAT_RGB24, cairo_image_surface_get_width(surf), cairo_image_surface_get_height(surf));
                cairo_t* cr = cairo_create(img);
                cairo_set_source_surface(cr, surf, 0, 0);
                cairo_paint(cr);
                cairo_destroy(cr);
                // Cairo requires a flush before the pixels are read directly, or drawing still
                // pending could be missed.
                cairo_surface_flush(img);
                int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
                // Rows are stepped by the stride in bytes, which may be more than four times the
                // width. In a 600x300 picture this is row 150, and the pixel read is number 300 in
                // it: well below the text and the small image, so plain background.
                auto* row = cairo_image_surface_get_data(img) + (h / 2) * cairo_image_surface_get_stride(img);
                // The top byte of an RGB24 pixel is undefined and has to be masked off before
                // comparing.
                s->pixel = reinterpret_cast<uint32_t*>(row)[w / 2] & 0xFFFFFF;
                cairo_surface_destroy(img);
                // The finish call gave this reference to the callback, which must release it.
                cairo_surface_destroy(surf);
            }
            s->app->exit(0);
        },
        &snap);
}

}  // namespace

// The page leads and the native side follows: the script makes its calls, sends "report", then
// "app_ready"; that shows the window and emits "hello"; the page answers with "got_event"; a timer
// then takes the snapshot, whose callback exits the loop. A break anywhere in the chain ends in
// the watchdog's 99.
TEST(ShellWindow, PageRoundTripEventsSchemesAndScreenshot) {
    AppConfig cfg = shelltest::inline_pages(
        {{"/index.html", Asset{"text/html", kPage}}, {"/app.js", Asset{"text/javascript", kScript}}},
        shelltest::test_app_id("window"));
    // Each source list backs a check: `script-src` without 'unsafe-inline' stops the inline
    // script, `art:` lets the image load, and `connect-src` leaves out the outside address that
    // the script fetches. The body's style attribute needs 'unsafe-inline', or the background
    // colour would be missing from the snapshot.
    cfg.csp = csp_header({{"default-src", "'self'"},
                          {"script-src", "'self'"},
                          {"img-src", "'self' data: art:"},
                          {"connect-src", "ipc: http://ipc.localhost"},
                          {"style-src", "'self' 'unsafe-inline'"}},
                         {}, {"style-src"});
    // No `.visible` here: the setup handler and "app_ready" both check that the window starts
    // hidden. The minimum of 600x300 is what the later resize to 200x100 runs into.
    cfg.windows.push_back(WindowDefinition{.label = "main",
                                           .url = "index.html",
                                           .title = "Quorvel",
                                           .width = 640,
                                           .height = 400,
                                           .min_width = 600,
                                           .min_height = 300});
    App app(cfg);

    // Filled by the callbacks while the loop runs and checked after app.run has returned.
    std::string echoed_args, report, event_payload;
    bool hidden_before_ready = false, visible_after_ready = false, setup_ran = false, exit_ran = false;
    std::string art_query, art_window;
    int size_w = 0, size_h = 0;
    std::thread::id art_answer_thread;
    Snapshot snap{&app, (shelltest::artifacts_dir() / "shell_window.png").string()};

    app.register_scheme("art", [&](SchemeRequest req, SchemeResponder r) {
        art_query = req.path + "?" + req.query;
        art_window = req.window;
        // Answered from another thread, as the real handler does.
        std::thread([r, &art_answer_thread] {
            // Recorded before the answer is given. The page waits for the image before it sends
            // its report, so the id is in place long before the checks.
            art_answer_thread = std::this_thread::get_id();
            r.respond(SchemeReply{200, "image/jpeg", tiny_png(), {{"Cache-Control", "max-age=31536000"}}});
        }).detach();
    });
    app.set_setup([&]() -> quorvel::Status {
        // True when setup finds the configured window already created and not yet shown; both
        // halves matter.
        setup_ran = app.has_window("main") && !app.window_visible("main");
        return {};
    });
    app.set_exit_handler([&] { exit_ran = true; });
    // Returning true says the command is known, and its answer goes through the responder, now or
    // later and from any thread used here. Returning false makes the page's call fail with
    // "Command ... not found".
    app.set_invoke_handler([&](CommandCall& c) {
        EXPECT_EQ(c.window, "main");
        if (c.name == "echo") {
            // The script calls "echo" several times, later with very large arguments. The first
            // call's small ones are kept for the comparison below.
            if (echoed_args.empty()) echoed_args = c.args;
            // The items alone when asked for: an answer that is an array.
            std::thread([r = c.responder, a = c.args] {
                // The thread outlives this handler call, so it works on copies of the responder
                // and the arguments. The form of the answer decides how it is split: `items` alone
                // is an array and comes in runs of elements, anything else goes back as the object
                // it was and is cut at any character.
                json args = json::parse(a);
                r.resolve(args.contains("items") ? args["items"].dump() : a);
            }).detach();
        } else if (c.name == "fails") {
            // The quotes check that an error message reaches the page unchanged.
            c.responder.reject("boom: \"quoted\"");
        } else if (c.name == "dropped") {
            // Recognised but never answered: the page must still get a rejection.
        } else if (c.name == "report") {
            report = c.args;
            c.responder.resolve("null");
        } else if (c.name == "app_ready") {
            // Read before show_window, since afterwards it could no longer tell whether the window
            // had waited for the page.
            hidden_before_ready = !app.window_visible("main");
            app.show_window("main");
            // Asking for less than the minimum size gets the minimum.
            gtk_window_resize(detail::gtk_window_of(app, "main"), 200, 100);
            // Checks visibility right after the show. The size is not read here because GTK
            // settles a resize later, through the main loop; "got_event" reads it.
            visible_after_ready = app.window_visible("main");
            c.responder.resolve("null");
            // Emitted from another thread. The payload holds a closing script tag, an escaped
            // U+2028 and a single quote, which would break a delivery that pasted the text
            // carelessly into a script.
            std::thread([&app] { app.emit("hello", R"({"n":1,"s":"</script>\u2028'"})"); }).detach();
        } else if (c.name == "got_event") {
            event_payload = c.args;
            gtk_window_get_size(detail::gtk_window_of(app, "main"), &size_w, &size_h);
            c.responder.resolve("null");
            // Let the page paint once more, then keep a picture of the window.
            g_timeout_add(
                300,
                [](gpointer p) -> gboolean {
                    take_snapshot(*static_cast<Snapshot*>(p));
                    // One shot; a repeating timer would start another snapshot every 300 ms.
                    return G_SOURCE_REMOVE;
                },
                &snap);
        } else if (c.name == "should_not_run") {
            ADD_FAILURE() << "a removed listener was called";
            c.responder.resolve("null");
        } else {
            return false;
        }
        return true;
    });
    shelltest::watchdog(app, 60);
    int status = app.run({"quorvel-test"});
    // Fatal, because without a finished round trip the strings below may be empty and json::parse
    // would throw on them.
    ASSERT_EQ(status, 0) << "the page did not finish its round trip (99 = timed out)";

    EXPECT_TRUE(setup_ran) << "setup must run with the configured window created and hidden";
    EXPECT_TRUE(exit_ran);
    EXPECT_TRUE(hidden_before_ready);
    EXPECT_TRUE(visible_after_ready);

    json args = json::parse(echoed_args);
    EXPECT_EQ(args["text"], "h\u00e9llo \"x\" \u2028");
    EXPECT_EQ(args["n"], 3);

    ASSERT_FALSE(report.empty());
    json r = json::parse(report);
    // Both sides are parsed JSON, so spacing and key order play no part in the comparison.
    EXPECT_EQ(r["echo"], args) << "the answer reaches the page as the JSON value";
    ASSERT_TRUE(r["echoText"].is_string()) << r["echoText"].dump();
    EXPECT_EQ(json::parse(r["echoText"].get<std::string>()), args) << "asked for text, the answer is its JSON text";
    const json& l = r["long"];
    EXPECT_EQ(l["parts"], 7) << "900 kB of three-byte characters, 1.8 MB as ASCII, in parts of at most 256 KiB";
    EXPECT_EQ(l["ascii"], true);
    EXPECT_EQ(l["lastEnds"], true) << "only the last part comes without `more`";
    EXPECT_EQ(l["same"], true) << "the parts put together are the answer";
    EXPECT_EQ(l["elements"], false) << "an object is cut anywhere";
    // About 2.77 MB as ASCII: 20000 elements of some 138 bytes each. The bound is loose because a
    // run has to end between two elements and so need not fill its part.
    EXPECT_GT(l["runParts"], 5);
    EXPECT_EQ(l["runElements"], true) << "an array comes in runs of its elements";
    EXPECT_EQ(l["runSame"], true) << "the runs read one by one are the array";
    // The script asks for `more` once again after all parts have been handed out.
    EXPECT_EQ(r["partGone"], "the rest of the answer is gone") << "a part already taken is not given again";
    EXPECT_EQ(r["err"], "boom: \"quoted\"");
    EXPECT_EQ(r["notFound"], "Command no_such_command not found");
    EXPECT_EQ(r["acl"], "Command plugin:window|set_size not allowed by ACL");
    // catchText gives null when the call resolved, so null means that is_maximized was answered
    // and not refused.
    EXPECT_TRUE(r["unknownPlugin"].is_null());
    EXPECT_EQ(r["opener"], "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(r["dialogSave"], "Command plugin:dialog|save not allowed by ACL");
    EXPECT_EQ(r["title"], "Quorvel");
    // The handler returned true for "dropped" without keeping or using the responder, and the page
    // must not be left waiting for that.
    EXPECT_EQ(r["dropped"], "Command dropped gave no answer");
    EXPECT_EQ(r["inlineRan"], false) << "the security policy must block inline scripts";
    EXPECT_EQ(r["fetched"], "blocked") << "the security policy must block outside requests";
    // The width of the 2x3 picture from tiny_png; an image that failed to load would report 0.
    EXPECT_EQ(r["imgWidth"], 2) << "the art scheme's image must load under the policy";
    EXPECT_EQ(art_query, "/42?r=3&s=1");
    EXPECT_EQ(art_window, "main");
    // A default thread id would mean that the art thread never got to answer.
    EXPECT_NE(art_answer_thread, std::thread::id());

    json ev = json::parse(event_payload);
    EXPECT_EQ(ev["payload"], json::parse(R"({"n":1,"s":"</script>\u2028'"})"));

    EXPECT_GE(size_w, 600);
    EXPECT_GE(size_h, 300);
    EXPECT_TRUE(snap.ok) << snap.path;
    EXPECT_EQ(snap.pixel, 0x22AA66u) << "the page's background must be on screen";
}

// With the page extension in the page's process, a text answer from 64 KiB on comes whole, as the
// value, through window.__quorvelTake under the page's number for the call; a shorter one, or one
// asked for without a number, comes as before.
TEST(ShellWindow, LongAnswersComeWholeThroughThePageExtension) {
    // `call` registers its resolver under the number before posting, so the value may arrive
    // through __quorvelTake before or after the reply. A reply of {taken} sends it to wait for
    // that value ("whole"), a string means "text", and an object with a `part` means "parts".
    // `takes` keeps every number handed over, including unexpected ones.
    constexpr const char* kTakingScript = R"(
const ipc = window.webkit.messageHandlers.ipc;
const takes = [];
const arrived = new Map();
window.__quorvelTake = (take, value, ok) => { takes.push(take); arrived.get(take)?.({ value, ok }); };
const call = async (args, take) => {
  const got = new Promise((r) => arrived.set(take, r));
  const reply = await ipc.postMessage({ cmd: 'echo', args, text: true, take, doc: window.__quorvelDocument });
  if (reply && typeof reply === 'object' && reply.taken === take) return { road: 'whole', ...(await got) };
  return { road: typeof reply === 'string' ? 'text' : reply && typeof reply.part === 'string' ? 'parts' : 'other' };
};
const longText = '\u6771'.repeat(300000) + ' "\u00e9"';
const items = Array.from({ length: 20000 }, (_, i) => ({ i, t: '\u00e9\u6771'.repeat(10) }));
const text = await call({ text: longText }, 7);
const array = await call({ items }, 8);
const short = await call({ text: 'corto' }, 9);
const untaken = await ipc.postMessage({ cmd: 'echo', args: { text: longText }, text: true });
await ipc.postMessage({ cmd: 'report', args: {
  text: { road: text.road, ok: text.ok, same: text.value?.text === longText },
  array: { road: array.road, ok: array.ok, same: JSON.stringify(array.value) === JSON.stringify(items) },
  short: short.road, untaken: typeof untaken === 'object' && typeof untaken?.part === 'string', takes } });
)";
    AppConfig cfg = shelltest::inline_pages({{"/index.html", Asset{"text/html", R"(<!doctype html><html><head>
<meta charset="utf-8"><script type="module" src="/app.js"></script></head><body>taking</body></html>)"}},
                                             {"/app.js", Asset{"text/javascript", kTakingScript}}},
                                            shelltest::test_app_id("window-take"));
    // This setting makes the difference from the test above, where the same kind of long answer
    // comes in parts.
    cfg.page_extension_dir = QUORVEL_PAGE_EXTENSION_DIR;
    cfg.windows.push_back(WindowDefinition{.label = "main", .url = "index.html", .width = 320, .height = 200});
    App app(cfg);
    std::string report;
    app.set_invoke_handler([&](CommandCall& c) {
        if (c.name == "echo") {
            std::thread([r = c.responder, a = c.args] {
                json args = json::parse(a);
                // Arrays and objects are both tried, since the two are split differently when they
                // come in parts and both must come whole here.
                r.resolve(args.contains("items") ? args["items"].dump() : a);
            }).detach();
        } else if (c.name == "report") {
            report = c.args;
            c.responder.resolve("null");
            // The report is the script's last call, so the loop can end here.
            app.exit(0);
        } else {
            return false;
        }
        return true;
    });
    shelltest::watchdog(app, 60);
    ASSERT_EQ(app.run({"quorvel-test"}), 0) << "the page did not finish (99 = timed out)";
    ASSERT_FALSE(report.empty());
    json r = json::parse(report);
    EXPECT_EQ(r["text"]["road"], "whole") << r.dump();
    EXPECT_EQ(r["text"]["ok"], true);
    EXPECT_EQ(r["text"]["same"], true) << "the value the page got is not the answer";
    EXPECT_EQ(r["array"]["road"], "whole");
    EXPECT_EQ(r["array"]["same"], true);
    EXPECT_EQ(r["short"], "text") << "a short answer comes in the reply itself";
    EXPECT_EQ(r["untaken"], true) << "without the page's number a long answer comes in parts";
    // The script awaits its calls one after another, so the order is fixed. The short answer,
    // number 9, must not show up: it came in the reply.
    EXPECT_EQ(r["takes"], json::parse("[7, 8]")) << "each long answer is handed over once, under its number";
}

// A long answer belongs to the page load that asked for it. The page asks three long answers,
// numbered 1 to 3 as the page's bridge numbers its calls, and is reloaded while they are on their
// way; the new page asks three of its own, numbered 1 to 3 again. The old page's answers, given
// first, must not settle the new page's calls; nor must one handed to the page's process under
// the old document's number (an answer already on its way when the new page came).
TEST(ShellWindow, AnswersGoToThePageLoadThatAsked) {
    // The same script serves both loads, and the number answered to "round" tells it which one it
    // is. The first load posts its three calls without waiting for them; the second waits for all
    // three and reports what it got.
    constexpr const char* kReloadScript = R"(
const ipc = window.webkit.messageHandlers.ipc;
const doc = window.__quorvelDocument;
const arrived = new Map();
window.__quorvelTake = (take, value, ok) => { arrived.get(take)?.(ok ? value : 'unread'); arrived.delete(take); };
const call = async (take) => {
  const got = new Promise((r) => arrived.set(take, r));
  const reply = await ipc.postMessage({ cmd: 'long', args: {}, text: true, take, doc });
  if (reply && typeof reply === 'object' && reply.taken === take) return await got;
  return { road: typeof reply };
};
const round = await ipc.postMessage({ cmd: 'round', args: { doc } });
// The first page's calls are never answered: the page goes first.
if (round === 1) for (const take of [1, 2, 3]) call(take);
else ipc.postMessage({ cmd: 'report', args: { got: await Promise.all([1, 2, 3].map(call)) } });
)";
    AppConfig cfg = shelltest::inline_pages({{"/index.html", Asset{"text/html", R"(<!doctype html><html><head>
<meta charset="utf-8"><script type="module" src="/app.js"></script></head><body>reloading</body></html>)"}},
                                             {"/app.js", Asset{"text/javascript", kReloadScript}}},
                                            shelltest::test_app_id("window-reload"));
    cfg.page_extension_dir = QUORVEL_PAGE_EXTENSION_DIR;
    cfg.windows.push_back(WindowDefinition{.label = "main", .url = "index.html", .width = 320, .height = 200});
    App app(cfg);
    // An answer of 100 KB or so, long enough to come whole from the page extension.
    auto long_answer = [](const std::string& page, int n) {
        // `pad` alone is 100000 bytes, above the 65536 from which answers come whole. `page` and
        // `n` show in the report whose answer settled which call.
        return json{{"page", page}, {"n", n}, {"pad", std::string(100000, 'x')}}.dump();
    };
    int rounds = 0;
    // Stays 0 if the page had no document number to send, which the last check rules out.
    uint64_t old_doc = 0;
    // The responders are kept so that the calls remain open after the handler returns and can be
    // answered later, in a chosen order.
    std::vector<CommandResponder> old_calls, new_calls;
    std::string report;
    app.set_invoke_handler([&](CommandCall& c) {
        WebKitWebView* view = detail::web_view_of(app, "main");
        if (c.name == "round") {
            ++rounds;
            if (rounds == 1) old_doc = json::parse(c.args).value("doc", uint64_t(0));
            // The text "1" or "2" is JSON for a number, as the script's `round === 1` needs.
            c.responder.resolve(std::to_string(rounds));
        } else if (c.name == "long") {
            // The round counter decides whose call this is: "round" is awaited before the script
            // makes any long call, so a new page has raised it to 2 by then.
            auto& calls = rounds == 1 ? old_calls : new_calls;
            calls.push_back(c.responder);
            // Reloads once all three old calls are open, so that numbers 1 to 3 are all in use by
            // the page that goes away.
            if (rounds == 1 && calls.size() == 3) webkit_web_view_reload(view);
            // By now the new page has registered its own resolvers for 1 to 3, so a misdirected
            // answer would find one to settle. Sent any earlier, it could go astray without being
            // noticed.
            if (rounds == 2 && calls.size() == 3) {
                // An answer for the old document's call 1, straight to the page's process.
                int fd = memfd_create("stale-answer", MFD_CLOEXEC);
                const std::string stale = long_answer("stale", 1);
                // The size + 1 includes the terminating NUL in what is written.
                EXPECT_EQ(write(fd, stale.c_str(), stale.size() + 1), ssize_t(stale.size() + 1));
                auto* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
                // The message carries the document number, the call number and an address, with
                // the text in the descriptor. Call 1 is open in the new page too, so the document
                // number is what marks this answer as stale.
                webkit_web_view_send_message_to_page(
                    view,
                    webkit_user_message_new_with_fd_list(
                        "quorvel-answer", g_variant_new("(tts)", guint64(old_doc), guint64(1), "quorvel://localhost/"),
                        fds),
                    nullptr, nullptr, nullptr);
                // The message holds its own reference to the list, so this gives up the test's.
                g_object_unref(fds);
                // The old page's answers first, then the new page's, in the order they were asked.
                for (size_t i = 0; i < old_calls.size(); ++i) old_calls[i].resolve(long_answer("old", int(i + 1)));
                for (size_t i = 0; i < new_calls.size(); ++i) new_calls[i].resolve(long_answer("new", int(i + 1)));
            }
        } else if (c.name == "report") {
            report = c.args;
            c.responder.resolve("null");
            app.exit(0);
        } else {
            return false;
        }
        return true;
    });
    shelltest::watchdog(app, 60);
    ASSERT_EQ(app.run({"quorvel-test"}), 0) << "the new page's calls were not all answered (99 = timed out)";
    json got = json::parse(report)["got"];
    ASSERT_EQ(got.size(), 3u) << report.substr(0, 300);
    // An answer that went astray would show here as "stale" or "old" in place of "new"; a mix-up
    // among the new page's own calls would show in `n`.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].value("page", ""), "new")
            << "call " << i + 1 << " of the new page: " << got[i].dump().substr(0, 80);
        EXPECT_EQ(got[i].value("n", 0), i + 1);
    }
    // With 0 the stale message above would not have named a real document, and its being ignored
    // would prove nothing.
    EXPECT_NE(old_doc, 0u) << "the page extension gave the document no number";
}

// WebKit's own menu (Back, Forward, Stop, Reload) opens nowhere in the window; the page's own
// menu still opens where the page offers one. Real right clicks (button 3 through GTK) on the
// page's row, which opens a menu of its own, then on an empty part of the page.
TEST(ShellWindow, RightClicksOpenOnlyThePagesOwnMenus) {
    // The row is 40 pixels high at the top of the page, so a click at (20, 20) hits it, while
    // (200, 200) in the 400x300 window falls on the bare body.
    constexpr const char* kMenuPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/app.js"></script></head>
<body style="margin:0;width:100vw;height:100vh"><div id="row" style="height:40px">a row</div>
<div id="menu" hidden>the page's menu</div></body></html>)";
    // The listener cancels the default action, which is what keeps WebKit from offering its menu.
    // "row_done" is sent from a timer, after the event has run its course, so the check made on it
    // is not too early.
    constexpr const char* kMenuScript = R"(
const ipc = window.webkit.messageHandlers.ipc;
const send = (cmd, args = {}) => ipc.postMessage({ cmd, args });
document.getElementById('row').addEventListener('contextmenu', (e) => {
  e.preventDefault();
  e.stopPropagation();
  document.getElementById('menu').hidden = false;
  send('page_menu', { shown: !document.getElementById('menu').hidden });
  // After the right click has been dealt with in full.
  setTimeout(() => send('row_done'), 0);
});
send('ready');
)";
    AppConfig cfg = shelltest::inline_pages(
        {{"/index.html", Asset{"text/html", kMenuPage}}, {"/app.js", Asset{"text/javascript", kMenuScript}}},
        shelltest::test_app_id("window-menu"));
    // Shown from the start, since no handler here calls show_window and the clicks need a view
    // that is on screen.
    cfg.windows.push_back(
        WindowDefinition{.label = "main", .url = "index.html", .width = 400, .height = 300, .visible = true});
    App app(cfg);

    // Every time WebKit offers its menu, and every time the offer got past the shell's handlers
    // (the menu would open: this handler stands in for WebKit's own, which comes after it).
    struct Seen {
        App* app;
        int offered = 0, opened = 0, page_menus = 0, row_done = 0;
    } seen{&app};
    // Kept outside the handler because the hook has to be removed after the run. It applies to the
    // signal on every web view in the process and points at `seen` on this stack.
    guint signal = 0;
    gulong hook = 0;
    // Sends a press and a release of button 3 at a point relative to the web view's window. The
    // events are made by hand, so the fields that a display server would fill in are set one by
    // one.
    auto right_click = [&app](int x, int y) {
        GtkWidget* view = GTK_WIDGET(detail::web_view_of(app, "main"));
        GdkWindow* win = gtk_widget_get_window(view);
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
        for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
            GdkEvent* e = gdk_event_new(type);
            // gdk_event_free releases the event's window, so the event needs a reference of its
            // own.
            e->button.window = GDK_WINDOW(g_object_ref(win));
            e->button.send_event = TRUE;
            e->button.time = GDK_CURRENT_TIME;
            e->button.x = x;
            e->button.y = y;
            e->button.button = 3;
            // The state describes the buttons held just before the event: none for the press,
            // button 3 for the release.
            e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON3_MASK : 0;
            gdk_event_set_device(e, pointer);
            int rx = 0, ry = 0;
            // Root coordinates depend on where the window was placed, so GDK works them out.
            gdk_window_get_root_coords(win, x, y, &rx, &ry);
            e->button.x_root = rx;
            e->button.y_root = ry;
            // Passes the event to GTK as if it had come from the display, so it takes the normal
            // way to the widget.
            gtk_main_do_event(e);
            gdk_event_free(e);
        }
    };
    app.set_invoke_handler([&](CommandCall& c) {
        if (c.name == "ready") {
            signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
            // An emission hook runs ahead of the connected handlers, so it counts an offer even
            // when the shell's handler then stops the signal. Returning TRUE keeps the hook
            // installed.
            hook = g_signal_add_emission_hook(
                signal, 0,
                [](GSignalInvocationHint*, guint, const GValue*, gpointer p) -> gboolean {
                    ++static_cast<Seen*>(p)->offered;
                    return TRUE;
                },
                &seen, nullptr);
            // Handlers run in the order they were connected, and the first to return TRUE ends the
            // emission. The shell's are already in place, so this one is reached if they let the
            // menu through.
            g_signal_connect(detail::web_view_of(app, "main"), "context-menu",
                             G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                            gpointer p) -> gboolean {
                                 ++static_cast<Seen*>(p)->opened;
                                 return TRUE;  // the test's own run opens no menu either
                             }),
                             &seen);
            right_click(20, 20);
        } else if (c.name == "page_menu") {
            if (json::parse(c.args).value("shown", false)) ++seen.page_menus;
        } else if (c.name == "row_done") {
            ++seen.row_done;
            // The baseline for the final count of one: whatever is offered from here on comes from
            // the second click.
            EXPECT_EQ(seen.offered, 0) << "the page's own menu stopped the right click: WebKit offers nothing";
            right_click(200, 200);
            // Once WebKit has offered its menu for the empty part of the page, it has been dealt with.
            g_timeout_add(
                10,
                +[](gpointer p) -> gboolean {
                    auto* s = static_cast<Seen*>(p);
                    // The hook and the handlers run within one emission on this same thread, so
                    // once a later timer call sees `offered`, `opened` is settled too. If no offer
                    // comes, the watchdog ends the wait.
                    if (s->offered == 0) return G_SOURCE_CONTINUE;
                    s->app->exit(0);
                    return G_SOURCE_REMOVE;
                },
                &seen);
        } else {
            return false;
        }
        c.responder.resolve("null");
        return true;
    });
    shelltest::watchdog(app, 60);
    const int status = app.run({"quorvel-test"});
    // Zero if the page never sent "ready" and no hook was added. Removed before the fatal check
    // below, which may leave the test early.
    if (hook) g_signal_remove_emission_hook(signal, hook);
    ASSERT_EQ(status, 0) << "no right click reached the page (99 = timed out)";
    EXPECT_EQ(seen.page_menus, 1) << "the page's own menu opens on its row";
    EXPECT_EQ(seen.row_done, 1);
    EXPECT_EQ(seen.offered, 1) << "a right click on an empty part of the page: WebKit offers its menu once";
    EXPECT_EQ(seen.opened, 0) << "and the shell keeps it from opening";
}
