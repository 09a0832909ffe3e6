// commands_bench [DB] [CALLS] [--real-files FOLDER] [--answers DIR] [--only TEXT] [--wait-only] [--lan]
//                | --window FOLDER [--library FILE] [--program PATH] [--vs PATH] [--only TEXT] | --window [TRACKS]
// Issues CALLS (default 10,000) mixed read commands through the command dispatcher, as the page
// would, against a generated library of 100,000 tracks (twelve an album), and prints the median
// and 99th percentile latency of each command. DB (default: a fresh file under /tmp) is generated
// when it does not exist yet and reused otherwise, so a second run skips the generation. With
// --real-files FOLDER the library is instead the real program's first scan of the music files
// in FOLDER (bench/real_files_library.hpp: made once and kept, each run on a copy of its own),
// what a user has. The mix's artists, genres, folders and searches are drawn from the library
// itself. Then every library command with fixed arguments, cold (right after the library changed
// through another connection, so nothing kept is of use) and warm, next to the goal (under 50 ms
// each). Then the worst wait of player_status, rate and play_album (the commands the page runs on
// the main thread) beside a command worker that loops the duplicates, the biggest genre and a
// search, next to its goal (under 20 ms); then the same while a correction-mode tag_edit
// rebuilds the library; each beside the worst wait of the same commands with nothing else
// running, for as long again (--wait-only: those parts alone); the same beside LAN exchanges of
// the library's sync state, in both directions (alone with --lan).
// With --window FOLDER it times every fixed call through the page's bridge in the real program,
// on the library its scan makes of FOLDER, and player_status beside the largest answer; with
// --window [TRACKS], player_status beside a large answer on a generated library
// (bench/large_answer_window.hpp).
// With --answers DIR it only writes the answer of each fixed call into DIR (one file each, the
// arguments in DIR/calls.txt), so that two builds can be compared answer for answer on the same
// library (any library.db: the arguments are taken from its rows).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "bench/large_answer_window.hpp"
#include "bench/real_files_library.hpp"
#include "bench/whole_process.hpp"
#include "core/library/checkpoint.hpp"
#include "core/library/db.hpp"
#include "core/library/kv.hpp"
#include "core/library/sql.hpp"
#include "core/scan/rebuild.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/sync_pass.hpp"
#include "desktop/lan/lan_service.hpp"
#include "desktop/state/app_state.hpp"
#include "sync/lan/client.hpp"
#include "sync/lan/router.hpp"
#include "sync/lan/server.hpp"
#include "sync/testing/sync_state_gen.hpp"

using namespace quorvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTracks = 100'000;
constexpr int kPerAlbum = 12;
constexpr int kArtists = 2'500;

const char* kGenres[] = {"Rock",    "Jazz",  "Pop",  "Electrónica", "Clásica", "Folk",
                         "Hip-Hop", "Metal", "Soul", "Blues",       "Reggae",  "Ambient"};
const char* kCodecs[] = {"FLAC", "MP3", "AAC", "Opus", "ALAC"};

bool generate(const fs::path& file) {
    auto db = core::open_library(file);
    if (!db) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), db.error().message.c_str());
        return false;
    }
    auto t0 = Clock::now();
    std::mt19937_64 rng(42);
    (void)db->exec("BEGIN");
    (void)db->exec("INSERT INTO folders(path, added_at) VALUES('/music', 0)");
    auto ins = db->prepare(
        "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_album_artist, "
        "t_genre, t_year, t_track, t_disc, t_lyrics, rg_track_gain, duration_ms, bitrate, sample_rate, bits, codec, "
        "lossless, title, tkey, added_at, scanned_at) "
        "VALUES(?,?,'/music',?,?,1,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'',?,1)");
    if (!ins) return false;
    for (int i = 0; i < kTracks; ++i) {
        int album = i / kPerAlbum;
        int artist = album % kArtists;
        int no = i % kPerAlbum + 1;
        std::string folder = fmt::format("/music/Artista {}/Disco {}", artist, album);
        std::string name = fmt::format("{:02} Canción {}.flac", no, i);
        const char* codec = kCodecs[album % 5];
        bool lossless = codec[0] == 'F' || (codec[0] == 'A' && codec[1] == 'L');
        ins->bind(1, folder + "/" + name).bind(2, folder).bind(3, name).bind(4, int64_t{30'000'000});
        // Every 40th song is a second copy of an earlier one, for the duplicates view.
        int song = i % 40 == 39 ? i - 17 : i;
        ins->bind(5, fmt::format("Canción {}", song))
            .bind(6, fmt::format("Artista {}", song == i ? artist : (song / kPerAlbum) % kArtists));
        ins->bind(7, fmt::format("Disco {}", album)).bind(8, fmt::format("Artista {}", artist));
        ins->bind(9, kGenres[album % 12])
            .bind(10, int64_t{1960 + album % 60})
            .bind(11, int64_t{no})
            .bind(12, int64_t{1});
        if (i % 7 == 0)
            ins->bind(13, fmt::format("[00:01.00]Línea uno\n[00:05.50]Línea dos {}", i));
        else
            ins->bind(13, std::nullopt);
        if (i % 3)
            ins->bind(14, -6.5 + static_cast<double>(rng() % 100) / 10.0);
        else
            ins->bind(14, std::nullopt);
        ins->bind(15, int64_t{120'000 + static_cast<int64_t>(rng() % 300'000)});
        ins->bind(16, int64_t{lossless ? 900 : 96 + static_cast<int64_t>(rng() % 224)});
        ins->bind(17, int64_t{i % 9 ? 44100 : 96000}).bind(18, int64_t{i % 9 ? 16 : 24});
        ins->bind(19, codec).bind(20, int64_t{lossless});
        ins->bind(21, fmt::format("Canción {}", song)).bind(22, int64_t{1'700'000'000'000 + i});
        if (auto r = ins->run(); !r) {
            std::fprintf(stderr, "insert: %s\n", r.error().message.c_str());
            return false;
        }
        ins->reset();
    }
    (void)db->exec("COMMIT");
    if (auto r = core::rebuild_library(*db); !r) {
        std::fprintf(stderr, "rebuild: %s\n", r.error().message.c_str());
        return false;
    }
    // Some user data and playlists, so ratings, play counts and lists have something to show.
    (void)db->exec(
        "INSERT OR REPLACE INTO user_track(tkey, rating, favorite, play_count, skip_count, last_played) "
        "SELECT tkey, id % 6, id % 11 = 0, id % 17, 0, 1700000000000 + id FROM tracks WHERE id % 5 = 0");
    (void)db->exec(
        "INSERT INTO playlists(id, name, kind, rules, created, updated, deleted) VALUES "
        "('p-static','Mezcla','static',NULL,0,0,0),('p-smart','Favoritas','smart','{\"preset\":\"favorites\"}',0,0,0)");
    (void)db->exec(
        "INSERT INTO playlist_items(playlist, pos, tkey, item) SELECT 'p-static', printf('%08d', id), tkey, "
        "printf('i%d', id) FROM tracks WHERE id % 200 = 0");
    std::printf("generated %d tracks in %.1f s\n", kTracks, std::chrono::duration<double>(Clock::now() - t0).count());
    return true;
}

