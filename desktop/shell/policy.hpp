#pragma once
// What the page may do: the permission table checked before every platform command
// ("plugin:<plugin>|<command>"), the URL opener's address scope, and the Content-Security-Policy
// header served with every HTML page. Plain data and pure functions; no GTK here.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorvel::desktop::shell {

// Glob match where "*" matches any run of characters (also empty) and "?" one byte.
bool glob_match(std::string_view pattern, std::string_view text);

struct CommandGrant {
    bool local_only = true;             // only the application's own pages may call
    std::vector<std::string> windows;   // glob patterns for the calling window's label
    std::vector<std::string> webviews;  // glob patterns for the calling web view's label
    std::string scope;                  // key of a per-command scope, empty for none
};

struct UrlScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionTable {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<std::string, UrlScope, std::less<>> plugin_scopes;  // by plugin name ("opener")
};

// Who is calling: the window's label, the web view's label and whether the page is one of the
// application's own pages.
struct Caller {
    std::string_view window;
    std::string_view webview;
    bool local_origin = false;
};

// The check made before a platform command runs. Error text on refusal:
// "Command <name> not allowed by ACL".
Status check_permission(const PermissionTable& table, std::string_view command, const Caller& caller);

// The opener's scope applied to an address: a denied pattern refuses, otherwise one allowed
// pattern must match. Error text: "Not allowed to open url <url>".
Status check_url_scope(const UrlScope& scope, std::string_view url);

// The resolved table of the program's one capability: the core defaults, seven window
// permissions, the folder/file dialog and the URL opener with its default scope, for the windows
// "main" and "mini" and local pages only.
PermissionTable quorvel_permission_table();

// Directive name → source list, kept sorted by name.
using ContentSecurityPolicy = std::map<std::string, std::string, std::less<>>;

// The header value "name sources; name sources; ...". `script_hashes` are appended to
// "script-src" (added as a directive when missing); directives in `keep_as_written` are never
// changed.
std::string csp_header(const ContentSecurityPolicy& csp, const std::vector<std::string>& script_hashes,
                       const std::vector<std::string>& keep_as_written);

}  // namespace quorvel::desktop::shell
