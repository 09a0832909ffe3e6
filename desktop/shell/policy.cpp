/*
 * Decides what a calling page may do and builds the policy text sent along with pages. A command
 * check looks the name up among the denied entries, then among the allowed ones, and passes only
 * when some grant accepts the caller; an unknown name is refused. The address check follows the
 * same order on plain pattern lists. Both rest on one glob matcher. The permission table is filled
 * from fixed entries, and the header text is assembled independently of it.
 */
#include "desktop/shell/policy.hpp"

#include <algorithm>
#include <initializer_list>

namespace quorvel::desktop::shell {

bool glob_match(std::string_view p, std::string_view t) {
    // Iterative matcher with one backtrack point per "*": linear in practice, never exponential.
    size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            // Remember where the star stands and where its run begins; the run starts empty and
            // grows only when a later character fails to match.
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            // Let the last star swallow one more byte and retry the pattern behind it. With "*ab"
            // against "aab", the "b" fails on the second "a", so mark moves from 0 to 1 and "ab"
            // then matches from there.
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // Anything but stars left in the pattern means the text ended too early: "ab?" does not match
    // "ab".
    return pi == p.size();
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& g) { return glob_match(g, text); });
}

bool grant_admits(const CommandGrant& g, const Caller& c) {
    if (g.local_only && !c.local_origin) return false;
    // An empty window list matches nothing, so a grant without window patterns admits no caller,
    // while an empty webview list puts no limit on the web view.
    if (!any_match(g.windows, c.window)) return false;
    if (!g.webviews.empty() && !any_match(g.webviews, c.webview)) return false;
    return true;
}

bool denied_by(const std::vector<CommandGrant>& entries, const Caller& c) {
    for (const auto& d : entries) {
        // A deny entry without window patterns covers every window.
        bool window = d.windows.empty() || any_match(d.windows, c.window);
        bool origin = !d.local_only || c.local_origin;
        if (window && origin) return true;
    }
    return false;
}

}  // namespace

Status check_permission(const PermissionTable& table, std::string_view command, const Caller& caller) {
    auto refuse = [&] { return fail("Command " + std::string(command) + " not allowed by ACL"); };
    // Denials come first, so a matching deny entry wins over every grant for the same command.
    if (auto d = table.denied.find(command); d != table.denied.end() && denied_by(d->second, caller)) return refuse();
    auto a = table.allowed.find(command);
    if (a == table.allowed.end()) return refuse();
    for (const auto& g : a->second)
        if (grant_admits(g, caller)) return {};
    return refuse();
}

Status check_url_scope(const UrlScope& scope, std::string_view url) {
    if (!any_match(scope.deny, url) && any_match(scope.allow, url)) return {};
    return fail("Not allowed to open url " + std::string(url));
}

PermissionTable quorvel_permission_table() {
    PermissionTable t;
    // Fields in order: local pages only, the two window labels, no web view limit, no scope key.
    // Each command below gets its own copy.
    const CommandGrant grant{true, {"main", "mini"}, {}, {}};
    auto add = [&](std::string_view plugin, std::initializer_list<std::string_view> names) {
        // The key has the exact form check_permission looks up, for example "plugin:dialog|open";
        // naming a command twice would just replace its entry with the same grant.
        for (auto n : names) t.allowed["plugin:" + std::string(plugin) + "|" + std::string(n)] = {grant};
    };
    add("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                "supports_multiple_windows", "version", "shell_version"});
    add("dialog", {"open"});
    add("event", {"emit", "emit_to", "listen", "unlisten"});
    add("image", {"from_bytes", "from_path", "new", "rgba", "size"});
    add("menu", {"append",
                 "create_default",
                 "get",
                 "insert",
                 "is_checked",
                 "is_enabled",
                 "items",
                 "new",
                 "popup",
                 "prepend",
                 "remove",
                 "remove_at",
                 "set_accelerator",
                 "set_as_app_menu",
                 "set_as_help_menu_for_nsapp",
                 "set_as_window_menu",
                 "set_as_windows_menu_for_nsapp",
                 "set_checked",
                 "set_enabled",
                 "set_icon",
                 "set_text",
                 "text"});
    add("opener", {"open_url"});
    add("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
    add("resources", {"close"});
    add("tray",
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
    add("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
    add("window", {"activity_name",
                   "available_monitors",
                   "close",
                   "current_monitor",
                   "cursor_position",
                   "get_all_windows",
                   "hide",
                   "inner_position",
                   "inner_size",
                   "internal_toggle_maximize",
                   "is_always_on_top",
                   "is_closable",
                   "is_decorated",
                   "is_enabled",
                   "is_focused",
                   "is_fullscreen",
                   "is_maximizable",
                   "is_maximized",
                   "is_minimizable",
                   "is_minimized",
                   "is_resizable",
                   "is_visible",
                   "minimize",
                   "monitor_from_point",
                   "outer_position",
                   "outer_size",
                   "primary_monitor",
                   "scale_factor",
                   "scene_identifier",
                   "set_always_on_top",
                   "set_focus",
                   "show",
                   "start_dragging",
                   "theme",
                   "title"});
    t.plugin_scopes["opener"] = UrlScope{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
    return t;
}

std::string csp_header(const ContentSecurityPolicy& csp, const std::vector<std::string>& script_hashes,
                       const std::vector<std::string>& keep_as_written) {
    ContentSecurityPolicy out = csp;
    bool keep_script = std::find(keep_as_written.begin(), keep_as_written.end(), "script-src") != keep_as_written.end();
    if (!script_hashes.empty() && !keep_script) {
        std::string& s = out["script-src"];
        // A source list "'self'" with hashes H1 and H2 becomes "'self' H1 H2"; a directive created
        // just now starts without a leading space.
        for (const auto& h : script_hashes) {
            if (!s.empty()) s += ' ';
            s += h;
        }
    }
    std::string header;
    for (const auto& [name, sources] : out) {
        if (!header.empty()) header += "; ";
        header += name;
        // A directive without sources is written as its bare name, with no trailing space.
        if (!sources.empty()) header += ' ' + sources;
    }
    return header;
}

}  // namespace quorvel::desktop::shell
