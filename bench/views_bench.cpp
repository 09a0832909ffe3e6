// views_bench [DB] [--real-files FOLDER] [--tracks N] [--rebuild-only] [--no-rebuild] [--only TEXT] [--samples]
// Generates a library of N tracks (default 100,000) with a realistic spread of artists, albums,
// genres, formats, duplicates, user data, plays and playlists into DB (a temporary file when no
// DB is given; an existing DB is reused as it is), runs the library rebuild over it, then times
// every library view, search and smart preset cold and warm and prints both beside the goal
// (under 50 ms each). With --real-files FOLDER the library is instead the real program's first
// scan of the music files in FOLDER (bench/real_files_library.hpp: made once and kept, each run
// on a copy of its own), what a user has. Cold is a call right after the library changed through
// another connection, as a play count or a scan changes it: nothing the connection kept
// (answers, pages) is of use then; the median of 5 such calls is printed. Warm is the median and
// the worst of 20 calls in a row, which may reuse what the first one kept. Each search is also
// done as a LIKE '%word%' scan over the same texts to show what the full-text index saves. The
// goals are read from commands_bench, which times the same views as commands, with their JSON
// answers.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text/fold.hpp"
#include "bench/real_files_library.hpp"
#include "bench/whole_process.hpp"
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
#include "core/scan/scan.hpp"
#include "core/testing/library_gen.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 20;
constexpr int kColdRuns = 5;

void check(const Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
        std::exit(1);
    }
}

// A change of the library made through a connection of its own, as the status thread's play
// count or a scan makes one: the next statement of the bench's connection finds the file's
// data version moved, so the answers it kept go and its page cache is dropped. The write
// changes nothing (the schema version set to itself).
class Toucher {
public:
    explicit Toucher(const fs::path& file) {
        auto opened = open_library(file);
        if (!opened) {
            std::fprintf(stderr, "second connection: %s\n", opened.error().message.c_str());
            std::exit(1);
        }
        db_ = std::move(*opened);
    }
    void touch() { check(db_.exec("PRAGMA user_version=" + std::to_string(kSchemaVersion)), "touch"); }

private:
    Db db_;
};
Toucher* g_toucher = nullptr;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

const char* g_only = nullptr;  // --only TEXT: the operations whose name holds TEXT
bool g_samples = false;        // --samples: every cold time as well

struct Timing {
    double cold, median, worst;
    size_t rows;
};

template <class F>
Timing time_it(F&& f) {
    std::vector<double> cold, warm;
    size_t rows = 0;
    for (int i = 0; i < kColdRuns; ++i) {
        g_toucher->touch();
        const auto t0 = Clock::now();
        rows = f();
        cold.push_back(ms_since(t0));
        if (g_samples) std::printf("  cold %.2f ms\n", cold.back());
    }
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Clock::now();
        rows = f();
        warm.push_back(ms_since(t0));
    }
    return {bench::median(cold), bench::median(warm), *std::max_element(warm.begin(), warm.end()), rows};
}

constexpr double kGoalMs = 50.0;

// The goal holds for the cold and the warm median alike.
// Lines that only compare ways of searching (indented) carry no goal.
void report(const std::string& name, const Timing& t) {
    const char* goal = name.starts_with(" ")                    ? "(comparison)"
                       : t.cold < kGoalMs && t.median < kGoalMs ? "< 50 ms: met"
                                                                : "< 50 ms: NOT MET";
    std::printf("%-44s %9.2f %9.2f %9.2f %8zu  %s\n", name.c_str(), t.cold, t.median, t.worst, t.rows, goal);
    std::fflush(stdout);
}