struct Call {
    std::string name;
    std::string args;
};

// ---- every library command, cold and warm, and its answers ----

struct FixedCall {
    std::string label;
    Call call;
    bool deterministic = true;  // the same library gives the same answer (not a random draw)
};

std::string first_text(core::Db& db, const std::string& sql, const std::optional<std::string>& arg = std::nullopt) {
    auto st = db.prepare_uncached(sql);
    if (!st) return {};
    if (arg) st->bind(1, *arg);
    auto r = st->step();
    if (!r || !*r || st->is_null(0)) return {};
    return st->text(0);
}

std::vector<std::string> all_texts(core::Db& db, const std::string& sql) {
    std::vector<std::string> out;
    auto st = db.prepare_uncached(sql);
    if (!st) return out;
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        if (!st->is_null(0)) out.push_back(st->text(0));
    }
    return out;
}

// The first word of the titles that most often begin with one: a search with many matches in
// any library.
std::string commonest_title_word(core::Db& db) {
    return first_text(db,
                      "SELECT lower(CASE WHEN instr(title, ' ') > 0 THEN substr(title, 1, instr(title, ' ') - 1) "
                      "ELSE title END) AS w FROM tracks GROUP BY w ORDER BY COUNT(*) DESC, w LIMIT 1");
}

// A text as a JSON string (the names come from the library; none holds a control character).
std::string json_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The page's library commands with arguments taken from the library itself: the busiest artist
// and genre, an album, a folder, every playlist, each sort at the start and deep in the list.
std::vector<FixedCall> fixed_calls(core::Db& db) {
    std::vector<FixedCall> out;
    auto add = [&](std::string label, std::string name, std::string args, bool deterministic = true) {
        out.push_back({std::move(label), Call{std::move(name), std::move(args)}, deterministic});
    };
    for (const char* sort : {"title", "added", "plays", "artist", "year"})
        for (int offset : {0, 50'000})
            add(fmt::format("tracks {} @{}", sort, offset), "tracks",
                fmt::format(R"({{"sort":"{}","offset":{},"limit":400}})", sort, offset));
    for (const char* sort : {"title", "year", "added", "artist"})
        add(fmt::format("albums {}", sort), "albums",
            fmt::format(R"({{"sort":"{}","singles":false,"offset":0,"limit":120}})", sort));
    add("albums title, singles @1200", "albums", R"({"sort":"title","singles":true,"offset":1200,"limit":120})");
    const std::string album = first_text(db, "SELECT id FROM albums WHERE single=0 ORDER BY id LIMIT 1 OFFSET 500");
    if (!album.empty()) add("album", "album", fmt::format(R"({{"id":{}}})", album));
    std::string ids;
    for (int i = 0; i < 50; ++i) ids += (i ? "," : "") + std::to_string(1 + i * 1999 % kTracks);
    add("tracks_by_ids (50)", "tracks_by_ids", "{\"ids\":[" + ids + "]}");
    const std::string artist = first_text(db,
                                          "SELECT artist FROM tracks WHERE artist<>'' GROUP BY lower(artist) ORDER BY "
                                          "COUNT(*) DESC, lower(artist) LIMIT 1");
    add("artist (most tracks)", "artist", "{\"name\":" + json_quoted(artist) + "}");
    add("artists", "artists", "{}");
    add("genres", "genres", "{}");
    const std::vector<std::string> genres = all_texts(
        db, "SELECT genre FROM tracks WHERE genre<>'' GROUP BY lower(genre) ORDER BY COUNT(*) DESC, lower(genre)");
    for (size_t i = 0; i < genres.size(); ++i)
        add(i == 0 ? "genre (most tracks)" : "genre " + genres[i], "genre",
            "{\"name\":" + json_quoted(genres[i]) + "}");
    const std::string folder = first_text(db, "SELECT folder FROM tracks ORDER BY id LIMIT 1 OFFSET 777");
    const std::string root = first_text(db, "SELECT path FROM folders ORDER BY path LIMIT 1");
    add("folder (top level)", "folder", R"({"path":""})");
    add("folder (a library folder)", "folder", "{\"path\":" + json_quoted(root) + "}");
    if (const size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0)
        add("folder (an artist's)", "folder", "{\"path\":" + json_quoted(folder.substr(0, slash)) + "}");
    add("folder (an album's)", "folder", "{\"path\":" + json_quoted(folder) + "}");
    for (const std::string q : {"the", "love", "love night", "cancion 5", "zzzzqx"})
        add("search " + q, "search", "{\"q\":" + json_quoted(q) + "}");
    add("search (the busiest artist)", "search", "{\"q\":" + json_quoted(artist) + "}");
    add("library_stats", "library_stats", "{}");
    add("quality", "quality", "{}");
    add("duplicates", "duplicates", "{}");
    add("playlists", "playlists", "{}");
    // A smart playlist of random order or of the "never" preset draws anew each time.
    for (const std::string& id : all_texts(db, "SELECT id FROM playlists WHERE deleted=0 ORDER BY id")) {
        const std::string rules = first_text(db, "SELECT rules FROM playlists WHERE id=?", id);
        add("playlist_tracks " + id, "playlist_tracks", "{\"id\":" + json_quoted(id) + "}",
            rules.find("never") == std::string::npos && rules.find("random") == std::string::npos);
    }
    for (const char* preset : {"never", "recent", "forgotten", "top_rated", "favorites", "most_played"})
        add(fmt::format("smart {}", preset), "smart", fmt::format(R"({{"rules":{{"preset":"{}"}}}})", preset),
            std::string_view(preset) != "never");
    if (!genres.empty())
        add("smart genre = " + genres[0] + " AND rating >= 4", "smart",
            R"({"rules":{"all":true,"rules":[{"field":"genre","op":"=","value":)" + json_quoted(genres[0]) +
                R"(},{"field":"rating","op":">=","value":4}]}})");
    add("smart title contains love", "smart",
        R"({"rules":{"rules":[{"field":"title","op":"contains","value":"love"}]}})");
    // The radio of a track of the busiest artist: its answer is null, the list a random draw
    // (the queue it makes is what the page then asks for).
    const std::string seed =
        first_text(db, "SELECT id FROM tracks WHERE lower(artist)=lower(?) ORDER BY id LIMIT 1", artist);
    if (!seed.empty()) add("play_radio (busiest artist)", "play_radio", "{\"track\":" + seed + "}", false);
    // Last, so that the answers of the calls above keep their numbers in --answers.
    const std::string common = commonest_title_word(db);
    add("search " + common + " (the commonest first word of a title)", "search", "{\"q\":" + json_quoted(common) + "}");
    return out;
}

// A change of the library through a connection of its own (the schema version set to itself,
// which changes nothing), as the status thread's play count or a scan makes one: the shared
// connection's kept answers and page cache are of no use for the next call.
void touch(core::Db& other) {
    if (auto r = other.exec("PRAGMA user_version=" + std::to_string(core::kSchemaVersion)); !r)
        std::fprintf(stderr, "touch: %s\n", r.error().message.c_str());
}

// The processor time of the whole process (every thread: the command runs on a worker), in
// milliseconds: beside the wall time it tells a slow command from a busy machine.
double process_cpu_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Each fixed call 5 times cold and 10 times warm; the medians beside the goal.
void cold_and_warm(const std::shared_ptr<desktop::AppState>& st, const fs::path& file, const std::string& only) {
    auto other = core::open_library(file);
    if (!other) {
        std::fprintf(stderr, "second connection: %s\n", other.error().message.c_str());
        return;
    }
    const std::vector<FixedCall> calls = fixed_calls(*st->db.lock());
    std::printf(
        "\nevery library command through the dispatcher, with its JSON answer, cold (after a change made "
        "elsewhere) and warm: the dispatcher's share of what the page waits for (views_bench times the "
        "library functions alone; the command goals are read from the figures through the page's bridge "
        "in the real program, --window). cpu: processor time of the whole process during the call, beside "
        "the wall time on a busy machine:\n");
    std::printf("%-44s %9s %9s %9s %8s %8s  %s\n", "command (5 cold, 10 warm calls)", "cold ms", "warm ms", "worst ms",
                "cold cpu", "warm cpu", "dispatcher alone (goal 50 ms)");
    for (const FixedCall& f : calls) {
        if (f.label.find(only) == std::string::npos) continue;
        struct Times {
            std::vector<double> wall, cpu;
        } cold, warm;
        bool ok = true;
        auto timed = [&](Times& into) {
            const double c0 = process_cpu_ms();
            const auto t0 = Clock::now();
            auto answer = desktop::invoke_and_wait(st, f.call.name, f.call.args);
            into.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            into.cpu.push_back(process_cpu_ms() - c0);
            ok = ok && answer.has_value();
        };
        for (int i = 0; i < 5; ++i) {
            touch(*other);
            timed(cold);
        }
        for (int i = 0; i < 10; ++i) timed(warm);
        const double c = bench::median(cold.wall), w = bench::median(warm.wall);
        std::printf("%-44s %9.2f %9.2f %9.2f %8.2f %8.2f  %s%s\n", f.label.substr(0, 44).c_str(), c, w,
                    *std::max_element(warm.wall.begin(), warm.wall.end()), bench::median(cold.cpu),
                    bench::median(warm.cpu), c < 50 && w < 50 ? "< 50 ms: met" : "< 50 ms: NOT MET",
                    ok ? "" : " (failed)");
        std::fflush(stdout);
    }
}

// ---- the main thread's worst wait beside long work ----

// The slowest answer of each command, and where the slowest of all spent its time: on a
// processor, waiting in the run queue for one (a busy machine), and the rest blocked (a lock,
// the disk), from the kernel's scheduler figures of the calling thread.
struct Worst {
    std::map<std::string, double> ms;
    std::string name;  // the slowest call's command
    double cpu_ms = 0, queued_ms = 0, wall_ms = 0;
};

// The calling thread's time on a processor and waiting in the run queue, in milliseconds.
std::pair<double, double> thread_sched_ms() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long run = 0, wait = 0;
    in >> run >> wait;
    return {static_cast<double>(run) / 1e6, static_cast<double>(wait) / 1e6};
}

// Runs player_status, rate and play_album in turn, as the page does on the main thread, until
// `done`; the slowest answer of each.
size_t probe_until(const std::shared_ptr<desktop::AppState>& st, const std::atomic<bool>& done, Worst& worst) {
    static const std::pair<const char*, const char*> probes[] = {
        {"player_status", "{}"}, {"rate", R"({"id":12,"value":4})"}, {"play_album", R"({"id":1,"index":0})"}};
    size_t failed = 0;
    for (int k = 0; !done; ++k) {
        const auto& [name, args] = probes[k % 3];
        const auto [run0, queued0] = thread_sched_ms();
        auto start = Clock::now();
        auto answer = desktop::invoke_and_wait(st, name, args);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const auto [run1, queued1] = thread_sched_ms();
        if (!answer) ++failed;
        worst.ms[name] = std::max(worst.ms[name], ms);
        if (ms > worst.wall_ms) worst = {worst.ms, name, run1 - run0, queued1 - queued0, ms};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return failed;
}
double worst_of(Worst& w) { return std::max({w.ms["player_status"], w.ms["rate"], w.ms["play_album"]}); }
std::string worst_line(Worst& w) {
    return fmt::format("worst wait {:.2f} ms ({}: {:.2f} ms on a processor, {:.2f} waiting for one, {:.2f} blocked)",
                       worst_of(w), w.name, w.cpu_ms, w.queued_ms, std::max(0.0, w.wall_ms - w.cpu_ms - w.queued_ms));
}
std::string worst_each(Worst& w) {
    return fmt::format("player_status {:.2f}, rate {:.2f}, play_album {:.2f} ms", w.ms["player_status"], w.ms["rate"],
                       w.ms["play_album"]);
}
// The same commands for `seconds` with nothing else running: what the machine gives anyway.
Worst quiet_for(const std::shared_ptr<desktop::AppState>& st, double seconds) {
    Worst quiet;
    std::atomic<bool> done{false};
    std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        done = true;
    });
    probe_until(st, done, quiet);
    timer.join();
    return quiet;
}

