#include "desktop/startup/opened_files.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/library/lookup.hpp"
#include "desktop/handlers/handlers.hpp"
#include "desktop/player/player_bridge.hpp"
#include "desktop/session/session.hpp"
#include "desktop/startup/audio_args.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/managed_state.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

std::optional<core::Track> library_track(core::Db& db, const fs::path& path) {
    std::error_code ec;
    fs::path canon = fs::canonical(path, ec);
    if (ec) canon = path;
    for (const fs::path& form : {path, canon}) {
        // A library that cannot be read counts as not holding the file: it plays as a
        // transient track all the same.
        auto id = core::track_id_by_path(db, to_valid_utf8(form.string()));
        if (!id || !*id) continue;
        // A row that exists but does not read as a track ends the search: the file then plays
        // as a transient track.
        return core::track_by_id(db, **id);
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
        auto lk = st.db.lock();
        tracks = resolve_opened_paths(*lk, paths);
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
