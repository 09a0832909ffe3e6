/*
 * Saves the play queue and position to two files and brings them back, paused, at the next start.
 * save_session writes the queue file when the queue's revision has changed, and the smaller
 * position file more often; a shared stamp tells whether the two belong together. resume_session
 * reads both, resolves each saved entry to a track that still exists, maps the saved place onto
 * what is left and loads the player. Code that needs both locks takes session_save before the
 * queue, and this order must be kept to avoid deadlock.
 */
#include "desktop/session/session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text/file_name.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/library/browse.hpp"
#include "core/library/lookup.hpp"
#include "core/scan/keys.hpp"
#include "core/tags/tags.hpp"
#include "desktop/player/player_bridge.hpp"
#include "sync/state/devices.hpp"

namespace quorvel::desktop {

namespace {
constexpr std::string_view kTarget = "quorvel_desktop";
// The most ids asked for in one query: 1200 ids go out as 500, 500 and 200.
constexpr size_t kChunk = 500;

int64_t wall_now(const SessionClocks& c) { return c.wall ? c.wall() : now_ms(); }
std::chrono::steady_clock::time_point mono_now(const SessionClocks& c) {
    return c.mono ? c.mono() : std::chrono::steady_clock::now();
}
// A negative time becomes 0; a bare cast would wrap it to a huge number.
uint64_t unsigned_ms(int64_t ms) { return ms > 0 ? static_cast<uint64_t>(ms) : 0; }

std::vector<SavedItem> saved_items(const std::vector<core::Track>& tracks) {
    std::vector<SavedItem> out;
    out.reserve(tracks.size());
    for (const auto& t : tracks) out.push_back(saved_item(t));
    return out;
}

// Whether the position file is due on this call (everything but the position compared first).
bool position_due(const SessionSaveState& s, const SavedPos& p, bool playing, bool force, bool queue_written,
                  std::chrono::steady_clock::time_point now) {
    if (force || queue_written || !s.last_pos || !s.last_pos_at) return true;
    const SavedPos& last = *s.last_pos;
    if (p.rev != last.rev || p.index != last.index || p.path != last.path || p.shuffle != last.shuffle ||
        p.repeat != last.repeat)
        return true;
    // The cast drops fractions, so 14.9 seconds count as 14 and the file is not yet due.
    if (playing) {
        auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_pos_at);
        return since.count() >= 15 && p.position_ms != last.position_ms;
    }
    // Subtracts the smaller from the larger, as unsigned values would wrap below zero. When
    // paused, a move from 5000 to 5900 is ignored, while one to 3500 differs by 1500 and is
    // written.
    uint64_t moved =
        p.position_ms > last.position_ms ? p.position_ms - last.position_ms : last.position_ms - p.position_ms;
    return moved > 1000;
}

using IdLookup = Result<std::optional<int64_t>> (*)(core::Db&, std::string_view);

// A saved entry that cannot be looked up (an unreadable library) is skipped like a missing one.
std::optional<core::Track> track_by_key_column(Guarded<core::Db>& db, IdLookup find_id, std::string_view value) {
    // One lock spans both queries, so the row cannot change hands between finding its id and
    // reading it.
    auto lk = db.lock();
    auto id = find_id(*lk, value);
    if (!id || !*id) return std::nullopt;
    return core::track_by_id(*lk, **id);
}

// Whether a path names a regular file (links followed), remembered per restore.
class RegularFileCache {
public:
    bool operator()(const std::string& path) {
        auto it = seen_.find(path);
        if (it != seen_.end()) return it->second;
        // With the error code passed in, a path that cannot be examined counts as not regular
        // instead of throwing.
        std::error_code ec;
        bool yes = std::filesystem::is_regular_file(std::filesystem::path(path), ec);
        seen_.emplace(path, yes);
        return yes;
    }

private:
    std::map<std::string, bool> seen_;
};

// Tries the strongest match first: the preloaded row with the saved id and path, then a row with
// that path, then one with the same tkey. Library matches count only if their file exists. An
// entry with an id of 0 or less was no library row, so after the path lookup it is rebuilt from
// the file itself.
std::optional<core::Track> resolve_one(const SavedItem& it, const TrackMap& by_id, Guarded<core::Db>& db,
                                       RegularFileCache& regular) {
    auto checked = [&](std::optional<core::Track> t) -> std::optional<core::Track> {
        if (t && regular(t->path)) return t;
        return std::nullopt;
    };
    if (it.id > 0) {
        // The id alone is not enough: if the row now carries another path, the lookup by path
        // decides.
        if (auto f = by_id.find(it.id); f != by_id.end() && f->second.path == it.path) return checked(f->second);
    }
    if (auto t = track_by_path(db, it.path)) return checked(std::move(t));
    if (it.id <= 0) {
        if (!regular(it.path)) return std::nullopt;
        return track_from_file(db, it.path);
    }
    if (it.tkey.empty()) return std::nullopt;
    return checked(track_by_tkey(db, it.tkey));
}

const char* repeat_text(audio::Repeat r) {
    switch (r) {
        case audio::Repeat::All: return "all";
        case audio::Repeat::One: return "one";
        default: return "off";
    }
}
}  // namespace

