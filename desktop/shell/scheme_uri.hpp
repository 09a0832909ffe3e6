#pragma once
// The path and query of a custom-scheme request's address ("art://localhost/7?s=1"), read by
// GLib's URI parser: the window layer hands them to the scheme's handler, and the art scheme's
// tests read their addresses the same way. Header-only, so the display-free part of desktop/
// shares it without linking the window layer; it uses GLib alone, which both link.
//
// The handlers read what the page wrote: an escape stays as written ("/%37" is no album
// number), and the query is split into its parameters by the handler. GLib decodes the escapes
// of unreserved characters even when asked to keep escapes, so every "%" is handed to it as
// "%25", which it keeps, and given back after the split. The fragment is no part of the query.
// A space or control character, which WebKit never sends, comes back escaped. An address GLib
// refuses (a port out of range, a broken IPv6 host) has the path "/" and no query: nothing is
// served for it.
#include <glib.h>

#include <string>
#include <string_view>

namespace quorvel::desktop::shell {

struct SchemeUri {
    std::string path;   // "/" when empty
    std::string query;  // the text after the first "?", up to any "#"; empty when none
};

inline SchemeUri split_scheme_uri(std::string_view uri) {
    std::string guarded;
    guarded.reserve(uri.size() + 16);
    for (char c : uri) {
        if (c == '%')
            guarded += "%25";
        else if (c != '\0')
            guarded += c;
    }
    gchar* path = nullptr;
    gchar* query = nullptr;
    SchemeUri out;
    if (g_uri_split(guarded.c_str(), G_URI_FLAGS_ENCODED, nullptr, nullptr, nullptr, nullptr, &path, &query, nullptr,
                    nullptr)) {
        auto give_back = [](const gchar* s) {
            std::string r;
            if (!s) return r;
            for (std::string_view v(s); !v.empty();) {
                if (v.starts_with("%25")) {
                    r += '%';
                    v.remove_prefix(3);
                } else {
                    r += v.front();
                    v.remove_prefix(1);
                }
            }
            return r;
        };
        out.path = give_back(path);
        out.query = give_back(query);
    }
    g_free(path);
    g_free(query);
    if (out.path.empty()) out.path.push_back('/');
    return out;
}

}  // namespace quorvel::desktop::shell
