// The metadata engine on a real library file in a temporary folder, with a real HTTP server on
// 127.0.0.1 serving recorded service answers and a clock the test moves by hand.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/net/testing/servers.hpp"
#include "base/testing/small_disk.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/art/art_files.hpp"
#include "core/engine/engine.hpp"
#include "core/library/covers.hpp"
#include "core/library/db.hpp"
#include "core/scan/rebuild.hpp"
#include "core/tests/audio_fixtures.hpp"
#include "meta/art/image.hpp"
#include "meta/art/tests/pictures.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/tests/fixture.hpp"

namespace quorvel::core {
namespace {

using quorvel::testing::TempDir;

struct FakeServices {
    std::mutex mu;
    std::condition_variable held_cv;
    std::map<std::string, std::string> answers;  // by path, query left out
    std::optional<std::string> hold_path;        // answered only once released
    bool held = false;
    int missing_status = 404;  // the answer to a path without an answer
    bool down = false;         // every request answers 500
    net::testing::LoopServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lk(mu);
        if (down) {
            res.status = 500;
            return;
        }
        if (hold_path && req.path == *hold_path) {
            held = true;
            held_cv.notify_all();
            held_cv.wait_for(lk, std::chrono::minutes(2), [&] { return !hold_path; });
        }
        auto it = answers.find(req.path);
        if (it == answers.end()) {
            res.status = missing_status;
            return;
        }
        res.set_content(it->second, "application/json");
    }};
    TempDir cache;

    std::string url(const std::string& path) { return server.url(path); }
    void set(const std::string& path, std::string body) {
        std::lock_guard lk(mu);
        answers[path] = std::move(body);
    }
    std::string recorded(const std::string& name, const std::string& host) {
        return meta::testing::answer_text_at(name, host, url(""));
    }
    std::shared_ptr<meta::Sources> sources() {
        meta::HttpClientOptions o;
        o.cache_dir = cache.path;
        o.clock = std::make_shared<meta::ManualHttpClock>();
        meta::ServiceHosts h;
        h.musicbrainz = h.acoustid = h.coverartarchive = h.deezer = h.wikidata = h.commons = url("");
        h.itunes = url("/itunes");  // iTunes and Deezer both search at "/search"
        return meta::Sources::make(meta::http_client_new(std::move(o)), std::nullopt, "US", h);
    }
    size_t requests() { return server.seen().size(); }
    // Requests for `path` wait until release().
    void hold(const std::string& path) {
        std::lock_guard lk(mu);
        hold_path = path;
        held = false;
    }
    bool wait_held() {
        std::unique_lock lk(mu);
        return held_cv.wait_for(lk, std::chrono::minutes(2), [&] { return held; });
    }
    void release() {
        {
            std::lock_guard lk(mu);
            hold_path.reset();
        }
        held_cv.notify_all();
    }
};

std::string picture(uint32_t w, uint32_t h) { return *meta::encode_jpeg(quorvel::testing::scene_image(w, h), 90); }

struct Engine {
    TempDir dir{"qv-engine-"};
    std::filesystem::path data = dir.path;  // the library and the art folder
    Guarded<Db> db;
    FakeServices services;
    std::shared_ptr<meta::Sources> sources = services.sources();
    std::atomic<int64_t> now{1'700'000'000'000};
    std::mutex events_mu;
    std::vector<std::string> events;
    EngineHost host{db, data / "art", sources,
                    [this](std::string_view e, const json::Value& p) {
                        std::lock_guard lk(events_mu);
                        events.push_back(std::string(e) + " " + json::print(p));
                    },
                    [this] { return now.load(); }};

    explicit Engine(std::optional<std::filesystem::path> data_dir = std::nullopt) {
        if (data_dir) data = *data_dir;
        host.art_dir = data / "art";
        auto r = open_library(data / "library.db");
        if (!r) std::abort();
        *db.lock() = std::move(*r);
    }
    // A track as the scan stores it (raw tags); the rebuild makes the album rows.
    int64_t add(const std::string& path, std::optional<std::string> title, std::optional<std::string> artist,
                std::optional<std::string> album, int track, int64_t duration_ms) {
        const auto slash = path.rfind('/');
        auto lk = db.lock();
        auto st = lk->prepare(
            "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_track, "
            "duration_ms, title, tkey, codec, added_at, scanned_at) VALUES(?,?,'/m',?,1,1,?,?,?,?,?,?,'','FLAC',0,0)");
        st->bind_all(path, path.substr(0, slash), path.substr(slash + 1), title, artist, album, int64_t(track),
                     duration_ms, path.substr(slash + 1));
        EXPECT_TRUE(st->run());
        return lk->last_insert_rowid();
    }
    void rebuild() { ASSERT_TRUE(rebuild_library(*db.lock())); }
    std::string text(const std::string& sql) {
        auto lk = db.lock();
        auto st = lk->prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        auto r = st->step();
        if (!r || !*r) return "<none>";
        std::string out;
        for (int i = 0; i < st->column_count(); ++i) out += (i ? "|" : "") + (st->is_null(i) ? "<null>" : st->text(i));
        return out;
    }
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto lk = db.lock();
        auto st = lk->prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        while (st->step().value_or(false)) {
            std::string row;
            for (int i = 0; i < st->column_count(); ++i)
                row += (i ? "|" : "") + (st->is_null(i) ? "<null>" : st->text(i));
            out.push_back(row);
        }
        return out;
    }
    void exec(const std::string& sql) { ASSERT_TRUE(db.lock()->exec(sql)) << sql; }
    std::vector<std::string> take_events() {
        std::lock_guard lk(events_mu);
        return std::exchange(events, {});
    }

    // "Discovery" by Daft Punk, as the scan stored it; its album id.
    int64_t discovery() {
        const std::vector<std::pair<std::string, int>> titles = {
            {"One More Time", 320},      {"Aerodynamic", 212},
            {"Digital Love", 301},       {"Harder Better Faster Stronger", 224},
            {"Crescendolls", 211},       {"Nightvision", 104},
            {"Superheroes", 237},        {"High Life", 201},
            {"Something About Us", 232}, {"Voyager", 227},
            {"Veridis Quo", 345},        {"Short Circuit", 206},
            {"Face To Face", 240},       {"Too Long", 600}};
        int n = 0;
        for (const auto& [t, s] : titles) {
            ++n;  // apart from the call: its arguments are evaluated in no set order
            add((dir / "Discovery").string() + "/" + std::to_string(n) + " " + t + ".flac", t, "Daft Punk", "Discovery",
                n, int64_t(s) * 1000);
        }
        rebuild();
        const std::string host = "https://cdns-images.dzcdn.net";
        services.set("/search/album", services.recorded("deezer_album_search_daft_punk.json", host));
        services.set("/album/302127", services.recorded("deezer_album_302127.json", host));
        services.set("/images/cover/2e018122cb56986277102d2041a592c8/1000x1000-000000-80-0-0.jpg", picture(1000, 1000));
        return std::stoll(text("SELECT id FROM albums WHERE title='Discovery'"));
    }
};

