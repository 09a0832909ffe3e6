#include "desktop/opened_files.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/scan/keys.hpp"
#include "core/tags/tags.hpp"
#include "desktop/app_state.hpp"
#include "desktop/handlers.hpp"
#include "desktop/managed_state.hpp"
// #include "desktop/queue.hpp"  // PENDING play_tracks

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

// Transient ids: one counter for the process, so they never repeat within a run and never meet
// the library's positive ids.
std::atomic<int64_t> g_next_transient_id{-1};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and two hexadecimal digits give that byte; everything else, a lone "%" included, stays.
std::string percent_decode_lenient(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string path_from_file_url(std::string_view arg) {
    std::string p = to_valid_utf8(percent_decode_lenient(arg.substr(7)));
    // The URL form of a drive path ("/C:/music/a.flac") loses its leading slash.
    if (p.size() >= 4 && p[0] == '/' && is_ascii_letter(p[1]) && p[2] == ':' && (p[3] == '/' || p[3] == '\\'))
        p.erase(0, 1);
    return p;
}

// The id stored under exactly this path text; nothing on no row, an error or a non-integer id.
std::optional<int64_t> track_id_by_path(core::Db& db, const std::string& path) {
    auto q = db.prepare("SELECT id FROM tracks WHERE path=?");
    if (!q) return std::nullopt;
    q->bind(1, path);
    auto row = q->step();
    if (!row || !*row || q->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return q->int64(0);
}

std::optional<core::Track> library_track(core::Db& db, const fs::path& path) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    if (ec) canon = path;
    for (const fs::path& form : {path, canon}) {
        auto id = track_id_by_path(db, to_valid_utf8(form.string()));
        if (!id) continue;
        // A row that exists but does not read as a track ends the search: the file then plays
        // as a transient track.
        core::SqlParams params{*id};
        auto rows = core::query_tracks(db, "t.id=?", "t.id", params);
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    }
    return std::nullopt;
}

template <class To, class From>
std::optional<To> widen(const std::optional<From>& v) {
    return v ? std::optional<To>(static_cast<To>(*v)) : std::nullopt;
}

}  // namespace

std::vector<fs::path> collect_opened_paths(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<fs::path> taken;
    std::vector<fs::path> canonical_taken;
    if (args.size() < 2) return taken;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.starts_with("--")) continue;
        fs::path p = arg.starts_with("file://") ? fs::path(path_from_file_url(arg)) : fs::path(arg);
        if (p.empty()) continue;
        if (p.is_relative()) p = cwd / p;
        std::error_code ec;
        fs::path canon = fs::canonical(p, ec);
        if (ec) canon = p;
        if (!fs::is_regular_file(p, ec) || ec) continue;  // follows links
        if (!core::is_audio_file(p)) continue;
        // fs::path compares component by component.
        if (std::find(canonical_taken.begin(), canonical_taken.end(), canon) != canonical_taken.end()) continue;
        canonical_taken.push_back(canon);
        taken.push_back(p);
    }
    return taken;
}

core::Track opened_file_track(const fs::path& path) {
    core::FileTags tags;
    tags.codec.clear();
    if (auto r = core::read_file_tags(path)) tags = std::move(*r);

    core::Track t;
    t.path = to_valid_utf8(path.string());
    if (tags.t_title) {
        t.title = *tags.t_title;
    } else {
        // stem() keeps a name whose only dot is its first character whole.
        t.title = to_valid_utf8(path.filename().stem().string());
    }
    t.artist = tags.t_artist.value_or("");
    t.album = tags.t_album.value_or("");
    t.album_artist = tags.t_album_artist.value_or("");
    t.genre = tags.t_genre.value_or("");
    t.year = tags.t_year;
    t.track_no = widen<int32_t>(tags.t_track);
    t.disc = widen<int32_t>(tags.t_disc);
    t.duration_ms = static_cast<int64_t>(tags.duration_ms);
    t.codec = tags.codec;
    t.bitrate = widen<int64_t>(tags.bitrate);
    t.sample_rate = widen<int64_t>(tags.sample_rate);
    t.bits = widen<int64_t>(tags.bits);
    t.lossless = tags.lossless;
    t.rg_track_gain = widen<double>(tags.rg_track_gain);
    t.rg_track_peak = widen<double>(tags.rg_track_peak);
    t.rg_album_gain = widen<double>(tags.rg_album_gain);
    t.rg_album_peak = widen<double>(tags.rg_album_peak);
    t.tkey = core::track_key(t.artist, t.title);
    // Drawn last, once per call, so every transient track built gets its own id.
    t.id = g_next_transient_id.fetch_sub(1);
    return t;
}

std::vector<core::Track> resolve_opened_paths(core::Db& db, const std::vector<fs::path>& paths) {
    std::vector<core::Track> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
        if (auto t = library_track(db, p)) {
            out.push_back(std::move(*t));
        } else {
            out.push_back(opened_file_track(p));
        }
    }
    return out;
}

std::optional<core::Track> resolve_saved_file(AppState& st, const fs::path& path) {
    std::error_code ec;
    auto s = fs::status(path, ec);
    if (ec || !fs::exists(s) || fs::is_directory(s)) return std::nullopt;
    std::lock_guard lk(st.db.mu);
    auto tracks = resolve_opened_paths(st.db.value, {path});
    return std::move(tracks.front());
}

size_t open_files(AppState& st, const std::vector<std::string>& args, const fs::path& cwd) {
    auto paths = collect_opened_paths(args, cwd);
    if (paths.empty()) return 0;
    std::vector<core::Track> tracks;
    {
        std::lock_guard lk(st.db.mu);
        tracks = resolve_opened_paths(st.db.value, paths);
    }
    log::info("quorvel_desktop::open_files", "abrir {} fichero(s); suena: {}", tracks.size(), tracks.front().path);
    // PENDING play_tracks(st, std::move(tracks), 0, 0);
    show_main_window(st);
    return paths.size();
}

void forward_opened_paths(const ManagedState& managed, const std::vector<std::string>& args, const fs::path& cwd) {
    auto st = managed.get();
    if (!st) return;  // before the set-up step: the launch is dropped
    open_files(*st, args, cwd);
    show_main_window(*st);
}

}  // namespace quorvel::desktop
