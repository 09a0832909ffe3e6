#include "desktop/startup/opened_files.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/queue/player_bridge.hpp"
#include "desktop/session/session.hpp"
#include "desktop/startup/audio_args.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/managed_state.hpp"
#include "desktop/window/handlers.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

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

size_t open_files(AppState& st, const std::vector<std::string>& args, const fs::path& cwd) {
    auto paths = collect_opened_paths(args, cwd);
    if (paths.empty()) return 0;
    std::vector<core::Track> tracks;
    {
        std::lock_guard lk(st.db.mu);
        tracks = resolve_opened_paths(st.db.value, paths);
    }
    log::info("quorvel_desktop::open_files", "abrir {} fichero(s); suena: {}", tracks.size(), tracks.front().path);
    play_tracks(st, std::move(tracks), 0, 0);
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
