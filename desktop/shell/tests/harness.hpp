#pragma once
// Helpers for the window tests: an application with inline pages and a watchdog, so that a
// broken round trip fails the test instead of hanging it.
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <string>

#include "desktop/shell/app.hpp"

namespace quorvel::desktop::shell::shelltest {

inline AppConfig inline_pages(std::map<std::string, Asset> pages, std::string id) {
    AppConfig c;
    c.id = std::move(id);
    c.name = "Quorvel";
    c.version = "0.3.9";
    c.permissions = quorvel_permission_table();
    c.assets = [pages = std::move(pages)](std::string_view path) -> std::optional<Asset> {
        auto it = pages.find(std::string(path));
        if (it == pages.end()) return std::nullopt;
        return it->second;
    };
    return c;
}

// Unique application id per test process, so parallel tests never see each other as the
// running instance even if they shared a bus.
inline std::string test_app_id(const std::string& name) {
    return "com.brenholdsystems.quorvel.test." + name + ".p" + std::to_string(getpid());
}

// Ends the loop with status 99 after `seconds`.
inline void watchdog(App& app, unsigned seconds) {
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, seconds,
        [](gpointer p) -> gboolean {
            static_cast<App*>(p)->exit(99);
            return G_SOURCE_REMOVE;
        },
        &app, nullptr);
}

inline std::filesystem::path artifacts_dir() {
    std::filesystem::path d = std::filesystem::path(QUORVEL_BINARY_DIR) / "artifacts";
    std::filesystem::create_directories(d);
    return d;
}

}  // namespace quorvel::desktop::shell::shelltest