// The main thread's commands beside a command worker that loops the views that read the most:
// the duplicates, the genre with the most tracks and a search of a word many titles hold, each
// asked for as the page asks (through the dispatcher, answered on a worker). The ratings made
// meanwhile change the library, so most of the views work it out anew, as they do while a user
// rates and plays. Then the same commands for as long again with nothing else running.
int view_loop_waits(const std::shared_ptr<desktop::AppState>& st) {
    std::string genre, word;
    {
        auto lk = st->db.lock();
        genre = first_text(*lk,
                           "SELECT genre FROM tracks WHERE genre<>'' GROUP BY lower(genre) ORDER BY COUNT(*) DESC, "
                           "lower(genre) LIMIT 1");
        word = commonest_title_word(*lk);
    }
    const std::vector<Call> views = {{"duplicates", "{}"},
                                     {"genre", "{\"name\":" + json_quoted(genre) + "}"},
                                     {"search", "{\"q\":" + json_quoted(word) + "}"}};
    constexpr int kRounds = 8;
    Worst during;
    std::map<std::string, std::vector<double>> view_ms;
    std::atomic<bool> done{false};
    size_t view_failed = 0;
    const auto t0 = Clock::now();
    std::thread looping([&] {
        for (int round = 0; round < kRounds; ++round)
            for (const Call& v : views) {
                const auto start = Clock::now();
                if (!desktop::invoke_and_wait(st, v.name, v.args)) ++view_failed;
                view_ms[v.name].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        done = true;
    });
    const size_t failed = probe_until(st, done, during);
    looping.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Worst quiet = quiet_for(st, seconds);
    std::printf(
        "\nmain-thread commands beside a worker looping the duplicates, genre %s and search \"%s\" (%d rounds, "
        "%.1f s; median view: duplicates %.0f ms, genre %.0f ms, search %.0f ms; load %s):\n",
        genre.c_str(), word.c_str(), kRounds, seconds, bench::median(view_ms["duplicates"]),
        bench::median(view_ms["genre"]), bench::median(view_ms["search"]), bench::load_text().c_str());
    std::printf("  %s (goal: under 20 ms: %s)  %s%s\n", worst_line(during).c_str(),
                worst_of(during) < 20 ? "met" : "NOT MET", worst_each(during).c_str(),
                failed + view_failed ? fmt::format(" ({} failed)", failed + view_failed).c_str() : "");
    std::printf("  the same with no view running (%.1f s): %s  %s\n", seconds, worst_line(quiet).c_str(),
                worst_each(quiet).c_str());
    return failed + view_failed ? 1 : 0;
}

int64_t track_count(core::Db& db) {
    auto st = db.prepare("SELECT COUNT(*) FROM tracks");
    return st && st->step().value_or(false) ? st->int64(0) : 0;
}

// A copy of the library in `dir`/library.db (the name the program's own connections open).
bool copy_library(core::Db& from, const fs::path& dir) {
    fs::create_directories(dir);
    auto r = from.exec("VACUUM INTO '" + (dir / "library.db").string() + "'");
    if (!r) std::fprintf(stderr, "copy: %s\n", r.error().message.c_str());
    return r.has_value();
}

// The peer rates `n` tracks anew with stamps of now, the next block of the library's track keys
// each round (wrapping around): most of them tracks this program holds no rating of, as in a
// first sync.
bool peer_rates(core::Db& peer, int round, int n) {
    auto r = peer.exec(fmt::format(
        "BEGIN; DROP TABLE IF EXISTS temp.pick; "
        "CREATE TEMP TABLE pick AS SELECT tkey FROM (SELECT tkey, row_number() OVER (ORDER BY tkey) - 1 AS i, "
        "count(*) OVER () AS total FROM (SELECT DISTINCT tkey FROM tracks WHERE typeof(tkey) = 'text')) "
        "WHERE (i - ({0} * {1}) % total + total) % total < {1}; "
        "INSERT OR IGNORE INTO user_track(tkey) SELECT tkey FROM pick; "
        "UPDATE user_track SET rating=1+(COALESCE(rating, 0)+{0})%5 WHERE tkey IN (SELECT tkey FROM pick); "
        "INSERT OR REPLACE INTO kv(k, v) SELECT 'lww:r|' || tkey, printf('%013d.0000.bbbbbbbb', {2}) FROM pick; "
        "DROP TABLE temp.pick; COMMIT",
        round, n, now_ms() + round));
    if (!r) std::fprintf(stderr, "peer ratings: %s\n", r.error().message.c_str());
    return r.has_value();
}

// A LAN exchange of a 100,000-track library's state beside the page's commands: both devices
// hold the same user state (20,000 rated tracks with their clocks, counts of other devices,
// corrections, 200 playlists), and before each exchange the peer rates kNewRatings tracks anew
// (what a first sync with a device that has rated most of the library brings). Three times the
// peer posts its state to this program's LAN server (the state route merges it and answers with
// its own), three times this program's sync pass posts to the peer's server (and merges the
// answer). The worst main-thread wait during those, beside the goal (under 20 ms), then the
// same commands as long again with nothing running.
constexpr int kNewRatings = 40'000;

int lan_exchange_waits(const std::shared_ptr<desktop::AppState>& base) {
    namespace lan = sync::lan;
    const fs::path root = fs::temp_directory_path() / fmt::format("commands_bench_lan_{}", getpid());
    const fs::path prog_dir = root / "program", peer_dir = root / "peer";
    const std::string me = "aaaaaaaaaaaaaaaa", peer_id = "bbbbbbbbbbbbbbbb";
    {
        if (!copy_library(*base->db.lock(), prog_dir)) return 1;
        auto prog = core::open_library(prog_dir / "library.db");
        if (!prog || !core::kv_set(*prog, "device_id", me)) return 1;
        if (auto r = sync::testing::add_sync_state(*prog, me); !r) {
            std::fprintf(stderr, "sync state: %s\n", r.error().message.c_str());
            return 1;
        }
        if (!copy_library(*prog, peer_dir)) return 1;
    }
    auto peer = core::open_library(peer_dir / "library.db");
    if (!peer || !core::kv_set(*peer, "device_id", peer_id)) return 1;

    const sync::Key32 key = sync::random_key32();
    auto st = std::make_shared<desktop::AppState>();
    auto db = core::open_library(prog_dir / "library.db");
    if (!db) return 1;
    core::checkpoint_soon(*db);
    *st->db.lock() = std::move(*db);
    st->data_dir = prog_dir;
    {
        auto settings = st->settings.lock();
        *settings = desktop::AppSettings::defaults();
        settings->lan_enabled = true;
    }
    {
        auto sync = st->sync.lock();
        sync->sync_key.emplace();
        std::copy(key.begin(), key.end(), sync->sync_key->begin());
    }

    // The peer's server over its own library, as a program of its own would run it.
    Guarded<core::Db> peer_db(std::move(*peer));
    lan::LanSettings ls;
    ls.sync_mode = "lan";
    ls.device_name = "Par";
    ls.key = key;
    auto peer_server = lan::LanServer::start(
        lan::lan_router(lan::lan_state_new(peer_db, ls, peer_id, peer_dir, "bench")), lan::LanListen{"127.0.0.1", 0});
    if (!peer_server) {
        std::fprintf(stderr, "peer server: %s\n", peer_server.error().message.c_str());
        return 1;
    }
    st->settings.lock()->peers = {fmt::format("127.0.0.1:{}", (*peer_server)->port())};
    // This program's own LAN service, started as the program starts it (on 127.0.0.1).
    setenv("QUORVEL_LAN_ADDR", "127.0.0.1", 1);
    setenv("QUORVEL_LAN_PORT", "0", 1);
    desktop::restart_lan(*st);
    std::optional<uint16_t> port;
    for (int i = 0; i < 3000 && !port; ++i) {
        port = st->sync.lock()->lan_port;
        if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!port) {
        std::fprintf(stderr, "the program's LAN server did not start\n");
        return 1;
    }
    // Both sides' first exchange brings the devices' lists and clocks in line; not timed.
    (void)lan::sync_state_with_peer(lan::lan_client(fmt::format("127.0.0.1:{}", *port), key, peer_id),
                                    peer_dir / "library.db");

    Worst during;
    size_t failed = 0;
    double posted_s = 0, passes_s = 0;
    for (int round = 0; round < 6; ++round) {
        if (!peer_rates(*peer_db.lock(), round, kNewRatings)) return 1;
        std::atomic<bool> done{false};
        bool ok = true;
        std::thread exchange([&] {
            auto t = Clock::now();
            if (round % 2 == 0) {
                auto r = lan::sync_state_with_peer(lan::lan_client(fmt::format("127.0.0.1:{}", *port), key, peer_id),
                                                   peer_dir / "library.db");
                ok = r.has_value();
                posted_s += std::chrono::duration<double>(Clock::now() - t).count();
            } else {
                auto r = desktop::sync_pass(*st, false);
                ok = r && r->find("\"applied\"") != std::string::npos;
                passes_s += std::chrono::duration<double>(Clock::now() - t).count();
            }
            done = true;
        });
        failed += probe_until(st, done, during);
        exchange.join();
        if (!ok) std::fprintf(stderr, "exchange %d brought nothing\n", round);
    }
    Worst quiet = quiet_for(st, posted_s + passes_s);
    std::printf(
        "\nmain-thread commands during LAN exchanges of a %lld-track library's state (%d new ratings each; "
        "peer posts %.2f s, own sync passes %.2f s, each; load %s):\n",
        static_cast<long long>(track_count(*st->db.lock())), kNewRatings, posted_s / 3, passes_s / 3,
        bench::load_text().c_str());
    std::printf("  %s (goal: under 20 ms: %s)  %s%s\n", worst_line(during).c_str(),
                worst_of(during) < 20 ? "met" : "NOT MET", worst_each(during).c_str(),
                failed ? fmt::format(" ({} failed)", failed).c_str() : "");
    std::printf("  the same with no exchange running (%.1f s): %s  %s\n", posted_s + passes_s,
                worst_line(quiet).c_str(), worst_each(quiet).c_str());
    // The servers go before the connections they use.
    peer_server->reset();
    *st->lan_keep.lock() = {};
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

// The answer of every fixed call that gives the same answer each time, one file per call.
int write_answers(const std::shared_ptr<desktop::AppState>& st, const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream list(dir / "calls.txt");
    int n = 0, failed = 0;
    for (const FixedCall& f : fixed_calls(*st->db.lock())) {
        if (!f.deterministic) continue;
        auto answer = desktop::invoke_and_wait(st, f.call.name, f.call.args);
        const std::string file = fmt::format("{:03}-{}.json", ++n, f.call.name);
        std::ofstream(dir / file, std::ios::binary) << (answer ? *answer : "error: " + answer.error());
        if (!answer) ++failed;
        list << file << ' ' << f.call.name << ' ' << f.call.args << '\n';
    }
    std::printf("%d answers written into %s (%d failed)\n", n, dir.c_str(), failed);
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--window") {
        // A number of songs: player_status beside a large answer on a generated library.
        if (argc < 3 || std::isdigit(static_cast<unsigned char>(argv[2][0])))
            return bench::large_answer_waits(argc, argv, QUORVEL_GUI_SESSION_SCRIPT,
                                             argc > 2 ? std::stoul(argv[2]) : 20'000);
        return bench::window_commands(
            argc, argv, QUORVEL_GUI_SESSION_SCRIPT,
            [](core::Db& db) {
                std::vector<bench::WindowCall> out;
                for (const FixedCall& f : fixed_calls(db)) out.push_back({f.label, f.call.name, f.call.args});
                return out;
            },
            touch,
            [st = std::shared_ptr<desktop::AppState>()](const fs::path& file, const bench::WindowCall& c) mutable {
                if (!st) {
                    auto db = core::open_library(file);
                    if (!db) return 0.0;
                    st = std::make_shared<desktop::AppState>();
                    *st->db.lock() = std::move(*db);
                    st->data_dir = file.parent_path();
                    *st->settings.lock() = desktop::AppSettings::defaults();
                }
                std::vector<double> warm;
                for (int i = 0; i < 11; ++i) {
                    const auto t0 = Clock::now();
                    (void)desktop::invoke_and_wait(st, c.name, c.args);
                    if (i > 0) warm.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
                return bench::median(warm);
            });
    }
    log::init();
    std::vector<std::string> positional;
    std::optional<fs::path> answers_dir;
    std::optional<std::string> only;
    std::optional<fs::path> real_files;
    bool wait_only = false;
    bool lan_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--answers" && i + 1 < argc)
            answers_dir = argv[++i];
        else if (std::string_view(argv[i]) == "--real-files" && i + 1 < argc)
            real_files = fs::absolute(argv[++i]);
        else if (std::string_view(argv[i]) == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (std::string_view(argv[i]) == "--wait-only")
            wait_only = true;
        else if (std::string_view(argv[i]) == "--lan")
            lan_only = true;
        else
            positional.emplace_back(argv[i]);
    }
    // The real-files library: made by the real program once (inside a private display and bus,
    // for which the bench starts itself again), then a copy of it for this run alone.
    struct RunCopy {
        fs::path dir;
        ~RunCopy() {
            std::error_code ec;
            if (!dir.empty()) fs::remove_all(dir, ec);
        }
    } run_copy;
    if (real_files) {
        if (!bench::real_files_library_current(*real_files) &&
            !bench::inside_gui_session(argc, argv, QUORVEL_GUI_SESSION_SCRIPT))
            return 1;
        auto kept = bench::ensure_real_files_library(*real_files);
        if (!kept) return 1;
        run_copy.dir = fs::temp_directory_path() / fmt::format("commands_bench_real_{}", getpid());
        if (!bench::fresh_copy(*kept, run_copy.dir / "library.db")) return 1;
        positional.insert(positional.begin(), (run_copy.dir / "library.db").string());
        std::printf("the real-files library of %s (a copy of %s)\n", real_files->c_str(), kept->c_str());
    }
    fs::path file = !positional.empty() ? fs::path(positional[0])
                                        : fs::temp_directory_path() / fmt::format("commands_bench_{}.db", getpid());
    size_t calls = wait_only ? 0 : positional.size() > 1 ? std::stoul(positional[1]) : 10'000;
    bool fresh = !fs::exists(file);
    if (fresh && !generate(file)) return 1;

    auto st = std::make_shared<desktop::AppState>();
    auto db = core::open_library(file);
    if (!db) return 1;
    core::checkpoint_soon(*db);  // as the program's start-up does
    *st->db.lock() = std::move(*db);
    st->data_dir = file.parent_path();
    *st->settings.lock() = desktop::AppSettings::defaults();

    if (answers_dir) return write_answers(st, *answers_dir);
    if (only) {
        cold_and_warm(st, file, *only);
        return 0;
    }
    if (lan_only) return lan_exchange_waits(st);

    int64_t albums = 0, tracks = 0, max_track = 1;
    // The mix's arguments come from the library's own rows: a track's title as a search, its
    // artist, its folder's parent folder; a genre, each as likely as another.
    struct Shown {
        std::string title, artist, folder;
    };
    std::vector<Shown> shown;
    std::vector<std::string> genre_names;
    {
        auto lk = st->db.lock();
        auto s = lk->prepare("SELECT MAX(id) FROM albums");
        if (s && *s->step()) albums = s->int64(0);
        auto t = lk->prepare("SELECT COUNT(*), MAX(id) FROM tracks");
        if (t && *t->step()) tracks = t->int64(0), max_track = std::max<int64_t>(1, t->int64(1));
        auto rows = lk->prepare("SELECT title, artist, folder FROM tracks ORDER BY id");
        while (rows && rows->step().value_or(false)) {
            std::string folder = rows->text(2);
            if (const size_t slash = folder.rfind('/'); slash != std::string::npos && slash > 0) folder.resize(slash);
            shown.push_back({rows->text(0), rows->text(1), std::move(folder)});
        }
        genre_names =
            all_texts(*lk, "SELECT genre FROM tracks WHERE genre<>'' GROUP BY lower(genre) ORDER BY lower(genre)");
    }
    if (shown.empty() || genre_names.empty() || albums == 0) {
        std::fprintf(stderr, "%s: the library has no tracks, albums or genres to ask for\n", file.c_str());
        return 1;
    }

    // The mix the page produces while browsing: pages and single items often, whole-library
    // views now and then.
    std::mt19937_64 rng(7);
    auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)) + 1; };
    const char* sorts[] = {"title", "year", "added", "artist", "plays"};
    std::vector<std::pair<int, std::function<Call()>>> mix = {
        {14,
         [&] {
             return Call{"albums", fmt::format(R"({{"sort":"{}","singles":false,"offset":{},"limit":120}})",
                                               sorts[pick(4) - 1], 120 * (pick(60) - 1))};
         }},
        {14,
         [&] {
             return Call{"album", fmt::format(R"({{"id":{}}})", pick(albums))};
         }},
        {12,
         [&] {
             return Call{"tracks", fmt::format(R"({{"sort":"{}","offset":{},"limit":400}})", sorts[pick(5) - 1],
                                               400 * (pick(20) - 1))};
         }},
        {12,
         [&] {
             std::string ids;
             for (int i = 0; i < 50; ++i) ids += (i ? "," : "") + std::to_string(pick(max_track));
             return Call{"tracks_by_ids", "{\"ids\":[" + ids + "]}"};
         }},
        {8,
         [&] {
             const int64_t k = pick(static_cast<int64_t>(shown.size())) - 1;
             return Call{"artist", "{\"name\":" + json_quoted(shown[k].artist) + "}"};
         }},
        {8,
         [&] {
             const int64_t k = pick(static_cast<int64_t>(shown.size())) - 1;
             return Call{"search", "{\"q\":" + json_quoted(shown[k].title) + "}"};
         }},
        {6,
         [&] {
             const int64_t k = pick(static_cast<int64_t>(shown.size())) - 1;
             return Call{"folder", "{\"path\":" + json_quoted(shown[k].folder) + "}"};
         }},
        {6,
         [&] {
             return Call{"context", fmt::format(R"({{"track":{}}})", pick(max_track))};
         }},
        {4,
         [&] {
             return Call{"playlist_tracks", pick(2) == 1 ? R"({"id":"p-static"})" : R"({"id":"p-smart"})"};
         }},
        {4,
         [&] {
             return Call{"smart", R"({"rules":{"preset":"top_rated"}})"};
         }},
        {3,
         [&] {
             return Call{"playlists", "{}"};
         }},
        {3,
         [&] {
             return Call{"queue_get", "{}"};
         }},
        {2,
         [&] {
             return Call{
                 "genre",
                 "{\"name\":" + json_quoted(genre_names[pick(static_cast<int64_t>(genre_names.size())) - 1]) + "}"};
         }},
        {1,
         [&] {
             return Call{"library_stats", "{}"};
         }},
        {1,
         [&] {
             return Call{"artists", "{}"};
         }},
        {1,
         [&] {
             return Call{"genres", "{}"};
         }},
        {1,
         [&] {
             return Call{"quality", "{}"};
         }},
        {1,
         [&] {
             return Call{"duplicates", "{}"};
         }},
    };
    int total_weight = 0;
    for (auto& [w, f] : mix) total_weight += w;

    std::map<std::string, std::vector<double>> times;
    size_t failed = 0;
    auto t0 = Clock::now();
    for (size_t i = 0; i < calls; ++i) {
        int r = static_cast<int>(rng() % static_cast<uint64_t>(total_weight));
        size_t k = 0;
        while (r >= mix[k].first) r -= mix[k++].first;
        Call c = mix[k].second();
        auto start = Clock::now();
        auto answer = desktop::invoke_and_wait(st, c.name, c.args);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!answer) ++failed;
        times[c.name].push_back(ms);
    }
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();

    std::printf("%zu commands against %lld tracks in %.1f s (%zu failed)\n", calls, static_cast<long long>(tracks),
                wall, failed);
    std::printf("%-16s %7s %10s %10s  %s\n", "command", "calls", "median ms", "p99 ms", "goal (median)");
    for (auto& [name, v] : times) {
        std::sort(v.begin(), v.end());
        const double median = bench::median(v);
        double p99 = v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
        std::printf("%-16s %7zu %10.3f %10.3f  %s\n", name.c_str(), v.size(), median, p99,
                    median <= 50.0 ? "<= 50 ms: met" : "<= 50 ms: NOT MET");
    }

    if (!wait_only) cold_and_warm(st, file, "");

    if (view_loop_waits(st) != 0) ++failed;

    // The worst wait of the commands the page runs on the main thread while a correction-mode
    // tag_edit rebuilds the whole library on a connection of its own; the reads never wait for
    // it, a write (rate) waits while the rebuild holds the write lock. The same commands are
    // then timed as long again with nothing else running, which is what the machine gives
    // anyway. The edit's connection opens data_dir/library.db: a link there.
    {
        fs::path data = fs::temp_directory_path() / fmt::format("commands_bench_data_{}", getpid());
        fs::create_directories(data);
        std::error_code ec;
        fs::create_symlink(fs::absolute(file), data / "library.db", ec);
        st->data_dir = data;
        size_t probe_failed = 0;
        Worst during;
        double rebuilding_s = 0;
        for (int round = 0; round < 3; ++round) {
            std::string ids;
            for (int i = 0; i < 50; ++i)
                ids += (i ? "," : "") + std::to_string(1 + (round * 977 + i * 131) % max_track);
            // A genre of this run's own, so that a library kept from an earlier run changes too.
            std::string edit =
                fmt::format(R"({{"req":{{"ids":[{}],"edit":{{"genre":"Banco {} {}"}},"write_files":false}}}})", ids,
                            getpid(), round);
            std::atomic<bool> done{false};
            std::thread editor([&] {
                auto t = Clock::now();
                auto r = desktop::invoke_and_wait(st, "tag_edit", edit);
                rebuilding_s += std::chrono::duration<double>(Clock::now() - t).count();
                if (!r) std::fprintf(stderr, "tag_edit: %s\n", r.error().c_str());
                done = true;
            });
            probe_failed += probe_until(st, done, during);
            editor.join();
        }
        Worst quiet = quiet_for(st, rebuilding_s);
        std::printf(
            "\nmain-thread commands during a correction rebuild of %lld tracks (3 edits, %.1f s each; load %s):\n",
            static_cast<long long>(tracks), rebuilding_s / 3, bench::load_text().c_str());
        std::printf("  %s (goal: under 20 ms: %s)  %s%s\n", worst_line(during).c_str(),
                    worst_of(during) < 20 ? "met" : "NOT MET", worst_each(during).c_str(),
                    probe_failed ? fmt::format(" ({} failed)", probe_failed).c_str() : "");
        std::printf("  the same with no rebuild running (%.1f s): %s  %s\n", rebuilding_s, worst_line(quiet).c_str(),
                    worst_each(quiet).c_str());
        fs::remove_all(data, ec);
    }
    if (!wait_only && lan_exchange_waits(st) != 0) ++failed;

    if (fresh && positional.empty())
        fs::remove(file), fs::remove(file.string() + "-wal"), fs::remove(file.string() + "-shm");
    return failed ? 1 : 0;
}
