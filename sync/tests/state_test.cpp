#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"
#include "base/time.hpp"
#include "core/library/hlc.hpp"
#include "core/library/kv.hpp"
#include "core/library/lww.hpp"
#include "core/library/user_ops.hpp"
#include "sync/keys/seal.hpp"
#include "sync/state/devices.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/state/merge.hpp"

using namespace quorvel;
using namespace quorvel::sync;

namespace {

constexpr const char* kMe = "aaaaaaaaaaaaaaaa";
constexpr const char* kPeer = "bbbbbbbbbbbbbbbb";
constexpr const char* kThird = "cccccccccccccccc";
const std::string kH1 = "1700000000000.0000.bbbbbbbb";
const std::string kH2 = "1700000000001.0000.bbbbbbbb";

struct Lib {
    quorvel::testing::TempDir dir;
    core::Db db;
    explicit Lib(const char* id = kMe) : db(core::open_library(dir / "library.db").value()) {
        EXPECT_TRUE(core::kv_set(db, "device_id", id));
    }
    void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto st = db.prepare_uncached(sql).value();
        while (st.step().value()) {
            std::string row;
            for (int c = 0; c < st.column_count(); ++c) row += (c ? "|" : "") + (st.is_null(c) ? "~" : st.text(c));
            out.push_back(row);
        }
        return out;
    }
    // Everything a merge could have written (of a playlist, all but the times it was made and
    // changed on this device, which are the merge's own).
    std::vector<std::string> state() {
        std::vector<std::string> all;
        for (const char* t :
             {"user_track", "sync_counts", "corrections", "playlists", "playlist_items", "devices", "kv"}) {
            const std::string what = std::string(t) == "playlists" ? "id, name, kind, rules, deleted, hlc" : "*";
            for (auto& r : rows("SELECT " + what + " FROM " + t + " ORDER BY 1, 2"))
                all.push_back(std::string(t) + ":" + r);
        }
        return all;
    }
};

TrackState counts(std::map<std::string, uint32_t> plays, std::map<std::string, uint32_t> skips, int64_t last) {
    TrackState s;
    s.plays = std::move(plays);
    s.skips = std::move(skips);
    s.last = last;
    return s;
}

Doc tracks_of(const std::string& tkey, TrackState st) {
    TracksDoc d;
    d.t[tkey] = std::move(st);
    return d;
}

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

NowPlaying np_of(const std::string& device, int64_t at) {
    NowPlaying np;
    np.device = device;
    np.device_name = "Portátil";
    np.platform = "linux";
    np.queue = {"t1a"};
    np.at = at;
    np.title = "Tema";
    return np;
}

}  // namespace

TEST(SyncExport, DocumentsFromTheLibrary) {
    Lib lib;
    lib.exec(
        "INSERT INTO user_track(tkey, rating, favorite, skip_count, last_played) VALUES"
        "('t1rated', 4, 1, 0, 50), ('t1noclock', 3, 0, 0, NULL), ('t1emptyclock', 2, 0, 0, NULL),"
        "('t1nothing', NULL, 0, 0, NULL), ('t1skips', NULL, 0, 3, NULL), ('t1peer', NULL, 0, 0, 70), ('', 5, 0, 0, "
        "NULL);"
        "INSERT INTO kv(k, v) VALUES ('lww:r|t1rated', 'hr'), ('lww:f|t1rated', 'hf'), ('lww:r|t1emptyclock', ''),"
        "('lww:r|', 'he');"
        "INSERT INTO plays(tkey, at, ms, completed, device) VALUES ('t1rated', 1, 1, 1, 'aaaaaaaaaaaaaaaa'),"
        "('t1rated', 2, 1, 1, 'aaaaaaaaaaaaaaaa'), ('t1rated', 3, 1, 0, 'aaaaaaaaaaaaaaaa'), ('t1rated', 4, 1, 1, "
        "'other');"
        "INSERT INTO sync_counts(tkey, device, plays, skips, last) VALUES ('t1peer', 'bbbbbbbbbbbbbbbb', 0, 2, 90),"
        "('t1peer', 'cccccccccccccccc', 4294967297, 0, 10), ('t1rated', 'bbbbbbbbbbbbbbbb', 5, 0, 20);");
    auto docs = export_docs(lib.db).value();

    const auto& rated = std::get<TracksDoc>(docs.at(track_doc_key("t1rated"))).t.at("t1rated");
    EXPECT_EQ(rated.rating, (RatingReg{4, "hr"}));
    EXPECT_EQ(rated.fav, (FavoriteReg{true, "hf"}));
    EXPECT_EQ(rated.plays, (std::map<std::string, uint32_t>{{kMe, 2}, {kPeer, 5}}));
    EXPECT_TRUE(rated.skips.empty());
    EXPECT_EQ(rated.last, 50);

    auto find = [&](const std::string& tkey) -> const TrackState* {
        auto it = docs.find(track_doc_key(tkey));
        if (it == docs.end()) return nullptr;
        const auto& t = std::get<TracksDoc>(it->second).t;
        auto jt = t.find(tkey);
        return jt == t.end() ? nullptr : &jt->second;
    };
    EXPECT_FALSE(find("t1noclock"));     // a rating without its clock is no register
    EXPECT_FALSE(find("t1emptyclock"));  // nor with an empty one
    EXPECT_FALSE(find("t1nothing"));
    EXPECT_EQ(find("t1skips")->skips, (std::map<std::string, uint32_t>{{kMe, 3}}));
    const TrackState* peer = find("t1peer");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->skips, (std::map<std::string, uint32_t>{{kPeer, 2}}));   // no plays entry for a count of 0
    EXPECT_EQ(peer->plays, (std::map<std::string, uint32_t>{{kThird, 1}}));  // the low 32 bits
    EXPECT_EQ(peer->last, 90);
    ASSERT_TRUE(docs.contains("ut-05"));  // the empty track key hashes to the offset basis
    EXPECT_TRUE(std::get<TracksDoc>(docs.at("ut-05")).t.contains(""));
    for (const auto& [key, doc] : docs)
        if (key.starts_with("ut-")) {
            EXPECT_FALSE(std::get<TracksDoc>(doc).t.empty()) << key;
        }

    EXPECT_EQ(track_doc_key(""), "ut-05");
    EXPECT_EQ(correction_doc_key(""), "co-5");
    EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
}

