#pragma once
// Library scans: starting one (from a command, the watcher or start-up), the scan job and the
// events it sends ("scan" progress, "library" after each batch a long scan commits, the finished
// "scan" with its report and a last "library"), and the folder watcher that starts subset scans.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/thread.hpp"
#include "core/scan/scan.hpp"
#include "desktop/state/library_rebuild.hpp"  // rebuild_on_own_connection

namespace quorvel::desktop {

struct AppState;

// A scan request: absent means every library folder.
using ScanFolders = std::optional<std::vector<std::filesystem::path>>;

// Starts a scan job on the thread "quorvel-scan" unless one runs already (then the request is
// dropped). When the thread cannot be started, the scanning flag is cleared again so that later
// requests are not dropped for good. The state must be owned by a shared pointer.
void start_scan(AppState& st, ScanFolders folders, Spawner spawn = &spawn_detached);

// Replaces the folder watcher with one over the folders now in the library (none when the
// watcher cannot be created). The new watcher starts subset scans through start_scan.
void rewatch_folders(AppState& st);

// Runs one scan on a library connection of its own, then reports, refreshes the watcher after
// a full scan, wakes the metadata worker and clears the scanning flag (on every path).
void scan_thread(std::shared_ptr<AppState> st, ScanFolders folders);

// Builds the folder watcher (rewatch_folders), then, 1.5 s after it began, asks for a full
// scan. Body of the short-lived thread "quorvel-scan1st", started once at set-up and holding a
// share of the state.
void initial_scan(std::shared_ptr<AppState> st);
// Starts that thread; false when it cannot be created.
bool spawn_initial_scan(std::shared_ptr<AppState> st);

// {"done", "total"}; the finished form {"done": 1, "finished": true, "report", "total": 1}.
json::Value scan_progress_payload(uint64_t done, uint64_t total);
json::Value scan_finished_payload(const core::ScanReport& r);
// A scan that failed: {"done": 1, "error": text, "finished": true, "library_damaged", "total": 1}.
json::Value scan_failed_payload(std::string_view error, bool library_damaged);
// Whether SQLite said that the library file is damaged (malformed, or not a database at all).
bool library_damaged_error(const Error& e);
// Whether a write gave up on a lock that someone else kept for the whole wait (the library's
// connections wait 5 s): in practice another program holding the file in a transaction.
bool library_busy_error(const Error& e);
// A failed library write as the user is told of it: SQLite's text, after what it means when
// the library is busy ("the library is in use by another program (database is locked)").
std::string library_write_error_text(const Error& e);
// {seen, added, updated, removed, failed, ms}.
json::Value scan_report_value(const core::ScanReport& r);
// "ScanReport { seen: 12, added: 3, updated: 0, removed: 1, failed: 0, ms: 850 }"
std::string scan_report_text(const core::ScanReport& r);

}  // namespace quorvel::desktop