template <class F>
void measure(const std::string& name, F&& f) {
    if (g_only && name.find(g_only) == std::string::npos) return;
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

// What the folder watcher hands the scan: one folder of the library with a few changed files,
// in a copy of the library (the library itself is left as it is). An album of 12 real FLAC
// files (made by ffmpeg) is added, then one file is changed, then one removed.
void subset_scans(Db& source) {
    char pattern[] = "/tmp/views-bench-watch-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    const fs::path dir = pattern;
    const fs::path album = dir / "music" / "Watched Album";
    fs::create_directories(album);
    std::printf("\nsubset scans of one folder (what the watcher hands over), in a copy of the library:\n");
    check(source.exec("VACUUM INTO '" + (dir / "copy.db").string() + "'"), "copy");
    auto opened = open_library(dir / "copy.db");
    if (!opened) return;
    Db& db = *opened;
    check(rebuild_library(db), "rebuild");  // as the program's start-up scan leaves it
    auto ffmpeg = [&](const fs::path& out, int no, const std::string& title) {
        const std::string cmd = fmt::format(
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency={}:duration=2 -metadata "
            "title='{}' -metadata artist='Watcher' -metadata album='Watched Album' -metadata track={} -c:a flac '{}'",
            300 + no * 10, title, no, out.string());
        return std::system(cmd.c_str()) == 0;
    };
    for (int i = 1; i <= 12; ++i)
        if (!ffmpeg(album / fmt::format("{:02} Song.flac", i), i, fmt::format("Song {}", i))) return;
    check(db.exec("INSERT INTO folders(path, added_at) VALUES('" + (dir / "music").string() + "', 0)"), "folder");
    const std::vector<fs::path> paths = {album};
    auto timed_scan = [&](const char* label) {
        const auto t0 = Clock::now();
        auto r = scan_folders(db, paths, {});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r) {
            std::fprintf(stderr, "scan: %s\n", r.error().message.c_str());
            return;
        }
        std::printf("%-44s %9.1f ms  (%llu added, %llu updated, %llu removed)\n", label, ms,
                    static_cast<unsigned long long>(r->added), static_cast<unsigned long long>(r->updated),
                    static_cast<unsigned long long>(r->removed));
    };
    timed_scan("  12 new files");
    for (int k = 0; k < 3; ++k) {
        if (!ffmpeg(album / "03 Song.flac", 3, fmt::format("Song 3, take {}", k))) return;
        timed_scan("  one file changed");
    }
    fs::remove(album / "12 Song.flac");
    timed_scan("  one file removed");
    timed_scan("  nothing changed");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    log::init();
    std::optional<fs::path> db_path;
    size_t target = 100'000;
    std::optional<fs::path> real_files;
    bool rebuild_only = false, no_rebuild = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tracks") == 0 && i + 1 < argc)
            target = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--real-files") == 0 && i + 1 < argc)
            real_files = fs::absolute(argv[++i]);
        else if (std::strcmp(argv[i], "--rebuild-only") == 0)
            rebuild_only = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            g_only = argv[++i];
        else if (std::strcmp(argv[i], "--samples") == 0)
            g_samples = true;
        else if (std::strcmp(argv[i], "--no-rebuild") == 0)
            no_rebuild = true;
        else
            db_path = argv[i];
    }
    fs::path tmp;
    struct Cleanup {
        fs::path& dir;
        ~Cleanup() {
            std::error_code ec;
            if (!dir.empty()) fs::remove_all(dir, ec);
        }
    } cleanup{tmp};
    if (!db_path || real_files) {
        char pattern[] = "/tmp/views-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return 1;
        tmp = pattern;
        db_path = tmp / "library.db";
    }
    if (real_files) {
        // Made by the real program once, inside a private display and bus (for which the bench
        // starts itself again); this run reads a copy of its own.
        if (!bench::real_files_library_current(*real_files) &&
            !bench::inside_gui_session(argc, argv, QUORVEL_GUI_SESSION_SCRIPT))
            return 1;
        auto kept = bench::ensure_real_files_library(*real_files);
        if (!kept || !bench::fresh_copy(*kept, *db_path)) return 1;
        std::printf("the real-files library of %s (a copy of %s)\n", real_files->c_str(), kept->c_str());
    }
    const bool fresh = !fs::exists(*db_path);
    auto opened = open_library(*db_path);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
        return 1;
    }
    Db& db = *opened;
    if (fresh) {
        core::testing::LibraryShape shape;
        shape.tracks = target;
        auto made = core::testing::generate_library(db, shape);
        if (!made) {
            std::fprintf(stderr, "generate: %s\n", made.error().message.c_str());
            return 1;
        }
        std::printf("generated %zu tracks in %zu albums; rebuild %.1f s\n", made->tracks, made->albums,
                    made->rebuild_s);
    }
    // No ANALYZE: the program never runs it, so its statements are planned without statistics.
    if (!no_rebuild) {
        // The whole rebuild over a library that did not change: first as a fresh program does it
        // (nothing folded yet in this process for a library this size), then once more.
        for (const char* label : {"library rebuild, nothing changed", "library rebuild, nothing changed, again"}) {
            const auto t0 = Clock::now();
            check(rebuild_library(db), "rebuild");
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            std::printf("%s: %.2f s (goal <= 1 s: %s)\n", label, s, s <= 1.0 ? "met" : "NOT MET");
        }
    }
    if (rebuild_only) return 0;
    std::printf("library: %lld tracks, %lld albums, %lld artists\n\n",
                static_cast<long long>(first_int(db, "SELECT COUNT(*) FROM tracks")),
                static_cast<long long>(first_int(db, "SELECT COUNT(*) FROM albums")),
                static_cast<long long>(first_int(db, "SELECT COUNT(DISTINCT lower(artist)) FROM tracks")));
    Toucher toucher(*db_path);
    g_toucher = &toucher;
    std::printf(
        "the library functions alone, without the dispatcher or the JSON answer: the goals are read from "
        "commands_bench, which times the page's commands as the page gets them\n");
    std::printf("%-44s %9s %9s %9s %8s  %s\n", "operation (5 cold, 20 warm runs)", "cold ms", "warm ms", "worst ms",
                "rows", "goal (cold and warm)");

    for (const char* sort : {"title", "added", "plays", "artist"})
        measure(fmt::format("list_tracks {} (200)", sort), [&] { return list_tracks(db, sort, 0, 200).size(); });
    measure("list_tracks title (200, offset 50,000)", [&] { return list_tracks(db, "title", 50'000, 200).size(); });
    std::vector<int64_t> some_ids;
    for (int64_t i = 1; i <= 60; ++i) some_ids.push_back(i * 1601 % 100'000 + 1);
    measure("tracks_by_id_list (60 ids)", [&] { return tracks_by_id_list(db, some_ids).size(); });
    const int64_t album_id = first_int(db, "SELECT id FROM albums WHERE single=0 LIMIT 1 OFFSET 500");
    measure("get_album", [&] { return static_cast<size_t>(get_album(db, album_id).has_value()); });
    const std::string top_artist =
        first_text(db, "SELECT artist FROM albums GROUP BY lower(artist) ORDER BY COUNT(*) DESC LIMIT 1");
    measure("albums_by_artist (most albums)", [&] { return albums_by_artist(db, top_artist).size(); });
    for (const char* sort : {"title", "year", "added", "artist"})
        measure(fmt::format("list_albums {} (200)", sort), [&] { return list_albums(db, sort, false, 0, 200).size(); });
    measure("list_albums title with singles (200)", [&] { return list_albums(db, "title", true, 0, 200).size(); });
    measure("list_artists", [&] { return list_artists(db).size(); });
    measure("list_genres", [&] { return list_genres(db).size(); });
    measure("list_playlists", [&] { return list_playlists(db).size(); });
    measure("folder_tree top level", [&] { return folder_tree(db, "").dirs.size(); });
    // The first library folder, and in it the folder of the artist with the most albums (the
    // parent of one of its album folders).
    const std::string root = first_text(db, "SELECT path FROM folders ORDER BY path LIMIT 1");
    measure("folder_tree " + root, [&] { return folder_tree(db, root).dirs.size(); });
    std::string artist_folder;
    {
        auto st = db.prepare_uncached(
            "SELECT folder FROM tracks WHERE root=? AND lower(album_artist)=lower(?) ORDER BY id LIMIT 1");
        if (st && st->bind(1, root).bind(2, top_artist).step().value_or(false)) artist_folder = st->text(0);
        artist_folder = fs::path(artist_folder).parent_path().string();
    }
    measure("folder_tree one artist folder", [&] { return folder_tree(db, artist_folder).dirs.size(); });
    const std::string album_folder =
        first_text(db, "SELECT folder FROM tracks WHERE t_album IS NOT NULL LIMIT 1 OFFSET 777");
    measure("folder_tree one album folder", [&] { return folder_tree(db, album_folder).tracks.size(); });
    measure("library_overview", [&] { return library_overview(db).folders.size(); });
    measure("quality_stats", [&] { return quality_stats(db).low_bitrate.size(); });
    measure("find_duplicates", [&] { return find_duplicates(db).size(); });
    const int64_t seed = first_int(db,
                                   "SELECT id FROM tracks WHERE lower(artist)=lower((SELECT artist FROM albums "
                                   "GROUP BY lower(artist) ORDER BY COUNT(*) DESC LIMIT 1)) LIMIT 1");
    measure("radio_tracks (60, busiest artist)", [&] { return radio_tracks(db, seed, 60).size(); });
    const int64_t seed2 = first_int(db, "SELECT id FROM tracks LIMIT 1 OFFSET 54321");
    measure("radio_tracks (60, another seed)", [&] { return radio_tracks(db, seed2, 60).size(); });

    std::printf("\n");
    for (const char* p : {"never", "recent", "forgotten", "top_rated", "favorites", "most_played"}) {
        SmartRules r;
        r.preset = p;
        measure(fmt::format("smart preset {}", p), [&] { return smart_tracks(db, r).size(); });
    }
    {
        auto rules = parse_smart_rules(first_text(db, "SELECT rules FROM playlists WHERE id='smart-1'"));
        if (rules) measure("smart rules genre = rock AND rating >= 4", [&] { return smart_tracks(db, *rules).size(); });
        SmartRules contains;
        contains.rules = {SmartRule{"title", "contains", json::Value("love")}};
        measure("smart rules title contains love", [&] { return smart_tracks(db, contains).size(); });
    }

    std::printf("\n");
    // Words of the generated texts: a common one, a rarer one, a folded special letter, two words.
    const std::string rare = first_text(db,
                                        "SELECT lower(t_album) FROM tracks WHERE t_album NOT LIKE '% %' "
                                        "AND t_album IS NOT NULL LIMIT 1 OFFSET 4000");
    // A title word with ø, typed without it: found only because the index holds folded text.
    const std::string special = text::fold_text(first_text(
        db, "SELECT t_album FROM tracks WHERE t_album NOT LIKE '% %' AND t_album LIKE '%ø%' LIMIT 1 OFFSET 100"));
    // The first word of the titles that most often begin with one: many matches in any library.
    const std::string common = first_text(
        db,
        "SELECT lower(CASE WHEN instr(title, ' ') > 0 THEN substr(title, 1, instr(title, ' ') - 1) ELSE title END) "
        "AS w FROM tracks GROUP BY w ORDER BY COUNT(*) DESC, w LIMIT 1");
    const std::vector<std::pair<std::string, std::string>> queries = {{"the (most common word)", "the"},
                                                                      {"love", "love"},
                                                                      {"rare word", rare},
                                                                      {"folded ø", special},
                                                                      {"two words", "love night"},
                                                                      {"no match", "zzzzqx"},
                                                                      {"the commonest first word of a title", common}};
    // Like with like: every track the index finds for the words, unordered, against every track
    // whose shown text contains the first word, unordered (the LIKE scan cannot rank, and it
    // reads the texts as shown, not folded, so its count can differ).
    auto like =
        db.prepare("SELECT id FROM tracks WHERE (title || ' ' || artist || ' ' || album || ' ' || genre) LIKE ?");
    auto all_ids = db.prepare("SELECT ref FROM search WHERE kind='t' AND search MATCH ?");
    auto count_rows = [](Stmt& st) {
        size_t rows = 0;
        for (;;) {
            auto r = st.step();
            if (!r || !*r) break;
            ++rows;
        }
        return rows;
    };
    for (const auto& [label, q] : queries) {
        measure(fmt::format("search_all \"{}\" ({})", q, label), [&] {
            auto r = search_all(db, q);
            return r.tracks.size() + r.albums.size() + r.artists.size();
        });
        const std::string expr = search_match_expression(q).value_or("");
        measure(fmt::format("  index: 60 best track ids \"{}\"", q),
                [&] { return search_library(db, expr, "t", 60).size(); });
        measure(fmt::format("  index: every track id \"{}\"", q), [&] {
            all_ids->reset();
            all_ids->bind(1, expr);
            return count_rows(*all_ids);
        });
        const std::string first_word = q.substr(0, q.find(' '));
        measure(fmt::format("  LIKE '%{}%' scan, every track id", first_word), [&] {
            like->reset();
            like->bind(1, "%" + first_word + "%");
            return count_rows(*like);
        });
    }
    if (!g_only) subset_scans(db);
    return 0;
}