TEST(SyncExport, CorrectionsPlaylistsAndNowPlaying) {
    Lib lib;
    lib.exec(
        "INSERT INTO corrections(target, field, value, origin, hlc) VALUES ('t:t1a', 'title', 'Nuevo', 'user', 'h1'),"
        "('t:t1a', 'year', NULL, 'user', 'h2'), ('t:t1a', 'title', 'Motor', 'engine', '');"
        "INSERT INTO playlists(id, name, kind, rules, created, updated, deleted, hlc) VALUES"
        "('p%', 'Borrada', 'static', NULL, 0, 0, 1, 'hp'), ('pX', 'Otra', 'smart', '{}', 0, 0, 0, 'hq'),"
        "('P%', 'Mayúscula', 'static', NULL, 0, 0, 0, 'hr'), ('a_b', 'Guion', 'static', NULL, 0, 0, 0, 'hs'),"
        "('axb', 'Equis', 'static', NULL, 0, 0, 0, 'ht');"
        "INSERT INTO playlist_items(playlist, pos, tkey, item) VALUES ('p%', 'V', 't1a', 'live'), ('p%', 'W', 't1b', "
        "'noclock');"
        "INSERT INTO kv(k, v) VALUES ('lww:pi|p%|live', 'hl'), ('lww:pi|p%|gone', 'hg'), ('lww:pi|pX|other', 'ho'),"
        "('lww:pi|P%|upper', 'hu'), ('lww:pi|axb|x1', 'hx'), ('lww:pi|a_b|y1', 'hy');");
    auto docs = export_docs(lib.db).value();

    CorrectionReg title{"Nuevo", "h1"}, year{std::nullopt, "h2"};
    EXPECT_EQ(std::get<CorrectionsDoc>(docs.at(correction_doc_key("t:t1a|title"))).c.at("t:t1a|title"), title);
    EXPECT_EQ(std::get<CorrectionsDoc>(docs.at(correction_doc_key("t:t1a|year"))).c.at("t:t1a|year"), year);
    size_t corrections = 0;
    for (const auto& [key, doc] : docs)
        if (key.starts_with("co-")) corrections += std::get<CorrectionsDoc>(doc).c.size();
    EXPECT_EQ(corrections, 2u);  // the engine's stays here

    const auto& deleted = std::get<PlaylistDocument>(docs.at("pl-p%"));
    EXPECT_EQ(deleted.id, "p%");
    EXPECT_EQ(deleted.p.meta, (PlaylistMetaReg{PlaylistMeta{"Borrada", "static", std::nullopt, true}, "hp"}));
    // Exactly this playlist's clocks: "%" and "_" are no wildcards and case matters.
    EXPECT_EQ(deleted.p.items, (std::map<std::string, PlaylistItem>{{"gone", {"", "", true, "hg"}},
                                                                    {"live", {"V", "t1a", false, "hl"}},
                                                                    {"noclock", {"W", "t1b", false, ""}}}));
    EXPECT_EQ(std::get<PlaylistDocument>(docs.at("pl-pX")).p.items.size(), 1u);
    EXPECT_EQ(std::get<PlaylistDocument>(docs.at("pl-P%")).p.items.size(), 1u);
    EXPECT_EQ(std::get<PlaylistDocument>(docs.at("pl-a_b")).p.items,
              (std::map<std::string, PlaylistItem>{{"y1", {"", "", true, "hy"}}}));
    EXPECT_EQ(std::get<PlaylistDocument>(docs.at("pl-pX")).p.meta->v.rules, "{}");

    EXPECT_FALSE(docs.contains(std::string("np-") + kMe));
    ASSERT_TRUE(core::kv_set(lib.db, "now_playing_local", "{not json"));
    EXPECT_FALSE(export_docs(lib.db)->contains(std::string("np-") + kMe));
    store_now_playing_local(lib.db, np_of(kPeer, 5));  // a record naming another device
    auto again = export_docs(lib.db).value();
    EXPECT_EQ(std::get<NowPlayingDoc>(again.at(std::string("np-") + kMe)).np, np_of(kPeer, 5));
    EXPECT_EQ(again.size(), 1u + 2u + 5u);  // now playing, two correction buckets, five playlists

    // A column of the wrong type fails the whole export.
    lib.exec("INSERT INTO user_track(tkey, rating) VALUES ('t1bad', 'five')");
    EXPECT_FALSE(export_docs(lib.db));
}

