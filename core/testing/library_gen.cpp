/*
 * Fills a database with an invented music library of a requested size and reports how many tracks
 * and albums it made and how long the rebuild took. Track rows go in first with raw tags, then
 * rebuild_library runs over them, and only then are ratings, plays and playlists added, because
 * those need the tkeys read back from the rebuilt tracks. One random generator with a fixed seed
 * is passed through the steps, so an extra draw anywhere shifts what follows it. Times are counted
 * back from the current clock and so differ between runs.
 */
#include "core/testing/library_gen.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "base/time.hpp"
#include "core/scan/rebuild.hpp"

namespace quorvel::core::testing {

namespace {

// The single source of chance for the generator. The seed is a constant, so changing it, or the
// order of the draws, gives another library.
struct Gen {
    std::mt19937_64 rng{20261215};

    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
    // Needs n of at least 1: with 0 the unsigned n - 1 wraps to the largest size_t and the result
    // is no valid index.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    // Zipf-like rank in [0, n): a few items are common, most are rare.
    size_t zipf(size_t n, double s = 1.05) {
        // The formula below divides by 1 - s, so an exponent at or very near 1 is moved to 1.001.
        if (std::abs(s - 1.0) < 1e-3) s = 1.001;
        double u = uniform();
        double x = std::pow(static_cast<double>(n) + 1.0, 1.0 - s);
        // Inverts the cumulative distribution of a density falling as (r + 1)^-s, so u = 0 gives 0
        // and u near 1 gives nearly n. With n = 20000, s = 1.001 and u = 0.5, x is about 0.9901
        // and r about 138.7, hence rank 138: half of the draws land in the first 139 or so ranks.
        double r = std::pow(u * (x - 1.0) + 1.0, 1.0 / (1.0 - s)) - 1.0;
        // The cast rounds down; the min keeps a result that rounding has pushed up to n inside the
        // range.
        return std::min(n - 1, static_cast<size_t>(r));
    }

