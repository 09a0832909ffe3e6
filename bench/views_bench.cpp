// views_bench [DB] [--tracks N]
// Generates a library of N tracks (default 100,000) with a realistic spread of artists, albums,
// genres, formats, duplicates, user data, plays and playlists into DB (a temporary file when no
// DB is given; an existing DB is reused as it is), runs the library rebuild over it, then times
// every library view, search and smart preset 20 times and prints the median and the worst run.
// Each search is also done as a LIKE '%word%' scan over the same texts to show what the
// full-text index saves.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/library/best_copy.hpp"
#include "core/library/browse.hpp"
#include "core/library/db.hpp"
#include "core/library/folders.hpp"
#include "core/library/radio.hpp"
#include "core/library/search.hpp"
#include "core/library/smart.hpp"
#include "core/library/sql.hpp"
#include "core/library/stats.hpp"
#include "core/scan/rebuild.hpp"
#include "meta/text/fold.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 20;

struct Gen {
    std::mt19937_64 rng{20261215};

    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    // Zipf-like rank in [0, n): a few items are common, most are rare.
    size_t zipf(size_t n, double s = 1.05) {
        if (std::abs(s - 1.0) < 1e-3) s = 1.001;
        double u = uniform();
        double x = std::pow(static_cast<double>(n) + 1.0, 1.0 - s);
        double r = std::pow(u * (x - 1.0) + 1.0, 1.0 / (1.0 - s)) - 1.0;
        return std::min(n - 1, static_cast<size_t>(r));
    }

    std::string word() {
        static const char* syl[] = {"ka", "lo", "mi", "ren", "sø", "dal", "ber", "ić", "ñe", "ström", "ta", "vel",
                                    "or", "an", "é", "mar", "ko", "ßa", "lu", "æv", "ny", "rho", "đa", "þor",
                                    "ze", "qui", "ła", "bo", "si", "ver", "un", "ha"};
        std::string w;
        int n = range(2, 3);
        for (int i = 0; i < n; ++i) w += syl[pick(std::size(syl))];
        return w;
    }
    static std::string capital(std::string w) {
        if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
        return w;
    }
};

struct Vocabulary {
    std::vector<std::string> words;
    explicit Vocabulary(Gen& g) {
        // Title words follow a Zipf law: a few short words are everywhere, most words are rare.
        for (const char* w : {"the", "of", "in", "you", "my", "a", "me", "love", "night", "heart", "blue", "dance",
                              "fire", "dream", "home", "light", "rain", "time", "world", "baby", "city", "river", "star"})
            words.emplace_back(w);
        while (words.size() < 20000) words.push_back(g.word());
    }
    std::string phrase(Gen& g, int lo, int hi) {
        std::string out;
        int n = g.range(lo, hi);
        for (int i = 0; i < n; ++i) {
            if (i) out += ' ';
            std::string w = words[g.zipf(words.size(), 1.0)];
            out += (i == 0 || g.uniform() < 0.5) ? Gen::capital(w) : w;
        }
        return out;
    }
};

struct Format {
    const char* ext;
    const char* codec;
    int bitrate, rate, bits;
    bool lossless;
    double share;
};
constexpr Format kFormats[] = {
    {"flac", "FLAC", 950, 44100, 16, true, 0.35}, {"flac", "FLAC", 2900, 96000, 24, true, 0.05},
    {"mp3", "MP3", 320, 44100, 0, false, 0.25},   {"mp3", "MP3", 192, 44100, 0, false, 0.10},
    {"mp3", "MP3", 128, 44100, 0, false, 0.05},   {"m4a", "AAC", 256, 44100, 0, false, 0.12},
    {"opus", "Opus", 160, 48000, 0, false, 0.05}, {"mp3", "MP3", 96, 22050, 0, false, 0.03},
};

const Format& pick_format(Gen& g) {
    double u = g.uniform(), acc = 0;
    for (const auto& f : kFormats) {
        acc += f.share;
        if (u < acc) return f;
    }
    return kFormats[0];
}

void check(const Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
        std::exit(1);
    }
}