SavedItem saved_item(const core::Track& t) { return SavedItem{t.id, t.path, t.tkey}; }

Status write_saved_queue(const std::filesystem::path& data_dir, const SavedQueue& q) {
    return atomic_write(data_dir / kQueueFile, json::write(q));
}

Status write_saved_pos(const std::filesystem::path& data_dir, const SavedPos& p) {
    return atomic_write(data_dir / kPosFile, json::write(p));
}

// Does nothing when restoring is switched off or the player has no current item. A queue file that
// fails to write also stops the position file, so a position is not stamped for a queue that never
// reached the disk. The clocks can be replaced; unset ones fall back to the system's.
void save_session(AppState& st, const audio::PlayerStatus& status, bool force, const SessionClocks& clocks) {
    {
        auto lk = st.settings.lock();
        if (!lk->restore_session) return;
    }
    if (!status.index) return;

    // Held to the end, file writes included, so two saves, or a save and clear_session, cannot
    // interleave.
    auto save = st.session_save.lock();
    SessionSaveState& s = *save;
    std::optional<SavedQueue> queue_file;
    uint64_t rev = 0;
    std::string path;
    bool shuffle = false;
    audio::Repeat repeat = audio::Repeat::Off;
    {
        // The queue is locked just while it is copied, not during the slow writes below.
        auto ql = st.queue.lock();
        const PlayQueue& q = *ql;
        if (q.empty()) return;  // both files keep the last queue that had tracks
        rev = q.revision();
        // Comparing revisions avoids rewriting a long queue each time the position moves.
        if (!s.written_revision || *s.written_revision != rev) {
            SavedQueue sq;
            sq.rev = unsigned_ms(wall_now(clocks));
            sq.tracks = saved_items(q.tracks());
            if (q.shuffle() && q.unshuffled()) sq.original = saved_items(*q.unshuffled());
            queue_file = std::move(sq);
        }
        shuffle = q.shuffle();
        repeat = q.repeat();
        if (const core::Track* t = q.at(status.index)) path = t->path;
    }
    if (queue_file) {
        if (auto w = write_saved_queue(st.data_dir, *queue_file); !w) {
            log::warn(kTarget, "sesión: no se puede guardar la cola: {}", w.error().message);
            return;
        }
        // Recorded after the write succeeded, so a failed one is tried again on the next call.
        s.written_revision = rev;
        s.queue_stamp = queue_file->rev;
    }
    SavedPos p;
    // Repeats the stamp of the queue file. resume_session accepts the index only when the two are
    // equal.
    p.rev = s.queue_stamp;
    p.index = *status.index;
    p.path = std::move(path);
    p.position_ms = unsigned_ms(status.position_ms);
    p.shuffle = shuffle;
    p.repeat = repeat;
    p.saved_at = unsigned_ms(wall_now(clocks));
    auto now = mono_now(clocks);
    if (!position_due(s, p, status.playing, force, queue_file.has_value(), now)) return;
    if (auto w = write_saved_pos(st.data_dir, p); !w) {
        log::warn(kTarget, "sesión: no se puede guardar la posición: {}", w.error().message);
        return;
    }
    // Like the revision above, remembered only once written, because position_due compares against
    // what is on disk.
    s.last_pos = std::move(p);
    s.last_pos_at = now;
}

