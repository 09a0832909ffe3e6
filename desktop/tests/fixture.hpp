#pragma once
// What the desktop tests share: a state over a real library in a temporary folder, a recording
// application handle, generated audio and polling.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"
#include "core/library/db.hpp"
#include "desktop/shell/handle.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/secret_store.hpp"

namespace quorvel::desktop::test {

// Keeps every event in order.
class RecordingHandle : public AppHandle {
public:
    void emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lk(mu_);
        events_.emplace_back(std::string(event), payload);
    }
    void show_main_window() override {}
    void exit(int) override {}

    std::vector<std::pair<std::string, json::Value>> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    std::vector<json::Value> named(std::string_view name) {
        std::vector<json::Value> out;
        for (auto& [n, v] : events())
            if (n == name) out.push_back(v);
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, json::Value>> events_;
};

// A state as start-up builds it, over `dir` (library.db, settings defaults), with the silent
// clock and a recording handle whose page listens.
inline std::shared_ptr<AppState> make_state(const std::filesystem::path& dir, bool with_player = true) {
    auto st = std::make_shared<AppState>();
    auto db = core::open_library(dir / "library.db");
    EXPECT_TRUE(db.has_value());
    if (db) *st->db.lock() = std::move(*db);
    st->data_dir = dir;
    st->art_dir = dir / "art";
    *st->settings.lock() = AppSettings::defaults();
    if (with_player) st->player = std::make_unique<audio::Player>(true);
    *st->app.lock() = std::make_shared<RecordingHandle>();
    page_listens(*st);
    return st;
}

inline RecordingHandle& recorder(AppState& st) { return static_cast<RecordingHandle&>(**st.app.lock()); }

using quorvel::testing::wait_until;

// A tagged sine file of `seconds`, encoded by the extension.
inline void make_audio(const std::filesystem::path& path, double seconds, const std::string& title,
                       const std::string& artist = "Artista", const std::string& album = "Disco", int track = 1) {
    testing::make_tone(path, {"title=" + title, "artist=" + artist, "album=" + album, "track=" + std::to_string(track)},
                       seconds);
}

inline core::Track track(int64_t id, std::string path = {}) {
    core::Track t;
    t.id = id;
    t.path = path.empty() ? "/nowhere/" + std::to_string(id) + ".flac" : std::move(path);
    t.title = "T" + std::to_string(id);
    t.tkey = "t1k" + std::to_string(id);
    t.duration_ms = 180000;
    return t;
}

inline std::vector<core::Track> tracks(int n) {
    std::vector<core::Track> v;
    for (int i = 1; i <= n; ++i) v.push_back(track(i));
    return v;
}

inline std::vector<int64_t> ids_of(const std::vector<core::Track>& v) {
    std::vector<int64_t> out;
    for (auto& t : v) out.push_back(t.id);
    return out;
}

}  // namespace quorvel::desktop::test