void generate(Db& db, size_t target) {
    Gen g;
    Vocabulary vocab(g);
    const char* genres[] = {"Rock", "rock", "Pop", "Electronic", "Jazz", "Hip-Hop", "Classical", "Metal", "Folk",
                            "Indie", "Soul", "Blues", "Reggae", "Country", "Ambient", "Punk", "Funk", "Latin",
                            "Electrónica", "Trip-Hop", "House", "Techno", "R&B", "World", "Soundtrack"};
    std::vector<std::string> artists;
    for (int i = 0; i < 5000; ++i) {
        std::string a = Gen::capital(g.word());
        if (g.uniform() < 0.5) a += " " + Gen::capital(g.word());
        if (g.uniform() < 0.1) a = "The " + a;
        artists.push_back(a);
    }
    const std::vector<std::string> roots = {"/home/user/Music", "/mnt/nas/music"};
    const int64_t now = now_ms();
    const int64_t three_years = int64_t{3} * 365 * 86'400'000;

    check(db.exec("INSERT OR IGNORE INTO folders(path, added_at) VALUES('/home/user/Music', 0), ('/mnt/nas/music', 0)"),
          "folders");
    auto tx = Transaction::begin(db);
    if (!tx) check(std::unexpected(tx.error()), "begin");
    auto ins = db.prepare(
        "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_album_artist, "
        "t_genre, t_year, t_track, t_disc, rg_track_gain, rg_track_peak, duration_ms, bitrate, sample_rate, channels, "
        "bits, codec, lossless, title, tkey, added_at, scanned_at) "
        "VALUES(?,?,?,?,?,1,?,?,?,?,?,?,?,?,?,?,?,?,?,2,?,?,?,'','',?,?)");
    if (!ins) check(std::unexpected(ins.error()), "prepare");
    size_t n = 0, album_no = 0;
    std::unordered_set<std::string> used_folders;
    auto add = [&](const std::string& root, const std::string& folder, const std::string& file, const std::string& title,
                   const std::string& artist, const std::optional<std::string>& album, const std::string& genre,
                   std::optional<int> year, std::optional<int> track_no, int64_t dur, const Format& f,
                   int64_t added) {
        ins->reset();
        std::optional<double> gain, peak;
        if (g.uniform() < 0.7) gain = -12.0 + 10.0 * g.uniform(), peak = 0.5 + 0.5 * g.uniform();
        std::optional<int64_t> bits = f.bits ? std::optional<int64_t>(f.bits) : std::nullopt;
        ins->bind_all(folder + "/" + file, folder, root, file, dur * f.bitrate / 8, title, artist, album,
                      std::optional<std::string>(), genre, year, track_no, std::optional<int>(), gain, peak, dur,
                      static_cast<int64_t>(f.bitrate), static_cast<int64_t>(f.rate), bits, std::string(f.codec),
                      f.lossless, added, now);
        check(ins->run(), "insert");
        ++n;
    };
    // Albums until nearly every track is placed, then loose singles.
    while (n < target * 97 / 100) {
        const std::string& artist = artists[g.zipf(artists.size(), 0.75)];
        const std::string album = vocab.phrase(g, 1, 3);
        const std::string genre = genres[g.zipf(std::size(genres), 0.9)];
        std::optional<int> year;
        if (g.uniform() > 0.05) year = g.range(1960, 2024);
        const std::string& root = roots[g.uniform() < 0.8 ? 0 : 1];
        std::string folder = fmt::format("{}/{}/{} - {}", root, artist, year.value_or(0), album);
        if (!used_folders.insert(folder).second) folder += fmt::format(" ({})", album_no);
        const Format& f = pick_format(g);
        const int64_t added = now - static_cast<int64_t>(g.uniform() * static_cast<double>(three_years));
        const int tracks = g.range(6, 16);
        for (int i = 1; i <= tracks && n < target; ++i) {
            const std::string title = vocab.phrase(g, 1, 4);
            const int64_t dur = g.range(120'000, 420'000);
            add(root, folder, fmt::format("{:02} - {}.{}", i, title, f.ext), title, artist, album, genre, year, i, dur,
                f, added + i);
            // A few songs also exist as a second copy in another format.
            if (g.uniform() < 0.015 && n < target) {
                const Format& f2 = pick_format(g);
                add(roots[1], fmt::format("{}/dups/{}", roots[1], album_no), fmt::format("{} - {}.{}", i, title, f2.ext),
                    title, artist, album, genre, year, i, dur + g.range(-2000, 2000), f2, added + i);
            }
        }
        ++album_no;
    }
    while (n < target) {
        const std::string title = vocab.phrase(g, 1, 4);
        const std::string& artist = artists[g.zipf(artists.size(), 0.75)];
        add(roots[0], roots[0] + "/Downloads", fmt::format("{} - {} ({}).mp3", artist, title, n), title, artist, std::nullopt,
            genres[g.pick(std::size(genres))], std::nullopt, std::nullopt, g.range(150'000, 300'000), kFormats[2],
            now - static_cast<int64_t>(g.uniform() * 60.0 * 86'400'000));
    }
    check(tx->commit(), "commit");
    auto t0 = Clock::now();
    check(rebuild_library(db), "rebuild");
    std::printf("generated %zu tracks in %zu albums; rebuild %.1f s\n", n, album_no,
                std::chrono::duration<double>(Clock::now() - t0).count());

    // User data, plays in listening sessions, playlists and covers.
    auto tx2 = Transaction::begin(db);
    std::vector<std::pair<std::string, std::string>> keys;  // tkey, album id as text
    {
        auto st = db.prepare("SELECT tkey, COALESCE(album_id,0) FROM tracks ORDER BY album_id, t_track");
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            keys.emplace_back(st->text(0), st->text(1));
        }
    }
    auto user = db.prepare(
        "INSERT OR REPLACE INTO user_track(tkey, rating, favorite, play_count, skip_count, last_played) "
        "VALUES(?,?,?,?,?,?)");
    for (const auto& [k, a] : keys) {
        if (g.uniform() > 0.3) continue;
        std::optional<int64_t> rating;
        if (g.uniform() < 0.2) rating = g.range(1, 5);
        int64_t plays = static_cast<int64_t>(g.zipf(60, 1.2));
        std::optional<int64_t> last;
        if (plays) last = now - static_cast<int64_t>(g.uniform() * static_cast<double>(three_years));
        user->reset();
        user->bind_all(k, rating, g.uniform() < 0.05, plays, static_cast<int64_t>(g.zipf(10, 1.5)), last);
        check(user->run(), "user");
    }
    auto play = db.prepare("INSERT INTO plays(tkey, at, ms, completed, device) VALUES(?,?,?,1,'bench')");
    for (int session = 0; session < 6000; ++session) {
        size_t i = g.pick(keys.size());
        int64_t at = now - static_cast<int64_t>(g.uniform() * static_cast<double>(three_years));
        for (int j = 0; j < 10 && i + j < keys.size(); ++j) {
            play->reset();
            play->bind_all(keys[i + j].first, at, int64_t{200'000});
            check(play->run(), "play");
            at += 240'000;
        }
    }
    auto pl = db.prepare("INSERT INTO playlists(id, name, kind, rules, created, updated) VALUES(?,?,?,?,0,0)");
    auto item = db.prepare("INSERT INTO playlist_items(playlist, pos, tkey, item) VALUES(?,?,?,?)");
    for (int p = 0; p < 30; ++p) {
        std::string id = fmt::format("pl-{:04}", p);
        pl->reset();
        pl->bind_all(id, vocab.phrase(g, 1, 3), "static", std::optional<std::string>());
        check(pl->run(), "playlist");
        for (int i = 0; i < 40; ++i) {
            item->reset();
            item->bind_all(id, fmt::format("{:03}", i), keys[g.pick(keys.size())].first, fmt::format("it{}-{}", p, i));
            check(item->run(), "item");
        }
    }
    pl->reset();
    pl->bind_all("smart-1", "Loved rock", "smart",
                 std::optional<std::string>(R"({"rules":[{"field":"genre","op":"=","value":"rock"},)"
                                            R"({"field":"rating","op":">=","value":4}]})"));
    check(pl->run(), "smart playlist");
    check(db.exec("UPDATE albums SET art_file='/art/' || id || '.jpg', art_status='auto', meta_state='done' "
                  "WHERE id % 10 < 7"),
          "covers");
    check(tx2->commit(), "commit");
}

struct Timing {
    double median, worst;
    size_t rows;
};

template <class F>
Timing time_it(F&& f) {
    std::vector<double> ms;
    size_t rows = 0;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        rows = f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {(ms[kRuns / 2 - 1] + ms[kRuns / 2]) / 2.0, ms.back(), rows};
}

void report(const std::string& name, const Timing& t) {
    std::printf("%-44s %9.2f %9.2f %8zu%s\n", name.c_str(), t.median, t.worst, t.rows, t.median >= 50.0 ? "  (slow)" : "");
    std::fflush(stdout);
}

template <class F>
void bench(const std::string& name, F&& f) {
    report(name, time_it(std::forward<F>(f)));
}

std::string first_text(Db& db, const std::string& sql) {
    auto st = db.prepare_uncached(sql);
    if (!st) return {};
    auto r = st->step();
    if (!r || !*r || st->is_null(0)) return {};
    return st->text(0);
}
int64_t first_int(Db& db, const std::string& sql) {
    auto st = db.prepare_uncached(sql);
    if (!st) return 0;
    auto r = st->step();
    if (!r || !*r) return 0;
    return st->int64(0);
}

}  // namespace

