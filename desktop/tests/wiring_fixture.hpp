/*
 * Tests build a Wiring, call attach() when the code under test must reach the handle through the
 * state, and then read calls() for the requests in the order they were made. RecordingApp turns
 * requests into short text lines and captures the tray and media callbacks, so that a test can
 * fire them itself. One mutex guards the log, the window set and the callbacks, because the
 * state's threads may make requests while the test reads.
 */
#pragma once
// A real application state over a fresh data folder (real library file, settings in memory
// storage) and an application handle that records what it is asked to do.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/player.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"
#include "core/library/db.hpp"
#include "desktop/shell/handle.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/secret_store.hpp"
#include "desktop/state/settings.hpp"

namespace quorvel::testing {

class RecordingApp : public desktop::AppHandle {
public:
    void emit(std::string_view event, const json::Value&) override { note("emit:" + std::string(event)); }
    void show_main_window() override { note("show"); }
    void exit(int code) override { note("exit:" + std::to_string(code)); }
    // A query, so it leaves no line in the log.
    bool has_window(std::string_view label) override {
        std::lock_guard lk(mu);
        return windows.count(std::string(label)) > 0;
    }
    Status close_window(std::string_view label) override {
        // note() takes `mu` itself and std::mutex is not recursive, so it must run before the lock
        // below; the other way round would deadlock.
        note("close:" + std::string(label));
        std::lock_guard lk(mu);
        windows.erase(std::string(label));
        return {};
    }
    Status create_window(std::string_view label, std::string_view page, std::string_view title, double w,
                         double h) override {
        // Sizes lose their fraction: label "mini", page "m.html", title "Mini", 320.9 by 80 is
        // logged as "create:mini m.html Mini 320x80".
        note("create:" + std::string(label) + " " + std::string(page) + " " + std::string(title) + " " +
             std::to_string(int(w)) + "x" + std::to_string(int(h)));
        std::lock_guard lk(mu);
        windows.insert(std::string(label));
        return {};
    }
    void hide_window(std::string_view label) override { note("hide:" + std::string(label)); }
    Status build_tray(const std::vector<desktop::TrayItem>& items, std::function<void(std::string_view)> on_menu,
                      std::function<void(const desktop::TrayIconEvent&)> on_icon) override {
        note("tray");
        // The attempt is already logged here, but a refused tray stores neither the items nor the
        // handlers.
        if (tray_fails) return fail("tray unavailable");
        std::lock_guard lk(mu);
        menu = items;
        menu_handler = std::move(on_menu);
        icon_handler = std::move(on_icon);
        return {};
    }
    std::shared_ptr<desktop::MediaChannel> start_media_controls(
        std::function<void(desktop::MediaKey, int64_t)> on_key) override {
        note("media");
        std::lock_guard lk(mu);
        key_handler = std::move(on_key);
        // Callers get no media channel, yet the key handler is kept and can be called by a test.
        return nullptr;
    }

    // Returns a copy made under the lock, so the result stays stable while other threads go on
    // logging.
    std::vector<std::string> calls() {
        std::lock_guard lk(mu);
        return log;
    }
    // Forgets the log alone; windows, menu and handlers stay, so a test can check just the
    // requests of its next step.
    void clear() {
        std::lock_guard lk(mu);
        log.clear();
    }

    std::mutex mu;
    std::vector<std::string> log;
    std::set<std::string> windows;
    bool tray_fails = false;
    std::vector<desktop::TrayItem> menu;
    std::function<void(std::string_view)> menu_handler;
    std::function<void(const desktop::TrayIconEvent&)> icon_handler;
    std::function<void(desktop::MediaKey, int64_t)> key_handler;

private:
    void note(std::string s) {
        std::lock_guard lk(mu);
        log.push_back(std::move(s));
    }
};

struct Wiring {
    // Declared first and so destroyed last, after this fixture's shares of the state and the
    // handle are released.
    TempDir tmp;
    std::filesystem::path data;
    std::shared_ptr<desktop::AppState> st = std::make_shared<desktop::AppState>();
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();

    explicit Wiring(bool with_player = false) {
        data = tmp / "data";
        // Creates `data` along with `art`, and must come before the library file is opened inside
        // it.
        std::filesystem::create_directories(data / "art");
        st->data_dir = data;
        st->art_dir = data / "art";
        auto db = core::open_library(data / "library.db");
        if (!db) std::abort();
        *st->db.lock() = std::move(*db);
        st->secrets = desktop::memory_secret_store();
        *st->settings.lock() = desktop::AppSettings::defaults();
        if (with_player) st->player = std::make_unique<audio::Player>(true);
    }
    // Makes the recording handle the stored one.
    void attach() {
        auto lk = st->app.lock();
        (*lk) = app;
    }
    void add_folder(const std::filesystem::path& p) {
        auto lk = st->db.lock();
        auto q = lk->prepare("INSERT INTO folders(path, added_at) VALUES(?, 0)");
        ASSERT_TRUE(q);
        q->bind(1, p.string());
        // A failed ASSERT_TRUE returns from add_folder only; the calling test carries on.
        ASSERT_TRUE(q->run());
    }
};

// Polls `done` for up to 10 s.
inline bool eventually(const std::function<bool()>& done) { return wait_until(done, std::chrono::seconds(10)); }

}  // namespace quorvel::testing
