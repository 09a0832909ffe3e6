/*
 * Each helper binds its arguments to one INSERT and sends it through run, which executes it on the
 * database handle and fails the test on an error. A track or album call hands back the new row id,
 * so a test makes the album first and passes that id on as the track's album_id. Ratings, plays
 * and playlist items point to a track by its tkey text instead. A counter shared by albums and
 * playlist items keeps their generated keys apart within one fixture.
 */
#pragma once
// Rows for the library views, written straight into a real library file through its schema.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/library/sql.hpp"
#include "core/tests/library_fixture.hpp"

namespace quorvel::core::testlib {

// The title and artist fields are separate from t_title and t_artist, and nothing keeps them in
// step: setting title alone leaves t_title at "Song".
struct TrackRow {
    std::string path;
    std::string title = "Song";
    std::string artist;
    std::string album;
    std::string genre;
    std::optional<int64_t> year;
    std::optional<int64_t> track_no;
    std::optional<int64_t> album_id;
    // In milliseconds, so the default is 3 minutes 20 seconds.
    int64_t duration_ms = 200'000;
    std::string codec = "flac";
    std::optional<int64_t> bitrate;
    std::optional<int64_t> sample_rate;
    std::optional<int64_t> bits;
    bool lossless = false;
    std::string tkey;  // defaults to "k:" + path
    int64_t added_at = 1;
    std::string folder = "/music";
    std::string root = "/music";
    std::string file_name;  // defaults to the path
    int64_t size = 1000;
    std::optional<std::string> t_title = "Song";
    std::optional<std::string> t_artist = "Artist";
    std::optional<double> rg_track_gain;
};

struct ViewLib : Lib {
    // An empty optional is bound as a default-constructed SqlValue, so unset stays distinct from 0
    // or an empty text.
    SqlValue opt(const std::optional<int64_t>& v) { return v ? SqlValue(*v) : SqlValue(); }
    SqlValue opt(const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); }
    SqlValue opt(const std::optional<double>& v) { return v ? SqlValue(*v) : SqlValue(); }

    // Returns void because ASSERT_TRUE needs it; a failure leaves only this function and the
    // caller carries on.
    void run(const std::string& sql, const SqlParams& p) {
        auto r = execute_sql(db, sql, p);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }

    // Taken by value so the defaults can be filled in: path "/a.flac" with no tkey gets
    // "k:/a.flac". The values must stay in column order; mtime and scanned_at are the literal 1,
    // and artist is bound twice, the second time as album_artist.
    int64_t track(TrackRow r) {
        if (r.tkey.empty()) r.tkey = "k:" + r.path;
        if (r.file_name.empty()) r.file_name = r.path;
        run("INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, rg_track_gain, "
            "duration_ms, bitrate, sample_rate, bits, codec, lossless, title, artist, album, album_artist, genre, "
            "year, "
            "t_track, album_id, tkey, added_at, scanned_at) "
            "VALUES(?,?,?,?,?,1,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1)",
            {r.path,
             r.folder,
             r.root,
             r.file_name,
             r.size,
             opt(r.t_title),
             opt(r.t_artist),
             opt(r.rg_track_gain),
             r.duration_ms,
             opt(r.bitrate),
             opt(r.sample_rate),
             opt(r.bits),
             r.codec,
             int64_t{r.lossless},
             r.title,
             r.artist,
             r.album,
             r.artist,
             r.genre,
             opt(r.year),
             opt(r.track_no),
             opt(r.album_id),
             r.tkey,
             r.added_at});
        return db.last_insert_rowid();
    }

    int64_t album(const std::string& title, const std::string& artist, std::optional<int64_t> year = std::nullopt,
                  bool single = false, std::optional<std::string> art_file = std::nullopt, int64_t added_at = 1,
                  const std::string& art_status = "pending", const std::string& meta_state = "new") {
        // The counter in gkey lets two albums share title and artist: the first may get "g:A|B|0",
        // the next "g:A|B|1".
        run("INSERT INTO albums(gkey, akey, title, artist, year, single, added_at, art_file, art_status, meta_state) "
            "VALUES(?,?,?,?,?,?,?,?,?,?)",
            {"g:" + title + "|" + artist + "|" + std::to_string(next_++), "a", title, artist, opt(year),
             int64_t{single}, added_at, opt(art_file), art_status, meta_state});
        return db.last_insert_rowid();
    }

    void user(const std::string& tkey, std::optional<int64_t> rating, bool favorite = false, int64_t plays = 0,
              std::optional<int64_t> last_played = std::nullopt, int64_t skips = 0) {
        // Replacing does not merge: arguments left out of a second call for the same tkey go in as
        // their defaults.
        run("INSERT OR REPLACE INTO user_track(tkey, rating, favorite, play_count, skip_count, last_played) "
            "VALUES(?,?,?,?,?,?)",
            {tkey, opt(rating), int64_t{favorite}, plays, skips, opt(last_played)});
    }

    // Adds a history row only; play_count is set through user.
    void play(const std::string& tkey, int64_t at) {
        run("INSERT INTO plays(tkey, at, ms, completed) VALUES(?,?,1000,1)", {tkey, at});
    }

    void playlist(const std::string& id, const std::string& name, const std::string& kind = "static",
                  std::optional<std::string> rules = std::nullopt, bool deleted = false) {
        run("INSERT INTO playlists(id, name, kind, rules, created, updated, deleted) VALUES(?,?,?,?,0,0,?)",
            {id, name, kind, opt(rules), int64_t{deleted}});
    }
    void item(const std::string& playlist, const std::string& tkey) {
        // Both pos and item use the same number, so it is advanced once, after the insert.
        run("INSERT INTO playlist_items(playlist, pos, tkey, item) VALUES(?,?,?,?)",
            {playlist, "p" + std::to_string(next_), tkey, "i" + std::to_string(next_)});
        ++next_;
    }
    void folder(const std::string& path) { run("INSERT INTO folders(path, added_at) VALUES(?, 0)", {path}); }

    int next_ = 0;
};

}  // namespace quorvel::core::testlib
