/*
 * Runs library scans on a background thread and reports them to the page as events. start_scan
 * sets the scanning flag and launches scan_thread, which opens the library, scans, clears the
 * flag, emits the result and wakes the metadata work. A full scan, one without a folder list, also
 * renews the folder watcher.
 */
#include "desktop/scan_thread.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/library/db.hpp"
#include "desktop/app_state.hpp"

namespace quorvel::desktop {

json::Value scan_progress_payload(uint64_t done, uint64_t total) {
    json::Value v = json::Value::object();
    v["done"] = done;
    v["total"] = total;
    return v;
}

json::Value scan_report_value(const core::ScanReport& r) {
    json::Value v = json::Value::object();
    v["seen"] = r.seen;
    v["added"] = r.added;
    v["updated"] = r.updated;
    v["removed"] = r.removed;
    v["failed"] = r.failed;
    v["ms"] = r.ms;
    return v;
}

// Done and total are both 1, so the closing event reads as complete even when nothing was scanned.
json::Value scan_finished_payload(const core::ScanReport& r) {
    json::Value v = json::Value::object();
    v["done"] = 1;
    v["finished"] = true;
    v["report"] = scan_report_value(r);
    v["total"] = 1;
    return v;
}

std::string scan_report_text(const core::ScanReport& r) {
    return fmt::format("ScanReport {{ seen: {}, added: {}, updated: {}, removed: {}, failed: {}, ms: {} }}", r.seen,
                       r.added, r.updated, r.removed, r.failed, r.ms);
}

void scan_thread(std::shared_ptr<AppState> st, ScanFolders folders) {
    const bool full = !folders.has_value();
    Result<core::ScanReport> report = fail("");
    {
        // The scan works on a library handle of its own, not on the guarded one in the state.
        auto db = core::open_library(st->data_dir / "library.db");
        if (!db) {
            report = fail(db.error().message, db.error().code);
        } else {
            // The callback holds the state weakly and drops the event if the state is gone.
            std::weak_ptr<AppState> weak = st;
            auto progress = [weak](uint64_t done, uint64_t total) {
                if (auto s = weak.lock()) emit_event(*s, "scan", scan_progress_payload(done, total));
            };
            report = core::scan_folders(*db, folders, progress);
        }
        // Cleared whatever the outcome: from here on a new job may start.
        st->scanning.store(false);
    }
    if (!report) {
        log::warn("quorvel_desktop", "escaneo: {}", report.error().message);
    } else {
        log::info("quorvel_desktop", "escaneo: {}", scan_report_text(*report));
        emit_event(*st, "scan", scan_finished_payload(*report));
        emit_event(*st, "library", json::Value::object());
    }
    if (full) rewatch_folders(*st);
    // Reached after a failed scan too.
    st->meta_wake.notify();
}

void initial_scan(std::shared_ptr<AppState> st) {
    // The wait happens on the spawned thread, so the caller of spawn_initial_scan is not held up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    start_scan(*st, std::nullopt);
}

bool spawn_initial_scan(std::shared_ptr<AppState> st) {
    auto started = spawn_detached("", 0, [st = std::move(st)]() mutable { initial_scan(std::move(st)); });
    if (!started) log::warn("quorvel_desktop", "escaneo inicial: no se puede iniciar el hilo: {}", started.error().message);
    return started.has_value();
}

}  // namespace quorvel::desktop
