#pragma once
// A real application state over a fresh data folder (real library file, settings in memory
// storage) and an application handle that records what it is asked to do.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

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
#include "core/library/db.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/app_state.hpp"
#include "desktop/secret_store.hpp"
#include "desktop/settings.hpp"

extern "C" char** environ;

namespace quorvel::testing {

// Runs a program with an argument vector (no shell), output discarded; true on status 0.
inline bool run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One second of a tone, encoded after the extension, with optional tags ("title=..").
inline void make_tone(const std::filesystem::path& out, const std::vector<std::string>& tags = {},
                      double seconds = 1.0) {
    std::filesystem::create_directories(out.parent_path());
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=" + std::to_string(seconds), "-ac", "2"};
    for (const auto& t : tags) {
        a.push_back("-metadata");
        a.push_back(t);
    }
    a.push_back(out.string());
    ASSERT_TRUE(run_tool(a)) << out;
}

class RecordingApp : public desktop::AppHandle {
public:
    void emit(std::string_view event, const json::Value&) override { note("emit:" + std::string(event)); }
    void show_main_window() override { note("show"); }
    void exit(int code) override { note("exit:" + std::to_string(code)); }
    bool has_window(std::string_view label) override {
        std::lock_guard lk(mu);
        return windows.count(std::string(label)) > 0;
    }
    Status close_window(std::string_view label) override {
        note("close:" + std::string(label));
        std::lock_guard lk(mu);
        windows.erase(std::string(label));
        return {};
    }
    Status create_window(std::string_view label, std::string_view page, std::string_view title, double w,
                         double h) override {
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
        return nullptr;
    }

    std::vector<std::string> calls() {
        std::lock_guard lk(mu);
        return log;
    }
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
    TempDir tmp;
    std::filesystem::path data;
    std::shared_ptr<desktop::AppState> st = std::make_shared<desktop::AppState>();
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();

    explicit Wiring(bool with_player = false) {
        data = tmp / "data";
        std::filesystem::create_directories(data / "art");
        st->data_dir = data;
        st->art_dir = data / "art";
        auto db = core::open_library(data / "library.db");
        if (!db) std::abort();
        st->db.value = std::move(*db);
        st->secrets = desktop::memory_secret_store();
        st->settings.value = desktop::AppSettings::defaults();
        if (with_player) st->player = std::make_unique<audio::Player>(true);
    }
    // Makes the recording handle the stored one.
    void attach() {
        std::lock_guard lk(st->app.mu);
        st->app.value = app;
    }
    void add_folder(const std::filesystem::path& p) {
        auto q = st->db.value.prepare("INSERT INTO folders(path, added_at) VALUES(?, 0)");
        ASSERT_TRUE(q);
        q->bind(1, p.string());
        ASSERT_TRUE(q->run());
    }
};

// Polls `done` for up to 10 s.
inline bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace quorvel::testing
