// Library views through the dispatcher, and the two JSON forms of the records they answer.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/library/browse.hpp"
#include "core/library/folders.hpp"
#include "core/library/lookup.hpp"
#include "core/scan/rebuild.hpp"
#include "desktop/commands/tests/commands_fixture.hpp"
#include "desktop/records/records.hpp"
#include "meta/sources/lyrics.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;

namespace {

// Scans the text once, tracking whether it is inside a string and how deep it is nested. A string
// counts as a key when it ends at depth 1 and a colon follows at once, so keys of nested objects
// are passed over and text with a space before the colon would yield none.
std::vector<std::string> keys_in_text_order(const std::string& object_text) {
    // The keys of the first object of a compact text, in the order written.
    std::vector<std::string> keys;
    // Depth is 1 directly inside the outermost bracket of either kind. A list must therefore lose
    // its opening bracket before it is passed in, or its records' keys would sit at depth 2 and be
    // missed.
    int depth = 0;
    bool in_str = false;
    std::string cur;
    bool expect_key = false;
    for (size_t i = 0; i < object_text.size(); ++i) {
        char ch = object_text[i];
        if (in_str) {
            // The escaped character is taken together with its backslash, so a \" inside a title
            // or path does not end the string. The key or value is kept in its escaped form.
            if (ch == '\\') {
                cur += ch;
                cur += object_text[++i];
                continue;
            }
            if (ch == '"') {
                in_str = false;
                // A string value at depth 1 is followed by a comma or a closing brace, so the
                // colon tells the two apart. Reading one past the last character is defined for
                // std::string and gives a null character.
                if (expect_key && depth == 1 && object_text[i + 1] == ':') keys.push_back(cur);
                continue;
            }
            cur += ch;
            continue;
        }
        if (ch == '"') {
            in_str = true;
            cur.clear();
            continue;
        }
        if (ch == '{' || ch == '[') ++depth;
        if (ch == '}' || ch == ']') {
            // The end of the first object ends the scan, so a record that follows in a list adds
            // no keys.
            if (--depth == 0) break;
        }
        // Once set, the flag stays set while values are read as well; the colon test above is what
        // separates keys from string values.
        expect_key = depth == 1 && (ch == '{' || ch == ',') ? true : expect_key;
    }
    return keys;
}

// The 27 keys in the order the text form writes them. The comparisons are exact, so a field added,
// removed or moved in the written record has to be changed here too, along with the count checked
// on the parsed object.
const std::vector<std::string> kTrackKeys = {
    "id",          "path",     "title",      "artist",        "album",         "album_id",      "album_artist",
    "genre",       "year",     "track_no",   "disc",          "duration_ms",   "codec",         "bitrate",
    "sample_rate", "bits",     "lossless",   "rg_track_gain", "rg_track_peak", "rg_album_gain", "rg_album_peak",
    "rating",      "favorite", "play_count", "last_played",   "tkey",          "art_rev"};

}  // namespace

