#pragma once
// Calls as the page makes them, over a state with a real library file: rows written through
// the schema, answers parsed back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "core/library/sql.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/tests/fixture.hpp"

namespace quorvel::desktop::test {

struct Lib {
    quorvel::testing::TempDir dir;
    std::shared_ptr<AppState> st;
    int next = 0;

    explicit Lib(bool with_player = false) : st(make_state(dir.path, with_player)) {}
    // A scan a command started runs on a thread of its own that holds the state; the test ends
    // only once it has let go, so it never outlives the test (or the program) mid-work.
    ~Lib() {
        wait_until([&] { return st.use_count() == 1; }, std::chrono::seconds(20));
    }
    Lib(const Lib&) = delete;
    Lib& operator=(const Lib&) = delete;

    CommandResult call(std::string_view name, std::string_view args = "{}", std::string_view window = "main") {
        return invoke_and_wait(st, name, args, window);
    }
    // The answer of a call that must succeed, as a value.
    json::Value ok(std::string_view name, std::string_view args = "{}") {
        auto r = call(name, args);
        EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : r.error());
        if (!r) return {};
        auto v = json::parse(*r);
        EXPECT_TRUE(v) << *r;
        return v ? *v : json::Value();
    }
    std::string err(std::string_view name, std::string_view args = "{}") {
        auto r = call(name, args);
        EXPECT_FALSE(r) << name << " " << args << " answered " << (r ? *r : "");
        return r ? "" : r.error();
    }

    void run(const std::string& sql, const core::SqlParams& p = {}) {
        auto lk = st->db.lock();
        auto r = core::execute_sql(*lk, sql, p);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }
    int64_t scalar(const std::string& sql) {
        auto lk = st->db.lock();
        auto s = lk->prepare(sql);
        if (!s) return -1;
        auto row = s->step();
        return row && *row ? s->int64(0) : -1;
    }
    static core::SqlValue opt(const std::optional<int64_t>& v) { return v ? core::SqlValue(*v) : core::SqlValue(); }

    struct Row {
        std::string path;
        std::string title = "Song";
        std::string artist = "Artist";
        std::string album = "Album";
        std::string genre = "Rock";
        std::optional<int64_t> album_id;
        std::optional<int64_t> track_no;
        std::optional<int64_t> disc;
        std::optional<std::string> lyrics;
        std::string tkey;  // "k:" + path when empty
        int64_t added_at = 1;
    };
    int64_t track(Row r) {
        if (r.path.empty()) r.path = "/music/" + std::to_string(++next) + ".flac";
        if (r.tkey.empty()) r.tkey = "k:" + r.path;
        auto slash = r.path.rfind('/');
        run("INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_genre, "
            "t_track, t_disc, t_lyrics, duration_ms, codec, title, artist, album, album_artist, genre, album_id, tkey, "
            "added_at, scanned_at) VALUES(?,?,'/music',?,1000,1,?,?,?,?,?,?,?,200000,'FLAC',?,?,?,?,?,?,?,?,1)",
            {r.path, r.path.substr(0, slash), r.path.substr(slash + 1), r.title, r.artist, r.album, r.genre,
             opt(r.track_no), opt(r.disc), r.lyrics ? core::SqlValue(*r.lyrics) : core::SqlValue(), r.title, r.artist,
             r.album, r.artist, r.genre, opt(r.album_id), r.tkey, r.added_at});
        auto lk = st->db.lock();
        return lk->last_insert_rowid();
    }
    int64_t album(const std::string& title, std::optional<int64_t> year, bool single = false) {
        run("INSERT INTO albums(gkey, akey, title, artist, year, single, added_at) VALUES(?,?,?,'Artist',?,?,1)",
            {"g" + std::to_string(++next), "a", title, opt(year), int64_t{single}});
        auto lk = st->db.lock();
        return lk->last_insert_rowid();
    }
};

inline std::vector<int64_t> ids_in(const json::Value& list) {
    std::vector<int64_t> out;
    if (!list.is_array()) return out;
    for (const auto& t : list.as_array())
        if (const auto* id = t.find("id")) out.push_back(static_cast<int64_t>(id->as_double()));
    return out;
}

}  // namespace quorvel::desktop::test