TEST(SyncMerge, CountersByMaximum) {
    Lib lib;
    lib.exec(
        "INSERT INTO plays(tkey, at, ms, completed, device) VALUES ('t1a', 1, 1, 1, 'aaaaaaaaaaaaaaaa'),"
        "('t1a', 2, 1, 0, 'aaaaaaaaaaaaaaaa');"
        "INSERT INTO user_track(tkey, play_count, skip_count, last_played) VALUES ('t1a', 1, 4, 500)");
    auto merge = [&](TrackState st) { return merge_docs(lib.db, tracks_of("t1a", std::move(st))).value(); };

    // Counts for this device's own id are ignored.
    EXPECT_EQ(merge(counts({{kMe, 99}}, {{kMe, 99}}, 9999)), 0u);
    EXPECT_EQ(lib.rows("SELECT * FROM sync_counts").size(), 0u);

    EXPECT_EQ(merge(counts({{kPeer, 3}}, {{kPeer, 1}}, 300)), 1u);
    EXPECT_EQ(lib.rows("SELECT tkey, device, plays, skips, last FROM sync_counts"),
              (std::vector<std::string>{"t1a|bbbbbbbbbbbbbbbb|3|1|300"}));
    EXPECT_EQ(lib.rows("SELECT play_count, skip_count, last_played FROM user_track"),
              (std::vector<std::string>{"4|4|500"}));  // own 1 completed + 3; skips untouched; last never back
    EXPECT_EQ(merge(counts({{kPeer, 3}}, {{kPeer, 1}}, 9000)), 0u);  // nothing rises: nothing written
    EXPECT_EQ(merge(counts({{kPeer, 2}}, {}, 9000)), 0u);
    EXPECT_EQ(merge(counts({{kPeer, 3}}, {{kPeer, 2}}, 800)), 1u);  // higher skips, equal plays
    EXPECT_EQ(lib.rows("SELECT plays, skips, last FROM sync_counts"), (std::vector<std::string>{"3|2|800"}));
    EXPECT_EQ(merge(counts({{kPeer, 4}}, {}, 100)), 1u);  // last only rises
    EXPECT_EQ(lib.rows("SELECT plays, skips, last FROM sync_counts"), (std::vector<std::string>{"4|2|800"}));

    // A device that only skipped always writes: a new row with plays 0, then only its skips rise.
    EXPECT_EQ(merge(counts({}, {{kThird, 2}}, 700)), 1u);
    EXPECT_EQ(merge(counts({}, {{kThird, 1}}, 9000)), 1u);
    EXPECT_EQ(lib.rows("SELECT plays, skips, last FROM sync_counts WHERE device='cccccccccccccccc'"),
              (std::vector<std::string>{"0|2|700"}));
    EXPECT_EQ(lib.rows("SELECT play_count, skip_count, last_played FROM user_track"),
              (std::vector<std::string>{"5|4|800"}));

    // A track this library never saw gets a user_track row.
    EXPECT_EQ(merge_docs(lib.db, tracks_of("t1new", counts({{kPeer, 2}}, {}, 0))).value(), 1u);
    EXPECT_EQ(lib.rows("SELECT play_count, COALESCE(last_played, 'null') FROM user_track WHERE tkey='t1new'"),
              (std::vector<std::string>{"2|0"}));
}