// ---------------------------------------------------------------------------------------------
// Selection

TEST(EngineWorker, SelectionOrderAndBackOff) {
    Engine e;
    const int64_t now = 10'000'000'000;
    // id, state, tries, meta_at (ms before now; -1: NULL), art_status, single, added_at
    struct Row {
        int id;
        const char* state;
        int tries;
        int64_t ago;
        const char* art;
        int single;
        int64_t added;
        bool due;
    };
    const Row table[] = {
        {1, "new", 0, -1, "pending", 0, 100, true},
        {2, "new", 0, -1, "pending", 1, 300, true},          // a single after albums
        {3, "new", 0, -1, "pending", 0, 200, true},          // newer album first
        {4, "failed", 1, 120'000, "pending", 0, 50, false},  // 60 s x 2^1 exactly: not yet
        {5, "failed", 1, 120'001, "pending", 0, 40, true},
        {6, "failed", 5, 99'000'000, "pending", 0, 30, false},  // five tries: never again
        {7, "failed", 4, 960'001, "pending", 0, 20, true},
        {8, "done", 0, 604'800'001, "missing", 0, 10, true},
        {9, "done", 0, 604'800'001, "proposed", 0, 9, true},
        {10, "done", 0, 604'800'000, "missing", 0, 8, false},
        {11, "done", 0, 999'999'999'999, "auto", 0, 7, false},
        {12, "done", 0, 999'999'999'999, "user", 0, 6, false},
        {13, "done", 0, 999'999'999'999, "local", 0, 5, false},
        {14, "done", 0, 999'999'999'999, "rejected", 0, 4, false},
        {15, "queued", 0, 999'999'999'999, "pending", 0, 3, false},  // cut off by an earlier exit
        {16, "failed", 0, -1, "pending", 0, 2, true},                // never stamped: due at once
    };
    for (const Row& r : table) {
        auto lk = e.db.lock();
        auto st = lk->prepare(
            "INSERT INTO albums(id, gkey, akey, title, artist, single, added_at, art_status, meta_state, meta_tries, "
            "meta_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
        std::optional<int64_t> at;
        if (r.ago >= 0) at = now - r.ago;
        st->bind_all(int64_t(r.id), "g" + std::to_string(r.id), "a", "T", "A", int64_t(r.single), r.added,
                     std::string(r.art), std::string(r.state), int64_t(r.tries), at);
        ASSERT_TRUE(st->run());
    }
    EXPECT_EQ(albums_needing_meta(*e.db.lock(), now, 100),
              (std::vector<int64_t>{3, 1, 5, 7, 16, 2, 8, 9}));  // not done first, albums before singles, newest first
    EXPECT_EQ(albums_needing_meta(*e.db.lock(), now, 2), (std::vector<int64_t>{3, 1}));
}

// A pass records "queued" → "done"; tries grow only on failure, by one each.
TEST(EngineWorker, MetaStateMoves) {
    Engine e;
    e.exec("INSERT INTO albums(id, gkey, akey, title, artist, added_at) VALUES(1,'g','a','T','A',0)");
    ASSERT_TRUE(set_meta_state(*e.db.lock(), 1, "failed", 5));
    ASSERT_TRUE(set_meta_state(*e.db.lock(), 1, "failed", 6));
    EXPECT_EQ(e.text("SELECT meta_state, meta_tries, meta_at FROM albums"), "failed|2|6");
    ASSERT_TRUE(set_meta_state(*e.db.lock(), 1, "queued", 7));
    EXPECT_EQ(e.text("SELECT meta_state, meta_tries, meta_at FROM albums"), "queued|2|7");
}

// Each cycle takes at most two albums (albums first), runs them, then says "library-meta" once;
// an empty cycle says nothing and the worker waits 20 s (or for a wake-up).
TEST(EngineWorker, CyclesWaitsAndEvents) {
    Engine e;
    const int64_t album = e.discovery();
    e.add((e.dir / "loose").string() + "/Someone - Song.mp3", "Song", "Someone", std::nullopt, 1, 200'000);
    e.add((e.dir / "Other").string() + "/1 A.flac", "A", "Band", "Other", 1, 200'000);
    e.rebuild();
    ASSERT_EQ(e.text("SELECT count(*) FROM albums WHERE meta_state='new'"), "3");
    const std::string single_id = e.text("SELECT id FROM albums WHERE single=1");

    std::vector<std::chrono::milliseconds> waits;
    std::vector<size_t> events_at_wait;
    WorkerHooks hooks{
        .host = [&] { return std::shared_ptr<EngineHost>(std::shared_ptr<void>(), &e.host); },
        .online = [] { return true; },
        .idle_wait = [&](std::chrono::milliseconds d) { waits.push_back(d); },
        .stop = [&] { return waits.size() == 2; },
    };
    // First cycle: the two albums; the single stays new.
    WorkerMemory memory;
    ASSERT_TRUE(meta_worker_cycle(e.host, hooks, memory));
    EXPECT_EQ(e.text("SELECT meta_state FROM albums WHERE single=1"), "new");
    EXPECT_EQ(e.text("SELECT count(*) FROM albums WHERE single=0 AND meta_state='done'"), "2");
    std::vector<std::string> ev = e.take_events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev.back(), "library-meta {}");
    EXPECT_NE(std::find(ev.begin(), ev.end(), "art {\"album\":" + std::to_string(album) + "}"), ev.end());

    // The loop: the single, then nothing due: a wait of 20 s each time, no event for them.
    meta_worker(hooks);
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(20), std::chrono::seconds(20)}));
    EXPECT_EQ(e.take_events(), (std::vector<std::string>{"art {\"album\":" + single_id + "}", "library-meta {}"}));

    // A week later the proposed album is due again; the clock decides, nothing else.
    e.now += kRecheckMs;
    EXPECT_TRUE(albums_needing_meta(*e.db.lock(), e.now, 2).empty());
    e.now += 1;
    const std::vector<int64_t> due = albums_needing_meta(*e.db.lock(), e.now, 2);
    EXPECT_NE(std::find(due.begin(), due.end(), album), due.end());
}

// A pass cut off by the end of the program leaves its album "queued", which is never due: the
// next worker looks at it again.
TEST(EngineWorker, AnAlbumCutOffByAnEarlierEndIsTakenAgain) {
    Engine e;
    const int64_t album = e.discovery();
    ASSERT_TRUE(set_meta_state(*e.db.lock(), album, "queued", e.now));
    ASSERT_TRUE(albums_needing_meta(*e.db.lock(), e.now, 2).empty());
    int waits = 0;
    meta_worker(WorkerHooks{
        .host = [&] { return std::shared_ptr<EngineHost>(std::shared_ptr<void>(), &e.host); },
        .online = [] { return false; },
        .idle_wait = [&](std::chrono::milliseconds) { ++waits; },
        .stop = [&] { return waits > 0; },
    });
    EXPECT_EQ(e.text("SELECT meta_state FROM albums WHERE id=" + std::to_string(album)), "done");
}

// While the worker is paused (the program pauses it while a scan runs) no cycle starts, however
// often the wait ends; the first cycle once the pause is over takes the album.
TEST(EngineWorker, NoCycleStartsWhilePaused) {
    Engine e;
    e.discovery();
    bool paused = true;
    int waits = 0;
    std::vector<std::string> states_while_paused;
    meta_worker(WorkerHooks{
        .host = [&] { return std::shared_ptr<EngineHost>(std::shared_ptr<void>(), &e.host); },
        .online = [] { return false; },
        .idle_wait =
            [&](std::chrono::milliseconds d) {
                EXPECT_EQ(d, kMetaIdleWait);
                ++waits;
                if (paused) states_while_paused.push_back(e.text("SELECT group_concat(meta_state) FROM albums"));
                if (waits == 3) paused = false;
            },
        .stop = [&] { return waits == 4; },
        .paused = [&] { return paused; },
    });
    EXPECT_EQ(states_while_paused, (std::vector<std::string>{"new", "new", "new"}));
    EXPECT_EQ(e.text("SELECT group_concat(meta_state) FROM albums"), "done");
    std::vector<std::string> events = e.take_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "library-meta {}"), 1);
}

// On a full disk even an album's failure cannot be stored: the worker does not take it again at
// once (it waits as a stored failure would), says so once in the log and tells the full disk
// once; once there is room and the back-off has passed the albums are done, and that is told.
TEST(EngineWorker, AFullDiskIsToldOnceAndNotSpunOn) {
    quorvel::testing::SmallDisk disk(4u << 20);
    if (disk.path.empty()) GTEST_SKIP() << "no tmpfs can be mounted here";
    Engine e(disk.path);
    e.discovery();
    e.add((e.dir / "Other").string() + "/1 A.flac", "A", "Band", "Other", 1, 200'000);
    e.rebuild();
    // Every write from here on needs room the disk does not have.
    ASSERT_TRUE(e.db.lock()->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    disk.fill();

    int cycles = 0, waits = 0;
    std::vector<bool> told;
    std::string states_while_full;
    WorkerHooks hooks{
        .host = [&] { return std::shared_ptr<EngineHost>(std::shared_ptr<void>(), &e.host); },
        .online = [] { return false; },
        .idle_wait =
            [&](std::chrono::milliseconds) {
                if (++waits == 2) {  // nothing was due after the failed cycle: room again, later
                    states_while_full = e.text("SELECT group_concat(meta_state) FROM albums");
                    std::filesystem::remove(disk.path / "filler");
                    // Where the mark "queued" found room and the failure did not, the album is
                    // not due in the library: the worker's memory still brings it back.
                    e.exec("UPDATE albums SET meta_state='queued' WHERE title='Other'");
                    e.now += 120'001;
                }
            },
        .stop = [&] { return waits == 4 || ++cycles > 12; },
        .disk_full = [&](bool full) { told.push_back(full); },
    };
    ::testing::internal::CaptureStderr();
    meta_worker(hooks);
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t logged = 0;
    for (size_t at = log.find("motor ["); at != std::string::npos; at = log.find("motor [", at + 1)) ++logged;
    EXPECT_EQ(logged, 1u) << log;
    EXPECT_NE(log.find("database or disk is full"), std::string::npos) << log;
    EXPECT_EQ(states_while_full, "new,new");
    // Cycles: both albums failing; nothing due (held back); both done; nothing due twice.
    EXPECT_EQ(cycles, 5);
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    EXPECT_EQ(e.text("SELECT group_concat(meta_state) FROM albums"), "done,done");
    std::vector<std::string> events = e.take_events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "library-meta {}"), 2);
}

// ---------------------------------------------------------------------------------------------
// The pass

TEST(EnginePass, RecordsCoverCandidatesAndState) {
    Engine e;
    const int64_t album = e.discovery();
    album_meta_pass(e.host, album, meta::IdentifyOptions{});
    EXPECT_EQ(
        e.text("SELECT art_status, art_source, art_score, art_title, art_rev, meta_state, meta_tries, meta_at FROM "
               "albums WHERE id=" +
               std::to_string(album)),
        // Proposed without the confirmation that makes it displayable: nothing shown, no file.
        "proposed|<null>|<null>|<null>|1|done|0|" + std::to_string(e.now.load()));
    const auto cands = e.rows("SELECT rank, source, url, score, kind FROM art_candidates ORDER BY rank");
    ASSERT_FALSE(cands.empty());
    EXPECT_TRUE(cands[0].starts_with("0|deezer|" + e.services.url("/images/cover/"))) << cands[0];
    EXPECT_TRUE(cands[0].ends_with("|Front")) << cands[0];
    EXPECT_EQ(e.take_events(), (std::vector<std::string>{"art {\"album\":" + std::to_string(album) + "}"}));
    EXPECT_EQ(e.text("SELECT art_file FROM albums WHERE id=" + std::to_string(album)), "<null>");
}

// A cover the user chose stays through a worker pass (candidates are refreshed); research lets
// the engine choose again.
TEST(EnginePass, UserCoverStaysUntilResearch) {
    Engine e;
    const int64_t album = e.discovery();
    const std::string id = std::to_string(album);
    for (const char* status : {"user", "rejected"}) {
        SCOPED_TRACE(status);
        e.exec(std::string("UPDATE albums SET art_status='") + status +
               "', art_file='/mine.jpg', art_source='user', art_score=100, art_rev=7 WHERE id=" + id);
        e.exec("DELETE FROM art_candidates");
        album_meta_pass(e.host, album, meta::IdentifyOptions{});
        EXPECT_EQ(
            e.text("SELECT art_status, art_file, art_source, art_score, art_rev, meta_state FROM albums WHERE id=" +
                   id),
            std::string(status) + "|/mine.jpg|user|100|7|done");
        EXPECT_FALSE(e.rows("SELECT * FROM art_candidates").empty());
        EXPECT_EQ(e.take_events().size(), 1u);
    }
    ASSERT_TRUE(research_album_pass(e.host, album));
    EXPECT_EQ(e.text("SELECT art_status, art_file, art_rev FROM albums WHERE id=" + id), "proposed|<null>|8");
}

// The pass downloads its cover without the library lock. A cover the user chose or refused in
// the meantime stays, files and all, and nothing the pass saved is left in the art folder; left
// alone, the pass's cover takes the album's two files.
TEST(EnginePass, ACoverTheUserSettlesDuringTheDownloadStays) {
    struct Case {
        std::string settle;  // what the user does while the download is held: "user", "rejected" or nothing
        std::string row;     // art_status, art_source, art_score, meta_state afterwards
        bool files;          // the album's two files exist afterwards
    } cases[] = {
        {"user", "user|user|100|done", true},
        {"rejected", "rejected|<null>|<null>|done", false},
        {"", "auto|deezer|", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settle);
        Engine e;
        const int64_t album = e.discovery();
        const std::string id = std::to_string(album);
        // Lowered so that the engine applies the cover it finds, and downloads it.
        e.sources->weights.auto_threshold = 1;
        // The engine judges the cover by a reduced copy; the full size is what the pass downloads.
        e.services.set("/images/cover/2e018122cb56986277102d2041a592c8/250x250-000000-80-0-0.jpg", picture(250, 250));
        e.services.hold("/images/cover/2e018122cb56986277102d2041a592c8/1000x1000-000000-80-0-0.jpg");
        std::thread pass([&] { album_meta_pass(e.host, album, meta::IdentifyOptions{}); });
        ASSERT_TRUE(e.services.wait_held());

        const auto [full, small] = art_file_names(e.host.art_dir, album);
        std::string mine;
        if (c.settle == "user") {
            const std::string bytes = picture(300, 200);
            auto saved = save_album_art(e.host.art_dir, album, meta::as_bytes(bytes));
            ASSERT_TRUE(saved) << saved.error().message;
            ASSERT_TRUE(set_user_cover(*e.db.lock(), album, saved->string()));
            mine = quorvel::testing::read_bytes(full);
        } else if (c.settle == "rejected") {
            e.exec("UPDATE albums SET art_status='rejected' WHERE id=" + id);
        }
        e.services.release();
        pass.join();

        const std::string row =
            e.text("SELECT art_status, art_source, art_score, meta_state FROM albums WHERE id=" + id);
        EXPECT_TRUE(row.starts_with(c.row)) << row;
        std::vector<std::string> names;
        if (std::filesystem::exists(e.host.art_dir))
            for (const auto& f : std::filesystem::directory_iterator(e.host.art_dir))
                names.push_back(f.path().filename());
        std::sort(names.begin(), names.end());
        const std::vector<std::string> want =
            c.files ? std::vector<std::string>{id + "-s.jpg", id + ".jpg"} : std::vector<std::string>{};
        EXPECT_EQ(names, want);
        EXPECT_EQ(e.text("SELECT art_file FROM albums WHERE id=" + id),
                  c.settle == "rejected" ? "<null>" : full.string());
        if (!mine.empty()) {
            EXPECT_TRUE(quorvel::testing::read_bytes(full) == mine) << "the user's picture was replaced";
        }
    }
}

// Searches that fail (offline with nothing cached, a service answering 500) and find nothing
// end the pass as a failed try, taken again after 2, 4, 8 and 16 minutes; the fifth such try
// ends it done, to be looked at again with the week's re-check; a search that is answered and
// finds nothing ends it done. A failed recheck leaves the cover and candidates an earlier pass
// found.
TEST(EnginePass, SearchesThatFailCountAsAFailedTryWithTheBackOff) {
    struct Case {
        const char* what;
        bool offline;
        int missing_status;
        bool failed;
    } cases[] = {
        {"offline, nothing cached", true, 404, true},
        {"the services answer 500", false, 500, true},
        {"the services find nothing", false, 404, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e;
        e.add((e.dir / "Obscure").string() + "/1 A.flac", "A", "Nobody Knows", "Obscure", 1, 200'000);
        e.rebuild();
        const std::string id = e.text("SELECT id FROM albums");
        e.services.missing_status = c.missing_status;
        TempDir cache;
        if (c.offline) {
            e.host.sources = meta::Sources::make(meta::http_client_new(cache.path, true), std::nullopt, "US");
        }
        ASSERT_TRUE(album_meta_pass(e.host, std::stoll(id), meta::IdentifyOptions{}));
        if (!c.failed) {
            EXPECT_EQ(e.text("SELECT meta_state, meta_tries, art_status FROM albums"), "done|0|missing");
            EXPECT_TRUE(albums_needing_meta(*e.db.lock(), e.now + 3'600'000, 2).empty());
            continue;
        }
        EXPECT_EQ(e.text("SELECT meta_state, meta_tries, art_status FROM albums"), "failed|1|missing");
        for (int tries = 1; tries < 5; ++tries) {
            const int64_t wait = int64_t(60'000) << tries;  // 2, 4, 8, 16 minutes
            EXPECT_TRUE(albums_needing_meta(*e.db.lock(), e.now + wait, 2).empty()) << tries;
            e.now += wait + 1;
            ASSERT_EQ(albums_needing_meta(*e.db.lock(), e.now, 2), (std::vector<int64_t>{std::stoll(id)})) << tries;
            ASSERT_TRUE(album_meta_pass(e.host, std::stoll(id), meta::IdentifyOptions{}));
            EXPECT_EQ(e.text("SELECT meta_state, meta_tries FROM albums"),
                      (tries < 4 ? "failed|" : "done|") + std::to_string(tries + 1));
        }
        EXPECT_TRUE(albums_needing_meta(*e.db.lock(), e.now + kRecheckMs, 2).empty());
        EXPECT_EQ(albums_needing_meta(*e.db.lock(), e.now + kRecheckMs + 1, 2), (std::vector<int64_t>{std::stoll(id)}));
    }

    // A week later the proposed cover of an album is looked at again; offline, the cover and the
    // candidates found before stay, and the album is tried again with the back-off.
    Engine e;
    const int64_t album = e.discovery();
    const std::string id = std::to_string(album);
    ASSERT_TRUE(album_meta_pass(e.host, album, meta::IdentifyOptions{}));
    const std::string found = "proposed|" + e.text("SELECT art_file FROM albums WHERE id=" + id);
    ASSERT_EQ(e.text("SELECT art_status, art_file FROM albums WHERE id=" + id), found);
    const std::vector<std::string> candidates = e.rows("SELECT rank, source, url FROM art_candidates");
    ASSERT_FALSE(candidates.empty());
    TempDir cache;
    e.host.sources = meta::Sources::make(meta::http_client_new(cache.path, true), std::nullopt, "US");
    e.now += kRecheckMs + 1;
    ASSERT_EQ(albums_needing_meta(*e.db.lock(), e.now, 2), (std::vector<int64_t>{album}));
    ASSERT_TRUE(album_meta_pass(e.host, album, meta::IdentifyOptions{}));
    EXPECT_EQ(e.text("SELECT art_status, art_file FROM albums WHERE id=" + id), found);
    EXPECT_EQ(e.rows("SELECT rank, source, url FROM art_candidates"), candidates);
    EXPECT_EQ(e.text("SELECT meta_state, meta_tries FROM albums WHERE id=" + id), "failed|1");
}

// An album whose searches fail pass after pass (the services down) is tried with the back-off,
// then falls back to the week's re-check rather than being given up. Once the services answer
// again it is looked at and identified: at once when another album's pass finds them answering,
// else at its re-check.
TEST(EngineWorker, AnAlbumWhoseSearchesFailedIsLookedAtAgainOnceTheyAnswer) {
    for (const bool other_album : {true, false}) {
        SCOPED_TRACE(other_album ? "woken by another album's pass" : "at the re-check");
        Engine e;
        const int64_t album = e.discovery();
        const std::string state =
            "SELECT meta_state, meta_tries, art_status FROM albums WHERE id=" + std::to_string(album);
        e.services.down = true;
        WorkerMemory memory;
        WorkerHooks hooks;
        hooks.online = [] { return true; };
        const char* const after[] = {"failed|1", "failed|2", "failed|3", "failed|4", "done|5", "done|6"};
        for (int pass = 0; pass < 6; ++pass) {
            if (pass > 0) {
                e.now += pass <= 4 ? int64_t(60'000) << pass : kRecheckMs;
                EXPECT_FALSE(meta_worker_cycle(e.host, hooks, memory)) << "due early, pass " << pass;
                e.now += 1;
            }
            ASSERT_TRUE(meta_worker_cycle(e.host, hooks, memory)) << "not due, pass " << pass;
            ASSERT_EQ(e.text(state), std::string(after[pass]) + "|missing") << pass;
        }

        e.services.down = false;
        if (other_album) {
            e.add((e.dir / "Obscure").string() + "/1 A.flac", "A", "Nobody Knows", "Obscure", 1, 200'000);
            e.rebuild();
            ASSERT_TRUE(meta_worker_cycle(e.host, hooks, memory));
            EXPECT_EQ(e.text("SELECT meta_state FROM albums WHERE title='Obscure'"), "done");
            EXPECT_EQ(e.text(state), "done|6|missing");
        } else {
            e.now += kRecheckMs;
            EXPECT_FALSE(meta_worker_cycle(e.host, hooks, memory));
            e.now += 1;
        }
        ASSERT_TRUE(meta_worker_cycle(e.host, hooks, memory));
        EXPECT_EQ(e.text(state), "done|6|proposed");
        EXPECT_EQ(e.text("SELECT source FROM art_candidates WHERE rank=0 AND album_id=" + std::to_string(album)),
                  "deezer");
        EXPECT_FALSE(meta_worker_cycle(e.host, hooks, memory));
    }

    // Woken once, an album whose searches fail again waits for its own back-off: where the
    // services fail for it alone, the passes of other albums do not bring it back each time.
    Engine e;
    const int64_t album = e.discovery();
    WorkerMemory memory;
    WorkerHooks hooks;
    hooks.online = [] { return true; };
    e.services.down = true;
    ASSERT_TRUE(meta_worker_cycle(e.host, hooks, memory));
    e.services.down = false;
    for (const char* other : {"Obscure", "Unknown"}) {
        e.add((e.dir / other).string() + "/1 A.flac", "A", "Nobody Knows", other, 1, 200'000);
        e.rebuild();
        ASSERT_TRUE(meta_worker_cycle(e.host, hooks, memory)) << other;  // the other album, answered
        e.services.down = true;
        const bool woken = meta_worker_cycle(e.host, hooks, memory);
        e.services.down = false;
        EXPECT_EQ(woken, std::string_view(other) == "Obscure") << other;
    }
    EXPECT_EQ(e.text("SELECT meta_state, meta_tries FROM albums WHERE id=" + std::to_string(album)), "failed|2");
}

// Covers an earlier run staged and never placed (a kill between the two) are removed when the
// worker starts, whatever their number, and those of an album when its pass begins; what the
// library names, what this process is staging and what is no staged cover stay.
TEST(EngineWorker, CoversStagedAndNeverPlacedAreRemoved) {
    namespace fs = std::filesystem;
    Engine e;
    const int64_t album = e.discovery();
    const fs::path art = e.host.art_dir;
    fs::create_directories(art);
    const std::vector<std::string> strays = {"19.pass20.jpg", "19.pass20-s.jpg", "19.pass3.jpg.tmp",
                                             "5.jpg.tmp",     "5-s.jpg.tmp",     "123456789.pass9999999-s.jpg"};
    const std::vector<std::string> kept = {"19.jpg",      "19-s.jpg",      "notes.txt",
                                           "19.pass.jpg", "x19.pass2.jpg", "19.pass2.png"};
    for (const auto& n : strays) std::ofstream(art / n) << "staged";
    for (const auto& n : kept) std::ofstream(art / n) << "kept";
    // A staging of this process, under way: not a stray.
    auto live = stage_album_art(art, 19, meta::as_bytes(picture(400, 400)));
    ASSERT_TRUE(live);

    int waits = 0;
    meta_worker(WorkerHooks{
        .host = [&] { return std::shared_ptr<EngineHost>(std::shared_ptr<void>(), &e.host); },
        .online = [] { return false; },
        .idle_wait = [&](std::chrono::milliseconds) { ++waits; },
        .stop = [&] { return waits > 0; },
    });
    for (const auto& n : strays) EXPECT_FALSE(fs::exists(art / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(fs::exists(art / n)) << n;
    EXPECT_TRUE(fs::exists(live->full));
    EXPECT_TRUE(fs::exists(live->small));
    discard_album_art(*live);

    // The album's own slots when its pass begins.
    const std::string a = std::to_string(album);
    for (const std::string n : {a + ".pass0.jpg", a + ".pass1-s.jpg", a + ".pass7.jpg.tmp"})
        std::ofstream(art / n) << "staged";
    ASSERT_TRUE(album_meta_pass(e.host, album, meta::IdentifyOptions{.online = false}));
    std::vector<std::string> names;
    for (const auto& f : fs::directory_iterator(art))
        if (f.path().filename().string().starts_with(a + ".pass")) names.push_back(f.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{}) << "the album's own staged files are left";
}

// A failed statement: the worker's pass marks the album failed with one try more and sends no
// "art"; research reports the database's text and leaves the state alone.
TEST(EnginePass, FailuresAreRecordedOrReported) {
    Engine e;
    const int64_t album = e.discovery();
    const std::string id = std::to_string(album);
    e.exec(
        "CREATE TRIGGER no_cover BEFORE UPDATE OF art_status ON albums WHEN NEW.art_status='proposed' "
        "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
    album_meta_pass(e.host, album, meta::IdentifyOptions{});
    EXPECT_EQ(e.text("SELECT meta_state, meta_tries FROM albums WHERE id=" + id), "failed|1");
    EXPECT_TRUE(e.take_events().empty());
    // Not due again before 120 s.
    EXPECT_TRUE(albums_needing_meta(*e.db.lock(), e.now + 120'000, 2).empty());
    EXPECT_EQ(albums_needing_meta(*e.db.lock(), e.now + 120'001, 2), (std::vector<int64_t>{album}));

    Status r = research_album_pass(e.host, album);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("disco lleno"), std::string::npos) << r.error().message;
    EXPECT_EQ(e.text("SELECT meta_state, meta_tries FROM albums WHERE id=" + id), "failed|1");
    EXPECT_TRUE(e.take_events().empty());

    // A vanished album is simply done.
    album_meta_pass(e.host, 999, meta::IdentifyOptions{});
    EXPECT_EQ(e.take_events(), (std::vector<std::string>{"art {\"album\":999}"}));
}

// Offline the services are not asked; the album's own folder picture is the cover.
TEST(EnginePass, OfflineKeepsTheFolderPicture) {
    Engine e;
    const int64_t album = e.discovery();
    std::filesystem::create_directories(e.dir / "Discovery");
    const std::string bytes = picture(700, 700);
    std::ofstream(e.dir / "Discovery" / "folder.jpg", std::ios::binary) << bytes;
    const size_t before = e.services.requests();
    album_meta_pass(e.host, album, meta::IdentifyOptions{.online = false});
    EXPECT_EQ(e.services.requests(), before);
    EXPECT_EQ(e.text("SELECT art_status, art_source, art_title FROM albums WHERE id=" + std::to_string(album)),
              "local|folder|folder.jpg");
    EXPECT_EQ(e.rows("SELECT rank, source, url, kind FROM art_candidates"),
              (std::vector<std::string>{"0|folder|file:" + (e.dir / "Discovery" / "folder.jpg").string() + "|Front"}));
    EXPECT_TRUE(std::filesystem::exists(e.dir / "art" / (std::to_string(album) + ".jpg")));
}

// A single identified with confidence gets engine corrections of the tags it lacks; a field the
// user corrected keeps the user's value on display.
TEST(EnginePass, SingleCorrectionsNeverOverTheUsers) {
    Engine e;
    e.services.set("/search", meta::testing::answer_text("deezer_track_search_eminem.json"));
    const int64_t t = e.add((e.dir / "loose").string() + "/Eminem - Without Me.mp3", std::nullopt, std::nullopt,
                            std::nullopt, 1, 290'000);
    e.rebuild();
    const std::string tkey = e.text("SELECT tkey FROM tracks WHERE id=" + std::to_string(t));
    e.exec("INSERT INTO corrections(target, field, value, origin) VALUES('t:" + tkey + "','title','Mine','user')");
    e.rebuild();
    const int64_t album = std::stoll(e.text("SELECT album_id FROM tracks WHERE id=" + std::to_string(t)));
    ASSERT_EQ(e.text("SELECT single FROM albums WHERE id=" + std::to_string(album)), "1");
    // One source alone scores this single 81: the accept threshold (read from the weights) is
    // lowered so that the choice is applied.
    e.sources->weights.auto_threshold = 80;
    album_meta_pass(e.host, album, meta::IdentifyOptions{});
    EXPECT_EQ(e.rows("SELECT field, value, origin FROM corrections ORDER BY field, origin"),
              (std::vector<std::string>{"artist|Eminem|engine", "title|Without Me|engine", "title|Mine|user"}));
    EXPECT_EQ(e.text("SELECT title, artist FROM tracks WHERE id=" + std::to_string(t)), "Mine|Eminem");
    EXPECT_EQ(e.text("SELECT meta_state FROM albums WHERE single=1"), "done");
}

// Evidence: raw tags in playing order, folder pictures by name.
TEST(EngineEvidence, FolderPicturesByName) {
    TempDir d;
    for (const char* n : {"Cover.JPG", "Cover (2).png", "front cover.webp", "cover_front.jpg", "cover.front.jpg",
                          "AlbumArtSmall.png", "AlbumArt_{X}_Large.jpg", "blue_hour.jpg", "cover.gif", "covers.jpg",
                          "coverart.jpg", "back.jpg", ".jpg", "thumb.jpg"})
        std::ofstream(d / n) << "x";
    std::filesystem::create_directories(d / "Scans");
    std::ofstream(d / "Scans" / "front.jpg") << "x";
    std::vector<std::string> names;
    for (const auto& p : folder_art_candidates(d.path.string(), "Blue Hour"))
        names.push_back(std::filesystem::relative(p, d.path).string());
    std::vector<std::string> sorted_expected = {
        "Cover.JPG",       "Cover (2).png",          "cover_front.jpg",   "cover.front.jpg", "front cover.webp",
        "Scans/front.jpg", "AlbumArt_{X}_Large.jpg", "AlbumArtSmall.png", "thumb.jpg",       "blue_hour.jpg"};
    // Equal ranks keep the listing's order, which the file system chooses: compare by rank
    // groups.
    ASSERT_EQ(names.size(), sorted_expected.size());
    std::vector<int> ranks;
    for (const auto& n : names) ranks.push_back(folder_art_rank(d / n));
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
    std::sort(names.begin(), names.end());
    std::sort(sorted_expected.begin(), sorted_expected.end());
    EXPECT_EQ(names, sorted_expected);
}

// A folder "picture" that is a pipe, a device or a sparse giant is skipped like an unreadable
// file (it still counts as one of the two tried), at once and without filling memory; the pass
// still settles the album with the picture beside it.
TEST(EngineEvidence, FolderPicturesThatAreNoPictureFilesAreSkipped) {
    namespace fs = std::filesystem;
    const std::string good = picture(300, 300);
    const std::function<void(const fs::path&)> hostile[] = {
        [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
        [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
        [](const fs::path& p) {
            std::ofstream(p).close();
            fs::resize_file(p, uintmax_t(2) << 30);
        },
    };
    for (size_t i = 0; i < std::size(hostile); ++i) {
        SCOPED_TRACE(i);
        Engine e;
        const fs::path folder = e.dir / "X";
        fs::create_directories(folder);
        e.add((folder / "1.flac").string(), "One", "A", "Album X", 1, 200'000);
        e.rebuild();
        // Both covers rank before the folder picture: the two tries are spent on them.
        hostile[i](folder / "cover.jpg");
        hostile[i](folder / "cover 2.jpg");
        std::ofstream(folder / "folder.jpg", std::ios::binary) << good;
        const int64_t id = std::stoll(e.text("SELECT id FROM albums"));
        auto in = process_album(e.db, id);
        ASSERT_TRUE(in);
        EXPECT_TRUE(in->local_art.empty());

        fs::remove(folder / "cover 2.jpg");
        in = process_album(e.db, id);
        ASSERT_TRUE(in);
        ASSERT_EQ(in->local_art.size(), 1u);
        EXPECT_EQ(in->local_art[0].candidate.title, "folder.jpg");
        EXPECT_EQ(in->local_art[0].bytes->size(), good.size());
        album_meta_pass(e.host, id, meta::IdentifyOptions{.online = false});
        EXPECT_EQ(e.text("SELECT meta_state, art_status, art_title FROM albums"), "done|local|folder.jpg");
    }
}

// The pass takes embedded pictures only from tracks the scan found one in: a sparse 4 GiB
// ".mp3" the scan gave up on (stored without tags or picture, an album of its own folder) is not
// opened again, while a track with a picture still gives it.
TEST(EngineEvidence, EmbeddedPicturesOnlyFromTracksTheScanFoundThemIn) {
    namespace fs = std::filesystem;
    Engine e;
    fs::create_directories(e.dir / "Giants");
    fs::create_directories(e.dir / "X");
    const fs::path giant = e.dir / "Giants" / "giant.mp3", good = e.dir / "X" / "1.flac";
    std::ofstream(giant).close();
    fs::resize_file(giant, uintmax_t(4) << 30);
    quorvel::testing::make_audio(good, 0.5);
    const std::string cover = picture(200, 200);
    quorvel::testing::tag_file(good, {{"TITLE", "One"}}, {{true, cover}});
    const int64_t gone = e.add(giant.string(), std::nullopt, std::nullopt, std::nullopt, 0, 0);
    const int64_t with_art = e.add(good.string(), "One", "A", "Album X", 1, 500);
    e.exec("UPDATE tracks SET has_art=1 WHERE id=" + std::to_string(with_art));
    e.rebuild();
    auto album_of = [&](int64_t track) {
        return std::stoll(e.text("SELECT album_id FROM tracks WHERE id=" + std::to_string(track)));
    };
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, giant.c_str(), IN_OPEN), 0);

    auto in = process_album(e.db, album_of(gone));
    char events[4096];
    const ssize_t opened = ::read(fd, events, sizeof events);
    ::close(fd);
    ASSERT_TRUE(in);
    EXPECT_TRUE(in->local_art.empty());
    EXPECT_LT(opened, 0) << "the giant was opened";

    in = process_album(e.db, album_of(with_art));
    ASSERT_TRUE(in);
    ASSERT_FALSE(in->local_art.empty());
    EXPECT_EQ(in->local_art[0].candidate.source, "embedded");
    EXPECT_EQ(std::string(in->local_art[0].bytes->begin(), in->local_art[0].bytes->end()), cover);
}

TEST(EngineEvidence, RawTagsInPlayingOrder) {
    Engine e;
    e.add("/m/X/b.flac", "Two", "A", "Album X", 2, 1000);
    e.add("/m/X/a.flac", "One", "A", "Album X", 1, 1000);
    e.add("/m/X/c.flac", "Three", "A", "Album X", 3, 1000);
    e.rebuild();
    e.exec("UPDATE tracks SET t_year=2001 WHERE path='/m/X/a.flac'");
    e.exec("UPDATE tracks SET t_year=1999 WHERE path='/m/X/c.flac'");
    const int64_t id = std::stoll(e.text("SELECT album_id FROM tracks WHERE path='/m/X/a.flac'"));
    auto in = process_album(e.db, id);
    ASSERT_TRUE(in);
    std::vector<std::string> titles;
    for (const auto& t : in->tracks) titles.push_back(t.title.value_or("-"));
    EXPECT_EQ(titles, (std::vector<std::string>{"One", "Two", "Three"}));
    EXPECT_EQ(in->artists, (std::vector<std::string>{"A"}));
    EXPECT_EQ(in->album, "Album X");
    EXPECT_EQ(in->year, 1999);
    EXPECT_EQ(in->track_count, uint32_t(in->tracks.size()));
    EXPECT_FALSE(process_album(e.db, 12345));
}

}  // namespace
}  // namespace quorvel::core
