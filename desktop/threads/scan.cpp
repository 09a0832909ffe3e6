#include "desktop/threads/scan.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/log.hpp"
#include "base/memory.hpp"
#include "core/library/db.hpp"
#include "core/scan/rebuild.hpp"
#include "core/watch/watch.hpp"
#include "desktop/state/app_state.hpp"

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

bool library_damaged_error(const Error& e) {
    const int primary = e.code & 0xff;  // an extended code keeps its primary one in the low byte
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool library_busy_error(const Error& e) {
    const int primary = e.code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string library_write_error_text(const Error& e) {
    if (!library_busy_error(e)) return e.message;
    return "the library is in use by another program (" + e.message + ")";
}

json::Value scan_failed_payload(std::string_view error, bool library_damaged) {
    json::Value v = json::Value::object();
    v["done"] = 1;
    v["error"] = std::string(error);
    v["finished"] = true;
    v["library_damaged"] = library_damaged;
    v["total"] = 1;
    return v;
}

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
        auto db = core::open_library(st->data_dir / "library.db");
        if (!db) {
            report = fail(db.error().message, db.error().code);
        } else {
            std::weak_ptr<AppState> weak = st;
            auto progress = [weak](uint64_t done, uint64_t total) {
                if (auto s = weak.lock()) emit_event(*s, "scan", scan_progress_payload(done, total));
            };
            core::ScanOptions options;
            // A long scan commits in batches: the page shows each one as it is in the library.
            options.batch_committed = [weak] {
                if (auto s = weak.lock()) emit_event(*s, "library", json::Value::object());
            };
            report = core::scan_folders(*db, folders, progress, options);
        }
        // Cleared whatever the outcome: from here on a new job may start.
        st->scanning.store(false);
    }
    // A scan and its rebuild free tens of megabytes at once; the allocator would keep them for
    // the process's lifetime.
    return_free_memory();
    if (!report) {
        log::warn("quorvel_desktop", "escaneo: {}", report.error().message);
        // The page hears of it too: its progress ends, and a damaged library is said there.
        const bool damaged = library_damaged_error(report.error());
        if (damaged) {
            auto lk = st->library_damaged.lock();
            (*lk) = report.error().message;
        }
        emit_event(*st, "scan", scan_failed_payload(report.error().message, damaged));
    } else {
        log::info("quorvel_desktop", "escaneo: {}", scan_report_text(*report));
        emit_event(*st, "scan", scan_finished_payload(*report));
        emit_event(*st, "library", json::Value::object());
    }
    if (full) rewatch_folders(*st);
    st->meta_wake.notify();
}

void initial_scan(std::shared_ptr<AppState> st) {
    const auto started = std::chrono::steady_clock::now();
    // The watcher over the library folders is built here, not on the main thread that runs the
    // set-up: a watch on every folder of a large library (12,000 folders for 100,000 files) took
    // most of a second, and the window's page waited for it before it could load.
    rewatch_folders(*st);
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1500));
    start_scan(*st, std::nullopt);
}

bool spawn_initial_scan(std::shared_ptr<AppState> st) {
    // Short-lived (it builds the folder watcher, and 1.5 s after it began it hands the scan to its
    // own thread), holding a share of the state.
    auto started =
        spawn_detached("quorvel-scan1st", 0, [st = std::move(st)]() mutable { initial_scan(std::move(st)); });
    if (!started)
        log::warn("quorvel_desktop", "escaneo inicial: no se puede iniciar el hilo: {}", started.error().message);
    return started.has_value();
}

void start_scan(AppState& st, ScanFolders folders, Spawner spawn) {
    if (st.scanning.exchange(true)) return;  // a scan runs: the request is dropped
    std::shared_ptr<AppState> shared = st.weak_from_this().lock();
    if (!shared) {
        st.scanning.store(false);
        log::warn("quorvel_desktop", "escaneo: no se puede iniciar sin estado compartido");
        return;
    }
    auto body = [shared, folders = std::move(folders)]() mutable {
        scan_thread(std::move(shared), std::move(folders));
    };
    if (auto started = spawn("quorvel-scan", 2u << 20, std::move(body)); !started) {
        // Nothing would ever clear the flag again and every later scan would be dropped.
        st.scanning.store(false);
        log::warn("quorvel_desktop", "escaneo: no se puede iniciar el hilo: {}", started.error().message);
    }
}

void rewatch_folders(AppState& st) {
    std::vector<std::string> folders;
    {
        auto lk = st.db.lock();
        folders = core::list_folders(*lk);
    }
    // The watcher holds the state weakly: the state owns the watcher.
    std::weak_ptr<AppState> weak = st.weak_from_this();
    auto hand_over = [weak](std::vector<std::filesystem::path> changed) {
        if (auto s = weak.lock()) start_scan(*s, std::move(changed));
    };
    std::shared_ptr<core::Watcher> fresh;
    if (auto w = core::start_watch(folders, hand_over)) fresh = std::move(*w);
    std::shared_ptr<core::Watcher> old;
    {
        auto lk = st.watcher.lock();
        old = std::exchange(*lk, std::move(fresh));
    }
    old.reset();  // stops and joins the old watcher outside the lock
}

}  // namespace quorvel::desktop