// A merged set moves the clock once per document, to where moving it for each register in
// turn would have left it: stamps applied, refused by the register rule, or left out before the
// write because the library holds them already all count; a stamp too far ahead, one that does
// not parse and one of a correction without a field are never looked at.
TEST(SyncMerge, TheClockEndsWhereEachRegisterWouldHaveMovedIt) {
    const int64_t base = now_ms() - 60'000;
    auto h = [&](int64_t ms, int64_t c) { return core::format_hlc(base + ms, c, "bbbbbbbb"); };
    const std::string far_ahead = core::format_hlc(now_ms() + core::kMaxRemoteStampAheadMs + 3'600'000, 0, "bb");
    for (bool held_first : {false, true}) {
        Lib lib;
        lib.exec("INSERT INTO kv(k, v) VALUES ('hlc', '" + core::format_hlc(base, 3, kMe) + "')");
        std::vector<std::string> seen;  // what the register rule looks at, in no particular order
        if (held_first) {
            // Held registers that the merge leaves out (equal, greater) or refuses.
            lib.exec("INSERT INTO kv(k, v) VALUES ('lww:r|t1', '" + h(900, 0) + "'), ('lww:f|t2', '" + h(700, 12) +
                     "'), ('lww:c|t:t3|title', '" + h(950, 0) + "')");
        }
        DocMap docs;
        TracksDoc t;
        t.t["t1"].rating = RatingReg{4, h(800, 2)};     // older than held when held
        t.t["t2"].fav = FavoriteReg{true, h(700, 12)};  // equal to held when held
        t.t["t4"].rating = RatingReg{2, far_ahead};     // refused, the clock untouched
        t.t["t5"].rating = RatingReg{3, "garbage"};
        t.t["t6"].rating = RatingReg{1, std::to_string(base + 600) + ".12345.bbbbbbbb"};  // carried
        docs["ut-0"] = t;
        CorrectionsDoc c;
        c.c["t:t3|title"] = CorrectionReg{"Uno", h(940, 1)};
        c.c["no-field"] = CorrectionReg{"Dos", h(5'000, 0)};
        docs["uc"] = c;
        PlaylistDocument p;
        p.id = "pl";
        p.p.meta = PlaylistMetaReg{PlaylistMeta{"Mix", "static", std::nullopt, false}, h(300, 0)};
        p.p.items["i1"] = PlaylistItem{"V", "t1", false, h(960, 4)};
        docs["up-pl"] = p;
        seen = {h(800, 2), h(700, 12), std::to_string(base + 600) + ".12345.bbbbbbbb", h(940, 1), h(300, 0), h(960, 4)};

        Lib each;
        each.exec("INSERT INTO kv(k, v) VALUES ('hlc', '" + core::format_hlc(base, 3, kMe) + "')");
        for (const auto& s : seen) core::observe_hlc(each.db, s);

        auto out = merge_doc_set(lib.db, docs, true);
        ASSERT_FALSE(out.error) << out.error->message;
        EXPECT_EQ(core::kv_get(lib.db, "hlc"), core::kv_get(each.db, "hlc")) << held_first;
        EXPECT_EQ(core::kv_get(lib.db, "hlc").value(), core::format_hlc(base + 960, 4, kMe));
        // And a document merged on its own.
        Lib single;
        single.exec("INSERT INTO kv(k, v) VALUES ('hlc', '" + core::format_hlc(base, 3, kMe) + "')");
        ASSERT_TRUE(merge_docs(single.db, docs.at("ut-0")));
        Lib single_each;
        single_each.exec("INSERT INTO kv(k, v) VALUES ('hlc', '" + core::format_hlc(base, 3, kMe) + "')");
        for (size_t i = 0; i < 3; ++i) core::observe_hlc(single_each.db, seen[i]);
        EXPECT_EQ(core::kv_get(single.db, "hlc"), core::kv_get(single_each.db, "hlc"));
    }
}

// A set merged through the read-first filter (whole, when nothing of a document is held, or
// trimmed) stores and counts what merging each document on its own does, whatever the library
// holds already: nothing, the same, less or more, counts of this device among the peer's.
TEST(SyncMerge, ASetStoresWhatEachDocumentMergedOnItsOwnStores) {
    DocMap docs;
    TracksDoc t;
    t.t["t1"] = counts({{kPeer, 3}, {kThird, 1}}, {{kPeer, 1}, {kThird, 2}}, 500);
    t.t["t1"].rating = RatingReg{4, kH1};
    t.t["t2"] = counts({}, {{kThird, 2}}, 0);  // only skipped: written at every merge
    t.t["t2"].fav = FavoriteReg{true, kH2};
    docs["ut-0"] = t;
    TracksDoc mine;
    mine.t["t3"] = counts({{kMe, 7}, {kPeer, 2}}, {{kMe, 1}}, 900);
    docs["ut-1"] = mine;
    // A playlist with a live and a removed entry, and another device's now-playing record.
    PlaylistDocument pl;
    pl.id = "pl";
    pl.p.meta = PlaylistMetaReg{PlaylistMeta{"Mix", "static", std::nullopt, false}, kH1};
    pl.p.items["i1"] = PlaylistItem{"V", "t1", false, kH1};
    pl.p.items["i2"] = PlaylistItem{"", "", true, kH2};
    docs["pl-pl"] = pl;
    docs[std::string("np-") + kPeer] = NowPlayingDoc{np_of(kPeer, 5)};
    const char* held[] = {
        "",
        "INSERT INTO sync_counts(tkey, device, plays, skips, last) VALUES ('t1','bbbbbbbbbbbbbbbb',3,1,500),"
        "('t1','cccccccccccccccc',1,2,500),('t3','bbbbbbbbbbbbbbbb',2,0,900);"
        "INSERT INTO kv(k, v) VALUES "
        "('lww:r|t1','1700000000000.0000.bbbbbbbb'),('lww:f|t2','1700000000001.0000.bbbbbbbb')",
        "INSERT INTO sync_counts(tkey, device, plays, skips, last) VALUES ('t1','bbbbbbbbbbbbbbbb',2,1,100),"
        "('t3','bbbbbbbbbbbbbbbb',1,5,100)",
        "INSERT INTO sync_counts(tkey, device, plays, skips, last) VALUES ('t1','bbbbbbbbbbbbbbbb',9,9,9000);"
        "INSERT INTO kv(k, v) VALUES ('lww:r|t1','1700000000009.0000.cccccccc')",
    };
    for (const char* sql : held) {
        Lib set, each, taken;
        if (*sql) set.exec(sql), each.exec(sql), taken.exec(sql);
        for (int round = 0; round < 3; ++round) {
            const int64_t changes_before = sqlite3_total_changes64(set.db.raw());
            auto out = merge_doc_set(set.db, docs, true);
            ASSERT_FALSE(out.error) << out.error->message;
            uint64_t applied = 0;
            for (const auto& [k, d] : docs) applied += merge_docs(each.db, d).value();
            EXPECT_EQ(out.applied, applied) << sql << " round " << round;
            EXPECT_EQ(set.state(), each.state()) << sql << " round " << round;
            // Taken in one document at a time, as a list is opened (a key given twice keeps the
            // later document), the set merges the same.
            ReceivedDocs one_by_one(taken.db);
            one_by_one.add("ut-1", tracks_of("t9", counts({{kPeer, 50}}, {}, 1)));
            for (const auto& [k, d] : docs) one_by_one.add(k, d);
            auto by_one = one_by_one.merge(true);
            ASSERT_FALSE(by_one.error) << by_one.error->message;
            EXPECT_EQ(by_one.applied, out.applied) << sql << " round " << round;
            EXPECT_EQ(taken.state(), set.state()) << sql << " round " << round;
            // The same set again finds everything held: it is counted as before but writes no
            // row (the only-skipped counters of t2 were rewritten at every exchange, and so was
            // the device row of the now-playing record).
            if (round > 0) {
                EXPECT_EQ(sqlite3_total_changes64(set.db.raw()) - changes_before, 0) << sql << " round " << round;
            }
        }
    }
}

// A merged set may grow the page cache while it writes; the connection keeps the size it had,
// whether the merge opened the transaction or the caller did, and a larger one is not shrunk.
TEST(SyncMerge, TheConnectionKeepsItsCacheSize) {
    DocMap docs;
    TrackState st;
    st.rating = RatingReg{4, kH1};
    docs["ut-0"] = tracks_of("t1a", st);
    for (const char* size : {"-1000", "300", "-200000"}) {
        for (bool callers_tx : {false, true}) {
            Lib lib;
            lib.exec(std::string("PRAGMA cache_size=") + size);
            if (callers_tx) lib.exec("BEGIN IMMEDIATE");
            auto out = merge_doc_set(lib.db, docs, true);
            ASSERT_FALSE(out.error);
            EXPECT_EQ(out.applied, 1u);
            if (callers_tx) lib.exec("COMMIT");
            EXPECT_EQ(lib.rows("PRAGMA cache_size"), (std::vector<std::string>{size})) << callers_tx;
            EXPECT_EQ(lib.rows("SELECT rating FROM user_track"), (std::vector<std::string>{"4"}));
        }
    }
}

// A first sync's worth of ratings: `n` tracks rated on the peer long ago, spread over 64
// documents as an export spreads them.
DocMap many_ratings(int n) {
    DocMap docs;
    for (int i = 0; i < n; ++i) {
        TrackState st;
        st.rating = RatingReg{1 + i % 5, core::format_hlc(1'700'000'000'000 + i, 0, "bbbbbbbb")};
        st.plays[kPeer] = 1 + i % 7;
        st.last = 1'700'000'000'000 + i;
        std::get<TracksDoc>(docs.try_emplace(fmt::format("ut-{:02x}", i % 64), TracksDoc{}).first->second)
            .t[fmt::format("t{:05}", i)] = std::move(st);
    }
    return docs;
}

// While a large set is merged on a connection of its own, a rating on another connection (the
// page's, on the shared one) gets in before the merge has written everything, and the older
// value the merge brings for the same track does not replace it.
TEST(SyncMerge, AUsersWriteDuringALargeMergeGoesFirst) {
    constexpr int kTracks = 20'000;
    const DocMap docs = many_ratings(kTracks);
    Lib lib;
    // Sees whether someone holds the write lock, without waiting for it.
    core::Db probe = core::Db::open_raw(lib.dir / "library.db").value();
    sqlite3_busy_handler(probe.raw(), nullptr, nullptr);
    auto lock_held = [&] {
        auto r = probe.exec("BEGIN IMMEDIATE");
        if (r) (void)probe.exec("ROLLBACK");
        return !r && (r.error().code & 0xff) == SQLITE_BUSY;
    };

    std::atomic<bool> merged{false};
    MergeOutcome out;
    std::thread merger([&] {
        core::Db own = core::open_library(lib.dir / "library.db").value();
        out = merge_doc_set(own, docs, true);
        merged = true;
    });
    ASSERT_TRUE(quorvel::testing::wait_until([&] { return merged || lock_held(); }, std::chrono::seconds(60),
                                             std::chrono::milliseconds(1)));
    const bool during = !merged;
    // The rating in a write transaction of its own, which also reads how much of the merge had
    // been committed when the rating got the lock.
    int64_t written = -1;
    {
        auto tx = core::Transaction::begin(lib.db).value();
        written = std::stoll(lib.rows("SELECT count(*) FROM sync_counts")[0]);
        ASSERT_TRUE(core::record_user_op(lib.db, core::RatingOp{"t19999", 2}));
        ASSERT_TRUE(tx.commit());
    }
    merger.join();
    ASSERT_FALSE(out.error) << out.error->message;
    ASSERT_TRUE(during) << "the merge ended before the probe saw it write";
    EXPECT_LT(written, kTracks) << "the rating waited for the whole merge";
    EXPECT_EQ(out.applied, 2u * kTracks - 1);  // every rating but the user's track, every track's counts
    EXPECT_EQ(lib.rows("SELECT rating FROM user_track WHERE tkey='t19999'"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(lib.rows("SELECT count(*) FROM user_track WHERE rating IS NOT NULL"),
              (std::vector<std::string>{std::to_string(kTracks)}));
}

// A merge that stops half way (here a failing statement) leaves the clock above every stamp it
// stored, and merging the same set again ends where one merge of it does.
TEST(SyncMerge, AMergeCutShortIsCompletedByTheNextOne) {
    const DocMap docs = many_ratings(3'000);
    Lib whole, cut;
    ASSERT_FALSE(merge_doc_set(whole.db, docs, true).error);

    cut.exec(
        "CREATE TRIGGER cut BEFORE INSERT ON sync_counts WHEN NEW.tkey='t02000' BEGIN SELECT RAISE(ABORT, 'cut'); END");
    auto first = merge_doc_set(cut.db, docs, true);
    ASSERT_TRUE(first.error);
    const auto stored = cut.rows("SELECT count(*) FROM kv WHERE k LIKE 'lww:r|%'");
    EXPECT_GT(std::stoi(stored[0]), 0);
    EXPECT_LT(std::stoi(stored[0]), 3'000);
    // Compared by time and counter: the clock carries this device's id.
    EXPECT_EQ(cut.rows("SELECT count(*) FROM kv WHERE k LIKE 'lww:%' AND substr(v, 1, 18) > "
                       "(SELECT substr(v, 1, 18) FROM kv WHERE k='hlc')"),
              (std::vector<std::string>{"0"}));
    // What was stored stays whole: no counter without its track's totals.
    EXPECT_EQ(
        cut.rows("SELECT count(*) FROM sync_counts s JOIN user_track u USING(tkey) WHERE u.play_count != s.plays"),
        (std::vector<std::string>{"0"}));

    cut.exec("DROP TRIGGER cut");
    auto again = merge_doc_set(cut.db, docs, true);
    ASSERT_FALSE(again.error) << again.error->message;
    EXPECT_EQ(cut.state(), whole.state());
}

TEST(SyncMerge, RegistersAndCorrections) {
    Lib lib;
    TrackState st;
    st.rating = RatingReg{5, kH2};
    st.fav = FavoriteReg{true, kH1};
    EXPECT_EQ(merge_docs(lib.db, tracks_of("t1a", st)).value(), 2u);
    EXPECT_EQ(merge_docs(lib.db, tracks_of("t1a", st)).value(), 0u);  // equal stamps: the stored write stays
    TrackState older;
    older.rating = RatingReg{1, kH1};
    EXPECT_EQ(merge_docs(lib.db, tracks_of("t1a", older)).value(), 0u);
    EXPECT_EQ(lib.rows("SELECT rating, favorite FROM user_track"), (std::vector<std::string>{"5|1"}));
    TrackState cleared;
    cleared.rating = RatingReg{std::nullopt, "1700000000002.0000.bbbbbbbb"};
    EXPECT_EQ(merge_docs(lib.db, tracks_of("t1a", cleared)).value(), 1u);
    EXPECT_EQ(lib.rows("SELECT rating FROM user_track"), (std::vector<std::string>{"~"}));

    CorrectionsDoc c;
    c.c["t:t1a|title"] = CorrectionReg{"Uno", kH1};
    c.c["a:x|y|album"] = CorrectionReg{"Dos", kH1};  // splits at the last "|"
    c.c["no-bar"] = CorrectionReg{"Tres", kH1};
    EXPECT_EQ(merge_docs(lib.db, c).value(), 2u);
    EXPECT_EQ(lib.rows("SELECT target, field, value, origin FROM corrections ORDER BY target"),
              (std::vector<std::string>{"a:x|y|album|Dos|user", "t:t1a|title|Uno|user"}));

    PlaylistDocument p;
    p.id = "pl1";
    p.p.meta = PlaylistMetaReg{PlaylistMeta{"Mix", "static", std::nullopt, false}, kH1};
    p.p.items["i1"] = PlaylistItem{"V", "t1a", false, kH1};
    p.p.items["i2"] = PlaylistItem{"", "", true, kH1};
    EXPECT_EQ(merge_docs(lib.db, p).value(), 3u);
    EXPECT_EQ(lib.rows("SELECT playlist, item, pos, tkey FROM playlist_items"),
              (std::vector<std::string>{"pl1|i1|V|t1a"}));
    // A later removal wins over the addition; an older re-addition after it does not.
    p.p.meta = PlaylistMetaReg{PlaylistMeta{"Mix", "static", std::nullopt, true}, kH2};
    p.p.items["i1"] = PlaylistItem{"", "", true, kH2};
    p.p.items.erase("i2");
    EXPECT_EQ(merge_docs(lib.db, p).value(), 2u);
    p.p.items["i1"] = PlaylistItem{"W", "t1a", false, kH1};
    EXPECT_EQ(merge_docs(lib.db, p).value(), 0u);
    EXPECT_TRUE(lib.rows("SELECT * FROM playlist_items").empty());
    EXPECT_EQ(lib.rows("SELECT deleted FROM playlists"), (std::vector<std::string>{"1"}));
}

TEST(SyncMerge, NowPlayingAndHandOff) {
    Lib lib;
    const int64_t now = 1'700'000'000'000;
    auto merge_at = [&](const NowPlaying& np) { return merge_docs_at(lib.db, NowPlayingDoc{np}, now).value(); };

    NowPlaying self = np_of(kMe, now);
    self.handoff_from = kMe;
    self.handoff_at = now;
    EXPECT_EQ(merge_at(self), 0u);
    EXPECT_TRUE(lib.rows("SELECT * FROM devices").empty());
    EXPECT_FALSE(core::kv_get(lib.db, "handoff_pending"));

    struct Case {
        int64_t offset;
        bool accepted;
    } cases[] = {
        {-300'001, false}, {120'001, false}, {-300'000, true}, {-300'000, false /* not newer than the last */}};
    int64_t expect_seen = 0;
    for (const auto& c : cases) {
        NowPlaying np = np_of(kPeer, now);
        np.handoff_from = kMe;
        np.handoff_at = now + c.offset;
        EXPECT_EQ(merge_at(np), 1u);
        auto notice = clear_handoff_pending(lib.db);
        EXPECT_EQ(notice.has_value(), c.accepted) << c.offset;
        if (c.accepted) {
            EXPECT_EQ(*notice, (HandoffNotice{kPeer, "Portátil", now + c.offset}));
            expect_seen = now + c.offset;
        }
    }
    EXPECT_EQ(core::kv_get(lib.db, std::string("handoff_seen:") + kPeer), std::to_string(expect_seen));
    // With the window reset, a hand-off exactly 120,000 ms ahead is accepted; the same one again is not.
    ASSERT_TRUE(core::kv_set(lib.db, std::string("handoff_seen:") + kPeer, "garbage"));
    NowPlaying ahead = np_of(kPeer, now);
    ahead.handoff_from = kMe;
    ahead.handoff_at = now + 120'000;
    merge_at(ahead);
    EXPECT_TRUE(clear_handoff_pending(lib.db));
    merge_at(ahead);
    EXPECT_FALSE(clear_handoff_pending(lib.db));
    NowPlaying elsewhere = np_of(kThird, now);
    elsewhere.handoff_from = kPeer;
    elsewhere.handoff_at = now;
    EXPECT_EQ(merge_at(elsewhere), 1u);
    EXPECT_FALSE(clear_handoff_pending(lib.db));

    // An older record of a known device changes its name and platform, not its record.
    NowPlaying newer = np_of(kThird, now + 10);
    newer.title = "Nuevo";
    merge_at(newer);
    NowPlaying older = np_of(kThird, now - 10);
    older.device_name = "Renombrado";
    older.platform = "android";
    merge_at(older);
    auto devs = list_devices(lib.db).value();
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(devs[0].id, kThird);
    EXPECT_EQ(devs[0].name, "Renombrado");
    EXPECT_EQ(devs[0].platform, "android");
    EXPECT_EQ(devs[0].last_seen, now + 10);
    EXPECT_EQ(devs[0].now_playing, newer);
}

TEST(SyncMerge, TreeMerge) {
    TrackState a;
    a.rating = RatingReg{2, kH1};
    a.plays = {{kPeer, 3}, {kThird, 1}};
    a.last = 10;
    TrackState b;
    b.rating = RatingReg{4, kH1};  // equal stamp: a's value stays
    b.fav = FavoriteReg{true, kH1};
    b.plays = {{kThird, 5}};
    b.skips = {{kMe, 1}};
    b.last = 5;
    TracksDoc da, db;
    da.t["t1a"] = a;
    db.t["t1a"] = b;
    db.t["t1b"] = counts({}, {}, 7);
    auto m = std::get<TracksDoc>(merge_docs_tree(da, db));
    TrackState want = a;
    want.fav = b.fav;
    want.plays = {{kPeer, 3}, {kThird, 5}};
    want.skips = {{kMe, 1}};
    EXPECT_EQ(m.t.at("t1a"), want);
    EXPECT_EQ(m.t.at("t1b"), counts({}, {}, 7));
    EXPECT_EQ(merge_docs_tree(da, da), Doc(da));
    b.rating->h = kH2;
    db.t["t1a"] = b;
    EXPECT_EQ(std::get<TracksDoc>(merge_docs_tree(da, db)).t.at("t1a").rating, b.rating);

    CorrectionsDoc ca, cb;
    ca.c["k1"] = {"a", kH2};
    cb.c["k1"] = {"b", kH1};
    cb.c["k2"] = {"c", kH1};
    EXPECT_EQ(std::get<CorrectionsDoc>(merge_docs_tree(ca, cb)).c,
              (std::map<std::string, CorrectionReg>{{"k1", {"a", kH2}}, {"k2", {"c", kH1}}}));
    PlaylistDocument pa, pb;
    pa.id = "x";
    pb.id = "y";
    pb.p.meta = PlaylistMetaReg{PlaylistMeta{"n", "static", std::nullopt, false}, kH1};
    pa.p.items["i"] = {"A", "t", false, kH1};
    pb.p.items["i"] = {"B", "t", false, kH2};
    auto pm = std::get<PlaylistDocument>(merge_docs_tree(pa, pb));
    EXPECT_EQ(pm.id, "x");
    EXPECT_EQ(pm.p.meta, pb.p.meta);
    EXPECT_EQ(pm.p.items.at("i").pos, "B");
    NowPlayingDoc na{np_of(kPeer, 5)}, nb{np_of(kThird, 4)};
    EXPECT_EQ(merge_docs_tree(na, nb), Doc(na));
    EXPECT_EQ(merge_docs_tree(nb, na), Doc(na));
    EXPECT_EQ(merge_docs_tree(na, ca), Doc(ca));  // kinds differ: b
}

TEST(SyncExchange, SealedListsOpenAndTamperingChangesNothing) {
    Lib source(kPeer);
    const Key32 key = random_key32();
    ASSERT_TRUE(core::record_user_op(source.db, core::RatingOp{"t1a", 4}));
    ASSERT_TRUE(core::set_correction(source.db, "t:t1a", "title", std::string("Nuevo título")));
    ASSERT_TRUE(core::record_user_op(source.db, core::PlaylistUpsertOp{"pl1", "Mix", "static", std::nullopt}));
    ASSERT_TRUE(core::record_user_op(source.db, core::PlaylistItemAddOp{"pl1", "i1", "V", "t1a"}));
    store_now_playing_local(source.db, np_of(kPeer, 1));
    auto docs = export_docs(source.db).value();
    auto sealed = seal_docs(key, docs);
    ASSERT_EQ(sealed.size(), docs.size());
    size_t i = 0;
    for (const auto& [doc_key, doc] : docs) {
        EXPECT_EQ(sealed[i].l, opaque_doc_id(key, doc_key));
        EXPECT_EQ(text_of(unseal(key, sealed[i].data).value()), write_env(doc_key, doc));
        ++i;
    }
    auto twice = seal_docs(key, docs);
    EXPECT_EQ(twice[0].l, sealed[0].l);
    EXPECT_NE(twice[0].data, sealed[0].data);
    EXPECT_EQ(open_sealed_docs(key, sealed), docs);
    EXPECT_TRUE(open_sealed_docs(random_key32(), sealed).empty());

    // One item sealed under another group's key is left out; a key given twice keeps the later.
    auto mixed = sealed;
    mixed[0].data = seal(random_key32(), write_env(docs.begin()->first, docs.begin()->second));
    auto opened = open_sealed_docs(key, mixed);
    EXPECT_EQ(opened.size(), docs.size() - 1);
    EXPECT_FALSE(opened.contains(docs.begin()->first));
    NowPlayingDoc later{np_of(kPeer, 2)};
    mixed.push_back(Sealed{"whatever", seal(key, write_env(std::string("np-") + kPeer, later))});
    EXPECT_EQ(open_sealed_docs(key, mixed).at(std::string("np-") + kPeer), Doc(later));
    // Text that opens but is no Env is dropped too.
    EXPECT_TRUE(open_sealed_docs(key, {Sealed{"x", seal(key, std::string_view("{\"l\":\"k\"}"))}}).empty());

    // Every single flipped bit of every sealed document is refused, and the library it would
    // have been merged into stays exactly as it was.
    Lib target;
    auto before = target.state();
    size_t refused = 0;
    for (const Sealed& s : sealed) {
        auto raw = b64url_decode(s.data).value();
        for (size_t bit = 0; bit < raw.size() * 8; ++bit) {
            auto bad = raw;
            bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            auto got = open_sealed_docs(key, {Sealed{s.l, b64url_encode(bad)}});
            for (const auto& [k, d] : got) ASSERT_TRUE(merge_docs(target.db, d));
            if (got.empty())
                ++refused;
            else
                ADD_FAILURE() << "bit " << bit << " of " << s.l << " opened";
        }
    }
    EXPECT_GT(refused, 1000u);
    EXPECT_EQ(target.state(), before);
    // The untouched list merges: the library really would have changed.
    for (const auto& [k, d] : open_sealed_docs(key, sealed)) ASSERT_TRUE(merge_docs(target.db, d));
    EXPECT_NE(target.state(), before);
}

// The list written out as its documents are sealed is the list seal_docs gives (the same ids in
// the same order, opening to the same documents, the same length), and opened as it is read it
// hands over what open_sealed_docs keeps, a key given twice twice in the order given; text that
// is no list fails as read_sealed_list fails.
TEST(SyncExchange, AListWrittenAndOpenedItemByItemIsTheWholeList) {
    Lib source(kPeer);
    const Key32 key = random_key32();
    ASSERT_TRUE(core::record_user_op(source.db, core::RatingOp{"t1a", 4}));
    ASSERT_TRUE(core::set_correction(source.db, "t:t1a", "title", std::string("Nuevo título")));
    ASSERT_TRUE(core::record_user_op(source.db, core::PlaylistUpsertOp{"pl1", "Mix", "static", std::nullopt}));
    store_now_playing_local(source.db, np_of(kPeer, 1));
    const DocMap docs = export_docs(source.db).value();
    const std::string whole = serialize_sealed_list(seal_docs(key, docs));
    DocMap given = docs;
    const std::string text = seal_docs_text(key, std::move(given));
    EXPECT_TRUE(given.empty());
    EXPECT_EQ(text.size(), whole.size());
    auto items = read_sealed_list(text);
    ASSERT_TRUE(items) << items.error().message;
    std::vector<std::string> ids;
    for (const Sealed& s : *items) ids.push_back(s.l);
    std::vector<std::string> expected_ids;
    const auto whole_items = read_sealed_list(whole).value();
    for (const Sealed& s : whole_items) expected_ids.push_back(s.l);
    EXPECT_EQ(ids, expected_ids);
    EXPECT_EQ(open_sealed_docs(key, *items), docs);
    EXPECT_EQ(seal_docs_text(key, {}), "[]");

    NowPlayingDoc later{np_of(kPeer, 2)};
    items->push_back(Sealed{"x", seal(random_key32(), write_env("co-0", docs.begin()->second))});
    items->push_back(Sealed{"y", seal(key, write_env(std::string("np-") + kPeer, later))});
    std::vector<std::pair<std::string, Doc>> handed;
    auto opened = open_sealed_list(key, serialize_sealed_list(*items),
                                   [&](std::string k, Doc d) { handed.emplace_back(std::move(k), std::move(d)); });
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_EQ(handed.size(), docs.size() + 1);
    DocMap last;
    for (auto& [k, d] : handed) last.insert_or_assign(k, d);
    EXPECT_EQ(last, open_sealed_docs(key, *items));
    EXPECT_EQ(handed.back().second, Doc(later));

    for (const char* bad : {"{}", "[{\"l\":\"a\"}]", "[{\"l\":\"a\",\"data\":\"b\"},", "[] []"}) {
        auto got = open_sealed_list(key, bad, [](std::string, Doc) {});
        auto want = read_sealed_list(bad);
        ASSERT_FALSE(got) << bad;
        ASSERT_FALSE(want) << bad;
        EXPECT_EQ(got.error().message, want.error().message) << bad;
    }
}