TEST(Records, TrackTextAndValueFormsCarryTheSameKeysAndNulls) {
    core::Track t;
    t.id = 7;
    t.path = "/m/a \"b\".flac";
    t.title = "Título";
    // JSON has no form for NaN or infinity, so these two gains must come out as null, just like
    // the optional fields left unset. Both are in the list of nulls checked below.
    t.rg_track_gain = std::nan("");
    t.rg_album_gain = INFINITY;
    // 0.5 is exact in binary, so the parsed value can be compared with equality.
    t.rg_track_peak = 0.5;
    std::string text = json::write(t);
    EXPECT_EQ(keys_in_text_order(text), kTrackKeys);
    auto back = json::parse(text);
    ASSERT_TRUE(back);
    // Value form: same keys and values, printed in byte order.
    EXPECT_EQ(json::print(*back), json::print(track_value(t)));
    const auto& o = back->as_object();
    EXPECT_EQ(o.size(), 27u);
    for (const char* k : {"album_id", "year", "track_no", "disc", "bitrate", "sample_rate", "bits", "rg_track_gain",
                          "rg_album_gain", "rg_album_peak", "rating", "last_played"})
        EXPECT_TRUE(o.at(k).is_null()) << k;
    // Counters and flags have real defaults, so a track nobody has played says 0 and false, while
    // its rating and last_played say null.
    EXPECT_EQ(o.at("favorite"), json::Value(false));
    EXPECT_EQ(o.at("play_count"), json::Value(0));
    EXPECT_EQ(o.at("art_rev"), json::Value(0));
    EXPECT_EQ(o.at("rg_track_peak"), json::Value(0.5));

    core::Album a;
    a.id = 3;
    EXPECT_EQ(json::write(a), R"({"id":3,"title":"","artist":"","year":null,"genre":"","single":false,"tracks":0,)"
                              R"("duration_ms":0,"art_status":"","art_rev":0,"has_art":false})");
    // Same album through the value form, where keys are sorted by byte: art_rev and art_status
    // come before artist because an underscore (0x5F) sorts below the letter i (0x69).
    EXPECT_EQ(json::print(json::to_value(a)), R"({"art_rev":0,"art_status":"","artist":"","duration_ms":0,)"
                                              R"("genre":"","has_art":false,"id":3,"single":false,"title":"",)"
                                              R"("tracks":0,"year":null})");

    core::QualityStats q;
    // The codecs are written as pairs in an array, not as an object, which keeps the order they
    // were given in.
    q.by_codec = {{"FLAC", 120}, {"MP3", 40}};
    EXPECT_EQ(quality_stats_json(q), R"({"by_codec":[["FLAC",120],["MP3",40]],"lossless":0,"hires":0,)"
                                     R"("low_bitrate":[],"no_tags":0,"no_art":0,"rg_missing":0})");
    audio::PlayerStatus s;
    // A status with nothing loaded: index, item_id and the error fields are null rather than zero,
    // since 0 is a valid index. The volume and sample rate come from the struct's defaults.
    EXPECT_EQ(player_status_json(s), R"({"index":null,"item_id":null,"position_ms":0,"duration_ms":0,)"
                                     R"("playing":false,"ended":false,"volume":0.8,"sample_rate":48000,)"
                                     R"("device":"","error":null,"error_file":null,"error_reason":null,)"
                                     R"("error_seq":0,"error_folded":null})");
}