void mark_not_playing(AppState& st) {
    auto lk = st.db.lock();
    auto np = sync::load_now_playing_local(*lk);
    if (np && np->playing) {
        np->playing = false;
        sync::store_now_playing_local(*lk, *np);
    }
}

void finish_session(AppState& st) {
    // Forced, so the last position is written even if the 15 seconds are not up.
    if (st.player) save_session(st, st.player->status(), true);
    mark_not_playing(st);
}

std::optional<RestoredSession> restore_session(const std::filesystem::path& data_dir) {
    auto text = read_file(data_dir / kQueueFile);
    if (!text) return std::nullopt;
    auto q = json::read<SavedQueue>(*text);
    // Without a readable, non-empty queue there is no session. A missing or damaged position file
    // merely leaves pos empty, and the queue is still restored.
    if (!q || q->tracks.empty()) return std::nullopt;
    RestoredSession r{std::move(*q), std::nullopt};
    if (auto pt = read_file(data_dir / kPosFile)) {
        if (auto p = json::read<SavedPos>(*pt)) r.pos = std::move(*p);
    }
    return r;
}

void clear_session_files(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::remove(data_dir / kQueueFile, ec);
    std::filesystem::remove(data_dir / kPosFile, ec);
}

void clear_session(AppState& st) {
    // Taken before the files are removed, so a running save finishes first. Resetting the state
    // then makes the next save write both files anew.
    auto lk = st.session_save.lock();
    clear_session_files(st.data_dir);
    (*lk) = SessionSaveState{};
}

TrackMap load_tracks_chunked(Guarded<core::Db>& db, std::span<const int64_t> ids, const FetchTracks& fetch) {
    TrackMap out;
    for (size_t at = 0; at < ids.size(); at += kChunk) {
        auto slice = ids.subspan(at, std::min(kChunk, ids.size() - at));
        std::vector<core::Track> rows;
        {
            // Locked once per chunk, which lets other users of the database in between two chunks.
            // Ids without a row are simply absent from the result.
            auto lk = db.lock();
            rows = fetch ? fetch(*lk, slice) : core::tracks_by_id_list(*lk, slice);
        }
        for (auto& t : rows) {
            int64_t id = t.id;
            out.insert_or_assign(id, std::move(t));
        }
    }
    return out;
}

std::optional<core::Track> track_by_path(Guarded<core::Db>& db, std::string_view path) {
    return track_by_key_column(db, &core::track_id_by_path, path);
}

std::optional<core::Track> track_by_tkey(Guarded<core::Db>& db, std::string_view tkey) {
    return track_by_key_column(db, &core::track_id_by_tkey, tkey);
}

core::Track opened_file_track(const std::filesystem::path& path) {
    // Ids run -1, -2, -3 and so on within one process, so they cannot collide with the positive
    // ids of library rows. The counter is atomic because tracks may be built on several threads.
    static std::atomic<int64_t> next_id{-1};
    core::Track t;
    t.id = next_id.fetch_sub(1);
    t.path = to_valid_utf8(path.string());
    core::FileTags tags;
    // If the tags cannot be read, the defaults stay and the title comes from the file name without
    // its extension.
    if (auto r = core::read_file_tags(path)) tags = std::move(*r);
    const std::string stem(text::name_stem(to_valid_utf8(path.filename().string())));
    t.title = tags.t_title ? *tags.t_title : stem;
    t.artist = tags.t_artist.value_or("");
    t.album = tags.t_album.value_or("");
    t.album_artist = tags.t_album_artist.value_or("");
    t.genre = tags.t_genre.value_or("");
    t.year = tags.t_year;
    // Capped before the cast: 4294967295 becomes 2147483647 instead of a negative number.
    if (tags.t_track) t.track_no = static_cast<int32_t>(std::min<uint32_t>(*tags.t_track, INT32_MAX));
    if (tags.t_disc) t.disc = static_cast<int32_t>(std::min<uint32_t>(*tags.t_disc, INT32_MAX));
    t.duration_ms = static_cast<int64_t>(std::min<uint64_t>(tags.duration_ms, INT64_MAX));
    t.codec = tags.codec;
    if (tags.bitrate) t.bitrate = *tags.bitrate;
    if (tags.sample_rate) t.sample_rate = *tags.sample_rate;
    if (tags.bits) t.bits = *tags.bits;
    t.lossless = tags.lossless;
    if (tags.rg_track_gain) t.rg_track_gain = *tags.rg_track_gain;
    if (tags.rg_track_peak) t.rg_track_peak = *tags.rg_track_peak;
    if (tags.rg_album_gain) t.rg_album_gain = *tags.rg_album_gain;
    if (tags.rg_album_peak) t.rg_album_peak = *tags.rg_album_peak;
    t.tkey = core::track_key(t.artist, t.title);
    return t;
}

