#pragma once
// Calls as the page makes them, over a state with a real library file: rows written through
// the schema, answers parsed back.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// Holds the `nth` statement (counted from arm()) whose text begins with `prefix` that a thread
// named `thread` runs, at its start (SQLITE_TRACE_STMT) or at its first row (SQLITE_TRACE_ROW,
// in the middle of the query), until release(): on whichever connection the thread uses, as
// every connection opened while the hold lives reports to it. Made before the library opens.
class StatementHold {
public:
    StatementHold(std::string thread, unsigned at, std::string prefix, int nth = 1)
        : thread_(std::move(thread)), at_(at), prefix_(std::move(prefix)), nth_(nth) {
        current_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementHold::on_open));
    }
    ~StatementHold() {
        release();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementHold::on_open));
        current_ = nullptr;
    }
    StatementHold(const StatementHold&) = delete;
    StatementHold& operator=(const StatementHold&) = delete;

    void arm() {
        std::lock_guard lk(mu_);
        seen_ = 0;
        armed_ = true;
    }
    bool wait_held(std::chrono::seconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return held_; });
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    static int on_open(sqlite3* db, const char**, const void*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_ROW, &StatementHold::on_trace, nullptr);
        return SQLITE_OK;
    }
    static int on_trace(unsigned what, void*, void* stmt, void*) {
        StatementHold* self = current_;
        if (!self || what != self->at_ || !self->armed_.load()) return 0;
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (!sql || !std::string_view(sql).starts_with(self->prefix_)) return 0;
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (name != self->thread_) return 0;
        std::unique_lock lk(self->mu_);
        if (!self->armed_ || ++self->seen_ < self->nth_) return 0;
        self->armed_ = false;
        self->held_ = true;
        self->cv_.notify_all();
        self->cv_.wait(lk, [&] { return self->released_; });
        return 0;
    }

    static inline StatementHold* current_ = nullptr;
    const std::string thread_;
    const unsigned at_;
    const std::string prefix_;
    const int nth_;
    std::atomic<bool> armed_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    int seen_ = 0;
    bool held_ = false, released_ = false;
};

inline std::vector<int64_t> ids_in(const json::Value& list) {
    std::vector<int64_t> out;
    if (!list.is_array()) return out;
    for (const auto& t : list.as_array())
        if (const auto* id = t.find("id")) out.push_back(static_cast<int64_t>(id->as_double()));
    return out;
}

}  // namespace quorvel::desktop::test