TEST(Views, TracksByIdsAlbumsAndObjectResults) {
    Lib lib;
    int64_t a1 = lib.album("Beta", 1990);
    int64_t a2 = lib.album("alpha", 2005);
    int64_t single = lib.album("Solo", 2020, true);
    std::vector<int64_t> ids;
    // Track numbers run against the order of insertion: ids[0] gets 5 and ids[4] gets 1. An answer
    // sorted by track number thus differs from one sorted by id.
    for (int i = 0; i < 5; ++i) ids.push_back(lib.track({.album_id = a1, .track_no = 5 - i}));
    int64_t t3 = ids[2], t5 = ids[4];
    lib.track({.album_id = single});

    // An id asked for twice comes back once and the unknown 999 is dropped without an error. The
    // order is neither that of the request nor that of the track numbers, which are 3 for t3 and 1
    // for t5.
    auto by_ids = lib.ok("tracks_by_ids", "{\"ids\":[" + std::to_string(t5) + "," + std::to_string(t3) + "," +
                                              std::to_string(t5) + ",999]}");
    EXPECT_EQ(ids_in(by_ids), (std::vector<int64_t>{t3, t5}));

    auto page = [&](const std::string& sort, bool singles, int offset, int limit) {
        return ids_in(lib.ok("albums", R"({"sort":")" + sort + R"(","singles":)" + (singles ? "true" : "false") +
                                           R"(,"offset":)" + std::to_string(offset) + R"(,"limit":)" +
                                           std::to_string(limit) + "}"));
    };
    // Years sort newest first: 2005 before 1990. With singles included below, the one from 2020
    // leads.
    EXPECT_EQ(page("year", false, 0, 10), (std::vector<int64_t>{a2, a1}));
    EXPECT_EQ(page("Year", false, 0, 10), (std::vector<int64_t>{a2, a1}));  // by title: alpha, Beta
    // The title order ignores case, as a plain byte order would put Beta before alpha. Offset 1
    // skips alpha, and a limit of -1 still returns the rest.
    EXPECT_EQ(page("title", false, 1, -1), (std::vector<int64_t>{a1}));
    // An offset past the end gives an empty list, not an error.
    EXPECT_EQ(page("title", false, 5, 10), (std::vector<int64_t>{}));
    EXPECT_EQ(page("year", true, 0, 10), (std::vector<int64_t>{single, a2, a1}));  // both kinds

    // Objects assembled by the command layer print every key in byte order, records included.
    auto text = *lib.call("album", "{\"id\":" + std::to_string(a1) + "}");
    EXPECT_TRUE(text.starts_with(R"({"album":{"art_rev":0,"art_status":"pending","artist":"Artist",)")) << text;
    EXPECT_NE(text.find(R"("tracks":[{"album":"Album","album_artist":"Artist","album_id":)"), std::string::npos);
    auto alb = json::parse(text);
    ASSERT_TRUE(alb);
    auto order = ids_in(*alb->find("tracks"));
    EXPECT_EQ(order, (std::vector<int64_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));  // by track number
    // An unknown id is answered with a null album and no tracks; the call itself succeeds.
    EXPECT_EQ(*lib.call("album", R"({"id":424242})"), R"({"album":null,"tracks":[]})");

    // A list result is written record by record, keys in declared order.
    auto list_text = *lib.call("tracks", R"({"sort":"title","offset":0,"limit":1})");
    // Dropping the opening bracket of the list puts the record's own keys at depth 1, where the
    // scanner looks for them.
    EXPECT_EQ(keys_in_text_order(list_text.substr(1)), kTrackKeys);

    // The name matches without regard to case. The six tracks are the five on Beta and the one on
    // Solo.
    auto artist = lib.ok("artist", R"({"name":"ARTIST"})");
    EXPECT_EQ(ids_in(*artist.find("tracks")).size(), 6u);
    auto genres = lib.ok("genres");
    // Parsing and printing again sorts the keys, so this form starts with albums, while the raw
    // text checked next keeps the declared order and starts with name. The album alpha has no
    // tracks and so is not listed under the genre.
    EXPECT_EQ(json::print(genres), "[{\"albums\":[" + std::to_string(a1) + "," + std::to_string(single) +
                                       "],\"name\":\"Rock\",\"tracks\":6}]");
    EXPECT_EQ(*lib.call("genres"), "[{\"name\":\"Rock\",\"tracks\":6,\"albums\":[" + std::to_string(a1) + "," +
                                       std::to_string(single) + "]}]");
    auto f = lib.ok("folder", R"({"path":"/music"})");
    EXPECT_EQ(f.find("dirs")->as_array().size(), 0u);
    EXPECT_EQ(ids_in(*f.find("tracks")).size(), 6u);
}