std::optional<core::Track> track_from_file(Guarded<core::Db>& db, const std::filesystem::path& path) {
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;  // missing, folder or link
    std::string text = to_valid_utf8(path.string());
    if (auto t = track_by_path(db, text)) return t;
    std::error_code ec;
    // The library may know the file by another spelling, for example when a parent folder is a
    // link, so the resolved path is tried before the file is treated as unknown.
    auto canon = std::filesystem::canonical(path, ec);
    if (!ec && canon != path) {
        if (auto t = track_by_path(db, to_valid_utf8(canon.string()))) return t;
    }
    return opened_file_track(path);
}

// Returns exactly one slot per saved entry, empty where nothing was found. resume_session depends
// on this to translate saved indexes.
std::vector<std::optional<core::Track>> resolve_saved_items(const std::vector<SavedItem>& items, Guarded<core::Db>& db,
                                                            const FetchTracks& fetch) {
    std::vector<int64_t> ids;
    for (const auto& it : items)
        if (it.id > 0) ids.push_back(it.id);
    // unique removes only neighbours that are equal, hence the sort: 5, 3, 5 becomes 3, 5 and each
    // row is loaded once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    TrackMap by_id = load_tracks_chunked(db, ids, fetch);

    RegularFileCache regular;
    std::set<std::string> taken;
    std::vector<std::optional<core::Track>> out;
    out.reserve(items.size());
    for (const auto& it : items) {
        auto t = resolve_one(it, by_id, db, regular);
        if (t && !taken.insert(t->path).second) t.reset();  // the same file twice plays once
        out.push_back(std::move(t));
    }
    return out;
}

// Closes the gaps while keeping the order, so a track's new index equals the place that
// resume_session counted for it.
std::vector<core::Track> collect_resume_items(std::vector<std::optional<core::Track>> resolved) {
    std::vector<core::Track> out;
    for (auto& t : resolved)
        if (t) out.push_back(std::move(*t));
    return out;
}