int main(int argc, char** argv) {
    log::init();
    std::optional<fs::path> db_path;
    size_t target = 100'000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tracks") == 0 && i + 1 < argc) target = std::strtoull(argv[++i], nullptr, 10);
        else db_path = argv[i];
    }
    fs::path tmp;
    if (!db_path) {
        char pattern[] = "/tmp/views-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        tmp = pattern;
        db_path = tmp / "library.db";
    }
    const bool fresh = !fs::exists(*db_path);
    auto opened = open_library(*db_path);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
        return 1;
    }
    Db& db = *opened;
    if (fresh) generate(db, target);
    check(db.exec("ANALYZE"), "analyze");
    std::printf("library: %lld tracks, %lld albums, %lld artists\n\n", static_cast<long long>(first_int(db, "SELECT COUNT(*) FROM tracks")),
                static_cast<long long>(first_int(db, "SELECT COUNT(*) FROM albums")),
                static_cast<long long>(first_int(db, "SELECT COUNT(DISTINCT lower(artist)) FROM tracks")));
    std::printf("%-44s %9s %9s %8s\n", "operation (20 runs)", "median ms", "worst ms", "rows");

    for (const char* sort : {"title", "added", "plays", "artist"})
        bench(fmt::format("list_tracks {} (200)", sort), [&] { return list_tracks(db, sort, 0, 200).size(); });
    bench("list_tracks title (200, offset 50,000)", [&] { return list_tracks(db, "title", 50'000, 200).size(); });
    std::vector<int64_t> some_ids;
    for (int64_t i = 1; i <= 60; ++i) some_ids.push_back(i * 1601 % 100'000 + 1);
    bench("tracks_by_id_list (60 ids)", [&] { return tracks_by_id_list(db, some_ids).size(); });
    const int64_t album_id = first_int(db, "SELECT id FROM albums WHERE single=0 LIMIT 1 OFFSET 500");
    bench("get_album", [&] { return static_cast<size_t>(get_album(db, album_id).has_value()); });
    const std::string top_artist =
        first_text(db, "SELECT artist FROM albums GROUP BY lower(artist) ORDER BY COUNT(*) DESC LIMIT 1");
    bench("albums_by_artist (most albums)", [&] { return albums_by_artist(db, top_artist).size(); });
    for (const char* sort : {"title", "year", "added", "artist"})
        bench(fmt::format("list_albums {} (200)", sort), [&] { return list_albums(db, sort, false, 0, 200).size(); });
    bench("list_albums title with singles (200)", [&] { return list_albums(db, "title", true, 0, 200).size(); });
    bench("list_artists", [&] { return list_artists(db).size(); });
    bench("list_genres", [&] { return list_genres(db).size(); });
    bench("list_playlists", [&] { return list_playlists(db).size(); });
    bench("folder_tree top level", [&] { return folder_tree(db, "").dirs.size(); });
    bench("folder_tree /home/user/Music", [&] { return folder_tree(db, "/home/user/Music").dirs.size(); });
    const std::string artist_folder = "/home/user/Music/" + top_artist;
    bench("folder_tree one artist folder", [&] { return folder_tree(db, artist_folder).dirs.size(); });
    const std::string album_folder = first_text(db, "SELECT folder FROM tracks WHERE t_album IS NOT NULL LIMIT 1 OFFSET 777");
    bench("folder_tree one album folder", [&] { return folder_tree(db, album_folder).tracks.size(); });
    bench("library_overview", [&] { return library_overview(db).folders.size(); });
    bench("quality_stats", [&] { return quality_stats(db).low_bitrate.size(); });
    bench("find_duplicates", [&] { return find_duplicates(db).size(); });
    const int64_t seed = first_int(db, "SELECT id FROM tracks WHERE lower(artist)=lower((SELECT artist FROM albums "
                                       "GROUP BY lower(artist) ORDER BY COUNT(*) DESC LIMIT 1)) LIMIT 1");
    bench("radio_tracks (60, busiest artist)", [&] { return radio_tracks(db, seed, 60).size(); });
    const int64_t seed2 = first_int(db, "SELECT id FROM tracks LIMIT 1 OFFSET 54321");
    bench("radio_tracks (60, another seed)", [&] { return radio_tracks(db, seed2, 60).size(); });

    std::printf("\n");
    for (const char* p : {"never", "recent", "forgotten", "top_rated", "favorites", "most_played"}) {
        SmartRules r;
        r.preset = p;
        bench(fmt::format("smart preset {}", p), [&] { return smart_tracks(db, r).size(); });
    }
    {
        auto rules = parse_smart_rules(first_text(db, "SELECT rules FROM playlists WHERE id='smart-1'"));
        if (rules) bench("smart rules genre = rock AND rating >= 4", [&] { return smart_tracks(db, *rules).size(); });
        SmartRules contains;
        contains.rules = {SmartRule{"title", "contains", json::Value("love")}};
        bench("smart rules title contains love", [&] { return smart_tracks(db, contains).size(); });
    }

    std::printf("\n");
    // Words of the generated texts: a common one, a rarer one, a folded special letter, two words.
    const std::string rare = first_text(db, "SELECT lower(t_album) FROM tracks WHERE t_album NOT LIKE '% %' "
                                            "AND t_album IS NOT NULL LIMIT 1 OFFSET 4000");
    // A title word with ø, typed without it: found only because the index holds folded text.
    const std::string special = meta::fold_text(first_text(
        db, "SELECT t_album FROM tracks WHERE t_album NOT LIKE '% %' AND t_album LIKE '%ø%' LIMIT 1 OFFSET 100"));
    const std::vector<std::pair<std::string, std::string>> queries = {
        {"the (most common word)", "the"}, {"love", "love"}, {"rare word", rare}, {"folded ø", special}, {"two words", "love night"},
        {"no match", "zzzzqx"}};
    auto like = db.prepare(
        "SELECT id FROM tracks WHERE (title || ' ' || artist || ' ' || album || ' ' || genre) LIKE ? LIMIT 60");
    for (const auto& [label, q] : queries) {
        bench(fmt::format("search_all \"{}\" ({})", q, label), [&] {
            auto r = search_all(db, q);
            return r.tracks.size() + r.albums.size() + r.artists.size();
        });
        const std::string expr = search_match_expression(q).value_or("");
        bench(fmt::format("  index: track ids \"{}\"", q), [&] { return search_library(db, expr, "t", 60).size(); });
        const std::string first_word = q.substr(0, q.find(' '));
        bench(fmt::format("  LIKE '%{}%' scan, 60 ids", first_word), [&] {
            like->reset();
            like->bind(1, "%" + first_word + "%");
            size_t rows = 0;
            for (;;) {
                auto r = like->step();
                if (!r || !*r) break;
                ++rows;
            }
            return rows;
        });
    }
    if (!tmp.empty()) {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    return 0;
}