// The genre's answer is written track by track as it is read: the text is the one its
// statement's track list gives, over several pieces of the read and with every kind of value.
TEST(Views, GenreAnswersTheTextOfItsTrackList) {
    Lib lib;
    const int64_t album = lib.album("Disco", 2001);
    // The remainders mix the cases: 64 tracks are Rock and 16 Jazz, names differ in letter case,
    // half have no album_id and each seventh has no track number. Quotes, tabs and an accented
    // letter exercise the escaping.
    for (int i = 0; i < 80; ++i)
        lib.track({.title = "Canci\xc3\xb3n \"" + std::to_string(i) + "\"\t",
                   .artist = i % 3 ? "Ana" : "ANA",
                   .album = i % 4 ? "X" : "x",
                   .genre = i % 5 ? "Rock" : "Jazz",
                   .album_id = i % 2 ? std::optional<int64_t>(album) : std::nullopt,
                   .track_no = i % 7 ? std::optional<int64_t>(i % 3) : std::nullopt});
    lib.run("UPDATE tracks SET rg_track_gain=-6.25, bitrate=900 WHERE id % 3 = 0");
    // Tracks with an odd id get no user row, so the answers hold both stored ratings and counts
    // and the values used when there is no row.
    lib.run(
        "INSERT INTO user_track(tkey, rating, favorite, play_count, last_played) "
        "SELECT tkey, id % 6, id % 4 = 0, id, 1000 + id FROM tracks WHERE id % 2 = 0");
    lib.run("UPDATE albums SET art_rev=3");
    // The expected text is written in one go from the full list the query returns. The database
    // lock ends with the lambda, so it is not held while the command runs.
    const auto listed = [&](const std::string& name) {
        auto lk = lib.st->db.lock();
        core::SqlValue p[] = {name};
        return json::write(
            core::query_tracks(*lk, "lower(t.genre)=lower(?)", "t.artist COLLATE NOCASE, t.album, t.t_track", p));
    };
    for (const char* name : {"ROCK", "jazz", "none"}) {
        const std::string want = listed(name);
        EXPECT_EQ(*lib.call("genre", std::string(R"({"name":")") + name + "\"}"), want) << name;
        // Asking again with the same name must give the same text, so nothing a finished read
        // leaves behind may change the next one.
        EXPECT_EQ(*lib.call("genre", std::string(R"({"name":")") + name + "\"}"), want) << name << " again";
    }
    EXPECT_EQ(*lib.call("genre", R"({"name":"none"})"), "[]");
    // 64 of the 80 tracks are Rock, because i % 5 is zero for 16 of them. The bound makes sure the
    // comparisons above ran over a long list.
    EXPECT_GT(ids_in(lib.ok("genre", R"({"name":"rock"})")).size(), 60u);

    // The same songs by id only, in the same order, with their whole length.
    for (const char* name : {"ROCK", "jazz", "none"}) {
        const json::Value rows = lib.ok("genre", std::string(R"({"name":")") + name + "\"}");
        const json::Value index = lib.ok("genre_ids", std::string(R"({"name":")") + name + "\"}");
        double total = 0;
        // Whole milliseconds add up exactly in a double at this size, so the totals can be
        // compared for equality.
        for (const auto& r : rows.as_array()) total += r.find("duration_ms")->as_double();
        std::vector<int64_t> listed;
        for (const auto& v : index.find("ids")->as_array()) listed.push_back(static_cast<int64_t>(v.as_double()));
        // Neither list is sorted first, so the order has to agree as well as the ids.
        EXPECT_EQ(listed, ids_in(rows)) << name;
        EXPECT_EQ(index.find("duration_ms")->as_double(), total) << name;
    }
}