// Resolving may be slow and runs without the queue lock; the queue is taken only at the end, when
// the finished list is put in.
void resume_session(AppState& st) {
    const auto started = std::chrono::steady_clock::now();
    auto saved = restore_session(st.data_dir);
    if (!saved) return;
    const std::vector<SavedItem>& entries = saved->queue.tracks;
    auto resolved = resolve_saved_items(entries, st.db);

    // Place of each entry among the resolved tracks.
    std::vector<std::optional<size_t>> place(resolved.size());
    size_t count = 0;
    // For found, missing, found the places are 0, none, 1 and count is 2.
    for (size_t i = 0; i < resolved.size(); ++i)
        if (resolved[i]) place[i] = count++;
    if (count == 0) {
        log::info(kTarget, "sesión: ninguna de las {} pistas guardadas está disponible; se arranca vacío",
                  entries.size());
        return;
    }

    // The saved start entry and position.
    size_t entry = 0;
    uint64_t position = 0;
    const std::optional<SavedPos>& pos = saved->pos;
    if (pos) {
        // With equal stamps the index is exact, even if the path occurs twice. Otherwise the
        // position belongs to another version of the queue, and the first entry with the saved
        // path is used; if there is none, playback starts at the first entry from 0.
        if (pos->rev == saved->queue.rev && pos->index < entries.size()) {
            entry = static_cast<size_t>(pos->index);
            position = pos->position_ms;
        } else if (!pos->path.empty()) {
            auto it =
                std::find_if(entries.begin(), entries.end(), [&](const SavedItem& e) { return e.path == pos->path; });
            if (it != entries.end()) {
                entry = static_cast<size_t>(it - entries.begin());
                position = pos->position_ms;
            }
        }
    }
    // Mapped to the resolved list: the entry itself, else the next one that resolved, else the
    // last one before it.
    size_t start = 0;
    if (place[entry]) {
        start = *place[entry];
    } else {
        // The saved position belonged to the missing track. With places 0, none, none, 1 and entry
        // 1, the forward search gives start 1; if nothing follows, the backward search takes the
        // nearest earlier track.
        position = 0;
        std::optional<size_t> found;
        for (size_t i = entry + 1; i < place.size() && !found; ++i) found = place[i];
        for (size_t i = entry; i-- > 0 && !found;) found = place[i];
        start = found.value_or(0);
    }
    std::vector<core::Track> tracks = collect_resume_items(std::move(resolved));
    const int64_t duration = tracks[start].duration_ms;
    // A position at or past the end restarts the track. A duration of 0 sets no limit, and the
    // first test keeps the later cast to a signed value in range.
    if (position > static_cast<uint64_t>(INT64_MAX) || (duration > 0 && position >= static_cast<uint64_t>(duration)))
        position = 0;

    bool shuffle = false;
    audio::Repeat repeat = audio::Repeat::Off;
    std::optional<std::vector<core::Track>> original;
    if (pos) {
        repeat = pos->repeat;
        shuffle = pos->shuffle;
        // The pre-shuffle order is resolved separately and is left unset if none of its tracks
        // remain.
        if (shuffle && saved->queue.original) {
            auto orig = collect_resume_items(resolve_saved_items(*saved->queue.original, st.db));
            if (!orig.empty()) original = std::move(orig);
        }
    }
    const size_t skipped = entries.size() - count;
    size_t length = 0;
    {
        auto save = st.session_save.lock();
        auto ql = st.queue.lock();
        PlayQueue& q = *ql;
        // Checked under the lock that also covers the restore, since something may have been
        // queued while the entries were being resolved.
        if (!q.empty()) {
            log::info(kTarget, "sesión: ya suena otra cosa; no se restaura");
            return;
        }
        q.restore(std::move(tracks), std::move(original), shuffle, repeat);
        length = q.size();
        // The final false loads the track without starting it, unlike a normal play request.
        if (st.player)
            st.player->send(audio::PlayerCommand::Load{queue_items_from_tracks(q.tracks()), start,
                                                       static_cast<int64_t>(position), false});
        // The files hold this very queue: nothing to write until it changes.
        save->written_revision = q.revision();
        // If entries were skipped, the file on disk still has the longer list and its indexes no
        // longer fit. A stamp of 0 keeps later positions from matching it, so the next start
        // searches by path.
        save->queue_stamp = skipped == 0 ? saved->queue.rev : 0;
    }
    if (st.player) st.player->send(audio::PlayerCommand::Settings{player_settings(st)});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kTarget, "sesión restaurada en pausa: {} pistas ({} saltadas), pista {}, {} ms (en {} ms)", length,
              skipped, start + 1, position, took.count());
    json::Value payload = json::Value::object();
    payload["repeat"] = repeat_text(repeat);
    payload["shuffle"] = shuffle;
    // Sent after both locks are released.
    emit_event(st, "restored", payload);
}

bool spawn_resume_session(std::shared_ptr<AppState> st) {
    // Short-lived (the saved queue is read and loaded paused), holding a share of the state, so
    // nothing it touches can be gone before it ends.
    auto started = spawn_detached("quorvel-resume", 0, [st = std::move(st)] { resume_session(*st); });
    if (!started) log::warn(kTarget, "sesión: no se puede iniciar el hilo: {}", started.error().message);
    return started.has_value();
}

}  // namespace quorvel::desktop