    std::string word() {
        // Many syllables hold letters outside ASCII, so names, titles and paths contain multi-byte
        // UTF-8.
        static const char* syl[] = {"ka",  "lo",  "mi", "ren", "sø",  "dal", "ber", "ić",  "ñe", "ström", "ta",
                                    "vel", "or",  "an", "é",   "mar", "ko",  "ßa",  "lu",  "æv", "ny",    "rho",
                                    "đa",  "þor", "ze", "qui", "ła",  "bo",  "si",  "ver", "un", "ha"};
        std::string w;
        int n = range(2, 3);
        for (int i = 0; i < n; ++i) w += syl[pick(std::size(syl))];
        return w;
    }
    // Works on the first byte only: "sø" becomes "Sø", while a word that begins with a multi-byte
    // letter such as "ñe" stays as it is.
    static std::string capital(std::string w) {
        if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
        return w;
    }
};

// The position of a word is its rank for zipf(), so the order of the list decides how common a
// word is. The 23 English words at the front take about 32% of the draws in phrase(); the invented
// words behind them share the rest and may repeat.
struct Vocabulary {
    std::vector<std::string> words;
    explicit Vocabulary(Gen& g) {
        // Title words follow a Zipf law: a few short words are everywhere, most words are rare.
        for (const char* w :
             {"the",  "of",    "in",   "you",   "my",   "a",    "me",    "love", "night", "heart", "blue", "dance",
              "fire", "dream", "home", "light", "rain", "time", "world", "baby", "city",  "river", "star"})
            words.emplace_back(w);
        while (words.size() < 20000) words.push_back(g.word());
    }
    std::string phrase(Gen& g, int lo, int hi) {
        std::string out;
        int n = g.range(lo, hi);
        for (int i = 0; i < n; ++i) {
            if (i) out += ' ';
            std::string w = words[g.zipf(words.size(), 1.0)];
            // The first word is capitalised without a draw, since the || stops there; later words
            // are capitalised half of the time.
            out += (i == 0 || g.uniform() < 0.5) ? Gen::capital(w) : w;
        }
        return out;
    }
};

// One kind of file: bitrate in kbit/s, rate in Hz, and bits 0 where no bit depth is to be stored.
// `share` is its part of the albums and second copies.
struct Format {
    const char* ext;
    const char* codec;
    int bitrate, rate, bits;
    bool lossless;
    double share;
};
// The shares add up to 1. Order matters, as the loose singles take entry 2 by index and name their
// files .mp3.
constexpr Format kFormats[] = {
    {"flac", "FLAC", 950, 44100, 16, true, 0.35}, {"flac", "FLAC", 2900, 96000, 24, true, 0.05},
    {"mp3", "MP3", 320, 44100, 0, false, 0.25},   {"mp3", "MP3", 192, 44100, 0, false, 0.10},
    {"mp3", "MP3", 128, 44100, 0, false, 0.05},   {"m4a", "AAC", 256, 44100, 0, false, 0.12},
    {"opus", "Opus", 160, 48000, 0, false, 0.05}, {"mp3", "MP3", 96, 22050, 0, false, 0.03},
};

const Format& pick_format(Gen& g) {
    double u = g.uniform(), acc = 0;
    for (const auto& f : kFormats) {
        // Walks the running sum of shares: u = 0.5 passes 0.35 and 0.40 and stops at 0.65, the 320
        // kbit/s MP3.
        acc += f.share;
        if (u < acc) return f;
    }
    // Reached only if rounding leaves the sum just below 1 and u falls in that gap.
    return kFormats[0];
}

// The prepared statement, or the error that stopped it.
#define QV_TRY(var, expr) \
    auto var = (expr);    \
    if (!var) return std::unexpected(var.error())
// The do/while makes this one statement, with s_ confined to it. The return leaves the innermost
// function: inside the lambda `add` it ends only that call, and the QV_CHECK around the call
// passes the error on.
#define QV_CHECK(expr)                                                 \
    do {                                                               \
        if (auto s_ = (expr); !s_) return std::unexpected(s_.error()); \
    } while (0)

// Needs at least one root, which generate_library checks. With a single root, main_root and
// other_root are the same folder.
Status write_tracks(Db& db, Gen& g, Vocabulary& vocab, const LibraryShape& shape, GeneratedLibrary& out) {
    // Spellings such as "Rock" and "rock" are separate raw tags, so genre grouping meets variants.
    const char* genres[] = {"Rock",    "rock", "Pop",   "Electronic", "Jazz",        "Hip-Hop",  "Classical",
                            "Metal",   "Folk", "Indie", "Soul",       "Blues",       "Reggae",   "Country",
                            "Ambient", "Punk", "Funk",  "Latin",      "Electrónica", "Trip-Hop", "House",
                            "Techno",  "R&B",  "World", "Soundtrack"};
    std::vector<std::string> artists;
    for (int i = 0; i < 5000; ++i) {
        std::string a = Gen::capital(g.word());
        if (g.uniform() < 0.5) a += " " + Gen::capital(g.word());
        if (g.uniform() < 0.1) a = "The " + a;
        artists.push_back(a);
    }
    const std::string& main_root = shape.roots.front();
    const std::string& other_root = shape.roots.back();
    const int64_t now = now_ms();
    // The int64_t factor keeps the product, 94,608,000,000 ms, from overflowing a 32-bit int.
    const int64_t three_years = int64_t{3} * 365 * 86'400'000;

    {
        // The roots are inserted before the transaction below begins; OR IGNORE lets a root that
        // is already listed pass.
        QV_TRY(folder, db.prepare("INSERT OR IGNORE INTO folders(path, added_at) VALUES(?, 0)"));
        for (const auto& r : shape.roots) {
            folder->reset();
            folder->bind_all(r);
            QV_CHECK(folder->run());
        }
    }
    QV_TRY(tx, Transaction::begin(db));
    QV_TRY(ins,
           db.prepare("INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, "
                      "t_album_artist, t_genre, t_year, t_track, t_disc, rg_track_gain, rg_track_peak, duration_ms, "
                      "bitrate, sample_rate, channels, bits, codec, lossless, title, tkey, added_at, scanned_at) "
                      "VALUES(?,?,?,?,?,1,?,?,?,?,?,?,?,?,?,?,?,?,?,2,?,?,?,'','',?,?)"));
    // A reference into the result, so the loops below and the caller read the same count.
    size_t& n = out.tracks;
    const size_t target = shape.tracks;
    std::unordered_set<std::string> used_folders;
    // Inserts one track through the shared statement, which must be reset before it is bound
    // again. The count rises only after a successful insert, and the loops rely on it to stop at
    // the target.
    auto add = [&](const std::string& root, const std::string& folder, const std::string& file,
                   const std::string& title, const std::string& artist, const std::optional<std::string>& album,
                   const std::string& genre, std::optional<int> year, std::optional<int> track_no, int64_t dur,
                   const Format& f, int64_t added) -> Status {
        ins->reset();
        std::optional<double> gain, peak;
        // The comma operator puts both assignments under the if, so gain (-12 to -2) and peak (0.5
        // to 1) are present or absent together.
        if (g.uniform() < 0.7) gain = -12.0 + 10.0 * g.uniform(), peak = 0.5 + 0.5 * g.uniform();
        std::optional<int64_t> bits;
        if (f.bits) bits = f.bits;
        // Milliseconds times kbit/s gives bits, so 200,000 ms at 320 is 8,000,000 bytes.
        ins->bind_all(folder + "/" + file, folder, root, file, dur * f.bitrate / 8, title, artist, album,
                      std::optional<std::string>(), genre, year, track_no, std::optional<int>(), gain, peak, dur,
                      static_cast<int64_t>(f.bitrate), static_cast<int64_t>(f.rate), bits, std::string(f.codec),
                      f.lossless, added, now);
        QV_CHECK(ins->run());
        ++n;
        return {};
    };
    // Albums until nearly every track is placed, then loose singles.
    size_t& album_no = out.albums;
    // For a target of 1000 this stops starting albums once 970 tracks exist; the inner checks on n
    // keep the last album from passing the target.
    while (n < target * 97 / 100) {
        // The exponent 0.75 is flatter than the default: half of the draws still fall on about the
        // first 489 of the 5000 artists.
        const std::string& artist = artists[g.zipf(artists.size(), 0.75)];
        const std::string album = vocab.phrase(g, 1, 3);
        const std::string genre = genres[g.zipf(std::size(genres), 0.9)];
        std::optional<int> year;
        if (g.uniform() > 0.05) year = g.range(1960, 2024);
        const std::string& root = g.uniform() < 0.8 ? main_root : other_root;
        std::string folder = fmt::format("{}/{}/{} - {}", root, artist, year.value_or(0), album);
        // A frequent artist can draw the same year and short album name again. The album number
        // keeps the folders, and with them the track paths, apart.
        if (!used_folders.insert(folder).second) folder += fmt::format(" ({})", album_no);
        const Format& f = pick_format(g);
        const int64_t added = now - static_cast<int64_t>(g.uniform() * static_cast<double>(three_years));
        const int tracks = g.range(6, 16);
        for (int i = 1; i <= tracks && n < target; ++i) {
            const std::string title = vocab.phrase(g, 1, 4);
            const int64_t dur = g.range(120'000, 420'000);
            QV_CHECK(add(root, folder, fmt::format("{:02} - {}.{}", i, title, f.ext), title, artist, album, genre, year,
                         i, dur, f, added + i));
            // A few songs also exist as a second copy in another format.
            if (g.uniform() < 0.015 && n < target) {
                // The copy keeps the tags but gets its own format, a length within 2 s of the
                // first and a folder named by album number. n is tested again above because the
                // first insert may have reached the target.
                const Format& f2 = pick_format(g);
                QV_CHECK(add(other_root, fmt::format("{}/dups/{}", other_root, album_no),
                             fmt::format("{} - {}.{}", i, title, f2.ext), title, artist, album, genre, year, i,
                             dur + g.range(-2000, 2000), f2, added + i));
            }
        }
        ++album_no;
    }
    // Singles share one folder, so the running count n in the file name keeps their paths
    // distinct. They carry no album, year or track number and were added within the last 60 days.
    while (n < target) {
        const std::string title = vocab.phrase(g, 1, 4);
        const std::string& artist = artists[g.zipf(artists.size(), 0.75)];
        QV_CHECK(add(main_root, main_root + "/Downloads", fmt::format("{} - {} ({}).mp3", artist, title, n), title,
                     artist, std::nullopt, genres[g.pick(std::size(genres))], std::nullopt, std::nullopt,
                     g.range(150'000, 300'000), kFormats[2],
                     now - static_cast<int64_t>(g.uniform() * 60.0 * 86'400'000)));
    }
    return tx->commit();
}

// User data, plays in listening sessions, playlists and covers, over the rebuilt library.
Status write_user_data(Db& db, Gen& g, Vocabulary& vocab) {
    const int64_t now = now_ms();
    const int64_t three_years = int64_t{3} * 365 * 86'400'000;
    QV_TRY(tx, Transaction::begin(db));
    std::vector<std::string> keys;  // tkeys in album order
    {
        // Album order makes neighbours in `keys` mostly songs of one album, which the listening
        // sessions below depend on.
        QV_TRY(st, db.prepare("SELECT tkey FROM tracks ORDER BY album_id, t_track"));
        for (;;) {
            auto r = st->step();
            // An error and the end of the rows are separate outcomes: first the failed result,
            // then a false value for no more rows.
            if (!r) return std::unexpected(r.error());
            if (!*r) break;
            keys.push_back(st->text(0));
        }
    }
    // Without keys, pick(0) below would yield an invalid index.
    if (keys.empty()) return tx->commit();
    QV_TRY(user, db.prepare("INSERT OR REPLACE INTO user_track(tkey, rating, favorite, play_count, skip_count, "
                            "last_played) VALUES(?,?,?,?,?,?)"));
    for (const auto& k : keys) {
        if (g.uniform() > 0.3) continue;
        std::optional<int64_t> rating;
        if (g.uniform() < 0.2) rating = g.range(1, 5);
        // Rank 0 means never played, about 23% of these rows, and then last_played stays empty.
        int64_t plays = static_cast<int64_t>(g.zipf(60, 1.2));
        std::optional<int64_t> last;
        if (plays) last = now - static_cast<int64_t>(g.uniform() * static_cast<double>(three_years));
        user->reset();
        user->bind_all(k, rating, g.uniform() < 0.05, plays, static_cast<int64_t>(g.zipf(10, 1.5)), last);
        QV_CHECK(user->run());
    }
    QV_TRY(play, db.prepare("INSERT INTO plays(tkey, at, ms, completed, device) VALUES(?,?,?,1,'bench')"));
    for (int session = 0; session < 6000; ++session) {
        size_t i = g.pick(keys.size());
        int64_t at = now - static_cast<int64_t>(g.uniform() * static_cast<double>(three_years));
        // A session plays up to ten neighbouring keys, fewer near the end of the list. Starts are
        // 240 s apart with 200 s heard. These rows are drawn independently of play_count above, so
        // the two do not add up.
        for (int j = 0; j < 10 && i + j < keys.size(); ++j) {
            play->reset();
            play->bind_all(keys[i + j], at, int64_t{200'000});
            QV_CHECK(play->run());
            at += 240'000;
        }
    }
    QV_TRY(pl, db.prepare("INSERT INTO playlists(id, name, kind, rules, created, updated) VALUES(?,?,?,?,0,0)"));
    QV_TRY(item, db.prepare("INSERT INTO playlist_items(playlist, pos, tkey, item) VALUES(?,?,?,?)"));
    for (int p = 0; p < 30; ++p) {
        std::string id = fmt::format("pl-{:04}", p);
        pl->reset();
        pl->bind_all(id, vocab.phrase(g, 1, 3), "static", std::optional<std::string>());
        QV_CHECK(pl->run());
        for (int i = 0; i < 40; ++i) {
            item->reset();
            // The position is text, so it is padded with zeros: "002" sorts before "010", where
            // "2" would sort after "10".
            item->bind_all(id, fmt::format("{:03}", i), keys[g.pick(keys.size())], fmt::format("it{}-{}", p, i));
            QV_CHECK(item->run());
        }
    }
    pl->reset();
    // A smart playlist stores its rules as JSON and gets no rows in playlist_items.
    pl->bind_all("smart-1", "Loved rock", "smart",
                 std::optional<std::string>(R"({"rules":[{"field":"genre","op":"=","value":"rock"},)"
                                            R"({"field":"rating","op":">=","value":4}]})"));
    QV_CHECK(pl->run());
    // Gives the albums whose id ends in 0 to 6 a cover path. Only the text is stored; no image is
    // written here.
    QV_CHECK(
        db.exec("UPDATE albums SET art_file='/art/' || id || '.jpg', art_status='auto', meta_state='done' "
                "WHERE id % 10 < 7"));
    return tx->commit();
}

#undef QV_CHECK
#undef QV_TRY

}  // namespace

// The two write steps commit separately, so a failure in the rebuild or the user data leaves the
// tracks in the database. rebuild_s covers rebuild_library alone, not the inserts.
Result<GeneratedLibrary> generate_library(Db& db, const LibraryShape& shape) {
    if (shape.roots.empty()) return fail("generate_library: no library folder");
    GeneratedLibrary out;
    Gen g;
    Vocabulary vocab(g);
    if (auto s = write_tracks(db, g, vocab, shape, out); !s) return std::unexpected(s.error());
    const auto t0 = std::chrono::steady_clock::now();
    if (auto s = rebuild_library(db); !s) return std::unexpected(s.error());
    out.rebuild_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (auto s = write_user_data(db, g, vocab); !s) return std::unexpected(s.error());
    return out;
}

}  // namespace quorvel::core::testing