// The album, artist, folder and queue answers are written record by record: each is the text
// of the value they were built as, keys in byte order, with every kind of value and text.
TEST(Views, PagesAreTheTextOfTheirValues) {
    Lib lib;
    const int64_t album = lib.album("Disco \"1\"", 2001);
    // Odd values of i are put on the album, which gives it 15 of the 30 tracks. The paths carry a
    // backslash and an accented letter, the titles quotes and a tab, so each text needs care when
    // written.
    for (int i = 0; i < 30; ++i)
        lib.track({.path = "/music/Ana/" + std::to_string(i) + "\\ \xc3\xa9.flac",
                   .title = "Canci\xc3\xb3n \"" + std::to_string(i) + "\"\t",
                   .artist = i % 3 ? "Ana" : "ANA",
                   .album = i % 4 ? "X" : "x",
                   .album_id = i % 2 ? std::optional<int64_t>(album) : std::nullopt,
                   .track_no = i % 7 ? std::optional<int64_t>(i % 3) : std::nullopt});
    // The peak needs all 17 significant digits to be read back as the same double, so a writer
    // that rounds would give a different text. Tracks outside the condition keep these fields as
    // they were inserted.
    lib.run(
        "UPDATE tracks SET rg_track_gain=-6.25, rg_album_peak=0.30000000000000004, bitrate=900, year=1999 "
        "WHERE id % 3 = 0");
    lib.run(
        "INSERT INTO user_track(tkey, rating, favorite, play_count, last_played) "
        "SELECT tkey, id % 6, id % 4 = 0, id, 1000 + id FROM tracks WHERE id % 2 = 0");
    // The album takes the name Ana in place of the fixture's Artist, the name the artist page is
    // asked for.
    lib.run("UPDATE albums SET art_rev=3, art_file='c.jpg', artist='Ana'");
    // Turns records into a list of values; printing that list sorts the keys of each record, which
    // is the form the commands' raw text must match.
    const auto list = [](const auto& rows) {
        json::Value::Array a;
        for (const auto& r : rows) a.push_back(json::to_value(r));
        return json::Value(std::move(a));
    };
    json::Value album_page = json::Value::object(), artist_page = json::Value::object(),
                folder_page = json::Value::object();
    {
        // The expected pages are read straight from the core functions. The lock is confined to
        // this block and released before the commands are called.
        auto lk = lib.st->db.lock();
        album_page["album"] = json::to_value(*core::get_album(*lk, album));
        album_page["tracks"] = list(core::album_tracks(*lk, album));
        artist_page["albums"] = list(core::albums_by_artist(*lk, "ana"));
        artist_page["tracks"] = list(core::artist_tracks(*lk, "ana"));
        const core::FolderTree tree = core::folder_tree(*lk, "/music/Ana");
        folder_page["dirs"] = list(tree.dirs);
        folder_page["tracks"] = list(tree.tracks);
        const core::FolderTree top = core::folder_tree(*lk, "/music");
        // The parent folder shows one subfolder, Ana, though 30 tracks lie below it.
        ASSERT_EQ(top.dirs.size(), 1u);
    }
    // These two sizes guard the comparisons that follow, which would also hold if both sides were
    // empty.
    ASSERT_EQ(album_page["tracks"].as_array().size(), 15u);
    ASSERT_EQ(artist_page["albums"].as_array().size(), 1u);
    EXPECT_EQ(*lib.call("album", "{\"id\":" + std::to_string(album) + "}"), json::print(album_page));
    EXPECT_EQ(*lib.call("artist", R"({"name":"ana"})"), json::print(artist_page));
    EXPECT_EQ(*lib.call("folder", R"({"path":"/music/Ana"})"), json::print(folder_page));
    const std::string top = *lib.call("folder", R"({"path":"/music"})");
    // Tracks in a subfolder are counted on its entry and not listed in the parent: Ana says 30
    // while the tracks of /music are empty.
    EXPECT_EQ(top, R"({"dirs":[{"name":"Ana","path":"/music/Ana","tracks":30}],"tracks":[]})");

    ASSERT_TRUE(lib.call("play_ids", R"({"ids":[5,3,9],"index":1})"));
    json::Value queue = json::Value::object();
    {
        auto lk = lib.st->db.lock();
        const std::vector<int64_t> ids = {5, 3, 9};
        queue["tracks"] = list(core::tracks_by_id_list(*lk, ids));
    }
    const json::Value got = lib.ok("queue_get");
    // These three are taken from the answer itself, so the comparison checks where and how they
    // are written, not their values. The tracks come from the database on their own. The order of
    // assignment does not matter, since printing sorts the keys.
    queue["index"] = *got.find("index");
    queue["shuffle"] = *got.find("shuffle");
    queue["repeat"] = *got.find("repeat");
    EXPECT_EQ(*lib.call("queue_get"), json::print(queue));
}

TEST(Views, LibraryStatsDuringAScan) {
    Lib lib;
    auto before = lib.ok("library_stats");
    EXPECT_EQ(json::print(before), R"({"albums":0,"art_missing":0,"art_pending":0,"artists":0,"duration_ms":0,)"
                                   R"("folders":[],"singles":0,"size":0,"tracks":0})");
    // The raw text has the keys in declared order, the parsed one above in byte order; the values
    // are the same.
    EXPECT_EQ(*lib.call("library_stats"), R"({"tracks":0,"albums":0,"singles":0,"artists":0,"duration_ms":0,)"
                                          R"("size":0,"art_missing":0,"art_pending":0,"folders":[]})");
    // The flag is set by hand, with no scan running. An empty library then reports one cover
    // pending, so the number does not come from the rows alone.
    lib.st->scanning = true;
    EXPECT_EQ(lib.ok("library_stats").find("art_pending")->as_unsigned(), 1u);
    lib.st->scanning = false;
    EXPECT_EQ(lib.ok("quality").find("by_codec")->as_array().size(), 0u);
}

TEST(Views, ContextHasLocalLyricsOnly) {
    Lib lib;
    // An unknown track gets the full set of keys with nulls and empty lists, not an error.
    EXPECT_EQ(*lib.call("context", R"({"track":999})"),
              R"({"bio":null,"discography":[],"lyrics":null,"lines":[],"artist_mbid":null,"photo":null})");

    // The audio file is never created: the lyrics are found from the track's path by putting .lrc
    // in place of its extension.
    auto song = lib.dir / "song.flac";
    { std::ofstream(lib.dir / "song.lrc") << "[ti:x]\n[00:01.50]Uno\n[00:00.20][00:03.00]Dos <00:03.10>tres\n"; }
    // The stored lyrics are there to lose: the file beside the track wins, and the source reads
    // LRC.
    int64_t with_file = lib.track({.path = song.string(), .lyrics = "stored"});
    auto c = lib.ok("context", R"({"track":)" + std::to_string(with_file) + "}");
    EXPECT_EQ(json::print(*c.find("lyrics")),
              R"({"instrumental":false,"plain":null,"score":0.0,"source":"LRC","synced":"[ti:x]\n[00:01.50]Uno\n)"
              R"([00:00.20][00:03.00]Dos <00:03.10>tres\n"})");
    // A line with two stamps appears once for each, and the result is sorted by time: 200, 1500,
    // 3000. The title tag gives no line, and the word stamp inside the text is removed.
    EXPECT_EQ(json::print(*c.find("lines")),
              R"([{"ms":200,"text":"Dos tres"},{"ms":1500,"text":"Uno"},{"ms":3000,"text":"Dos tres"}])");

    // With no file beside it, the track's stored lyrics are used and go under plain even though
    // one line is stamped. The timed lines are still drawn from them: Hola at 2000 ms, while the
    // line without a stamp stays in the plain text alone.
    int64_t with_tags = lib.track({.path = (lib.dir / "other").string(), .lyrics = "[00:02]Hola\nsin tiempo"});
    auto t = *lib.call("context", R"({"track":)" + std::to_string(with_tags) + "}");
    EXPECT_EQ(t, R"({"bio":null,"discography":[],"lyrics":{"synced":null,"plain":"[00:02]Hola\nsin tiempo",)"
                 R"("instrumental":false,"source":"tags","score":0.0},"lines":[{"ms":2000,"text":"Hola"}],)"
                 R"("artist_mbid":null,"photo":null})");

    // A lyrics file that is not UTF-8 counts as absent.
    auto bad = lib.dir / "bad.mp3";
    { std::ofstream(lib.dir / "bad.lrc") << "[00:01]\xff\xfe"; }
    int64_t with_bad = lib.track({.path = bad.string()});
    EXPECT_TRUE(lib.ok("context", R"({"track":)" + std::to_string(with_bad) + "}").find("lyrics")->is_null());
}

TEST(Lrc, StampsOffsetsAndOrder) {
    // Fractions are decimal, scaled by their number of digits: 1:02.5 is 62500 ms, .05 adds 50 and
    // .005 adds 5. A colon may stand before the fraction too, so 00:10:20 is 10200 ms.
    struct Case {
        // An offset is subtracted: +500 moves 1000 to 500, and 200 would become -300 but stops at
        // 0, while -250 moves 1000 to 1250. The tag's name is read in either letter case.
        const char* text;
        // Lines with equal times keep their order in the text, as with "same" and "again" at 5000.
        // A stamp with nothing after it stays as an empty line, and a carriage return is not part
        // of the text.
        std::vector<std::pair<int64_t, std::string>> lines;
    } cases[] = {
        {"[1:02.5]a\n[01:02.05]b\n[001:02.005]c", {{62005, "c"}, {62050, "b"}, {62500, "a"}}},
        {"[00:10:20] colon fraction ", {{10200, "colon fraction"}}},
        {"[offset:+500]\n[00:01]x\n[00:00.2]y", {{0, "y"}, {500, "x"}}},
        {"[OFFSET:-250]\n[00:01]x", {{1250, "x"}}},
        {"no stamp\n[ar:someone]\n[0000:01]four digits\n[00:123]three", {}},
        {"[00:05]same\n[00:05]again\r\n[00:01]", {{1000, ""}, {5000, "same"}, {5000, "again"}}},
        {"", {}},
    };
    // Four digits of minutes or three of seconds do not make a stamp, so those lines are dropped
    // like the ones with no stamp. Three digits of minutes are accepted.
    for (const auto& c : cases) {
        std::vector<std::pair<int64_t, std::string>> got;
        for (const auto& l : meta::parse_lrc(c.text)) got.emplace_back(l.ms, l.text);
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

TEST(Views, SearchAndDuplicatesAfterARebuild) {
    Lib lib;
    // Two tracks with the same title and artist form the one duplicate group expected below; the
    // third has no partner.
    int64_t a = lib.track({.title = "Canción Única", .artist = "Ñandú"});
    int64_t b = lib.track({.title = "Canción Única", .artist = "Ñandú"});
    lib.track({.title = "Otra", .artist = "Alguien"});
    {
        auto lk = lib.st->db.lock();
        ASSERT_TRUE(core::rebuild_library(*lk));
    }
    // The query has another letter case and no accents, yet it must find both copies of the song.
    auto text = *lib.call("search", R"({"q":"CANCION unica"})");
    EXPECT_TRUE(text.starts_with(R"({"tracks":[{"id":)")) << text;
    auto found = json::parse(text);
    ASSERT_TRUE(found);
    auto hits = ids_in(*found->find("tracks"));
    // The hits are sorted by id first, so the ranking of two equal matches is left open.
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<int64_t>{a, b}));
    // A query of nothing but spaces finds nothing, rather than the whole library.
    EXPECT_EQ(*lib.call("search", R"({"q":"   "})"), R"({"tracks":[],"albums":[],"artists":[]})");

    auto dups = lib.ok("duplicates");
    ASSERT_EQ(dups.as_array().size(), 1u);
    const auto& g = dups.as_array()[0];
    EXPECT_EQ(ids_in(*g.find("tracks")).size(), 2u);
    EXPECT_EQ(g.find("title")->as_string(), "Canción Única");
    EXPECT_TRUE(lib.call("duplicates")->starts_with(R"([{"tkey":"t1)"));
}

// The light answer of the duplicates screen: the same groups as `duplicates`, in its order, each
// with its heading's texts, its best copy and its copies' ids in the order listed.
TEST(Views, DuplicateIdsAreTheGroupsOfDuplicates) {
    Lib lib;
    // Twelve tracks share four keys, three copies each: k0 has ids 1, 5 and 9. The paths count
    // down from 11 while the ids go up, so an order by path differs from one by id.
    for (int i = 0; i < 12; ++i) {
        const std::string k = "k" + std::to_string(i % 4);
        lib.track({.path = "/music/" + std::to_string(11 - i) + " \xc3\xa9.flac",
                   .title = "Canci\xc3\xb3n \"" + k + "\"\t",
                   .artist = i % 2 ? "Ana" : "ANA",
                   .tkey = k});
    }
    // A key with a single track must not become a group.
    lib.track({.tkey = "alone"});
    // A copy far longer than the others is no copy; the best copy is not the first listed.
    lib.run("UPDATE tracks SET duration_ms = 900000 WHERE id = 5");
    // Ids 3, 6, 9 and 12 fall in four different groups, so each group gets one lossy copy, with
    // bitrates from 131 to 140.
    lib.run("UPDATE tracks SET codec = 'MP3', bitrate = 128 + id, lossless = 0 WHERE id % 3 = 0");
    lib.run("UPDATE tracks SET bits = 24 WHERE id = 11");
    const json::Value full = lib.ok("duplicates");
    json::Value::Array want;
    // Each full group is cut down to its artist, best copy, ids and title. Printing sorts those
    // keys, so the command's raw text must have them in that order too.
    for (const auto& g : full.as_array()) {
        json::Value light = json::Value::object();
        light["artist"] = *g.find("artist");
        light["best"] = *g.find("best");
        json::Value::Array ids;
        for (const int64_t id : ids_in(*g.find("tracks"))) ids.push_back(json::to_value(id));
        light["ids"] = json::Value(std::move(ids));
        light["title"] = *g.find("title");
        want.push_back(std::move(light));
    }
    // Setting id 5 apart still leaves k0 with two copies, so all four groups remain.
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(*lib.call("duplicate_ids"), json::print(json::Value(std::move(want))));
    // Once the tracks are gone the answer must be empty, so it may not be served from the groups
    // found before.
    lib.run("DELETE FROM tracks");
    EXPECT_EQ(*lib.call("duplicate_ids"), "[]");
}
