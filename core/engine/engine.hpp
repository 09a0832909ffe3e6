#pragma once
// The metadata engine over the library: the evidence of an album (raw tags, tracks in playing
// order, embedded and folder pictures), the album pass that identifies it and records the
// outcome (art status, cover files, ranked candidates, engine corrections of a single, metadata
// state with retry back-off), and the background worker that takes the due albums two at a time.
//
// Threads: every function BLOCKS (library statements, file reads, network requests through the
// metadata client, fingerprints); call them from the worker thread or a command's task, never
// from the window's main thread. The library lock (`EngineHost::db`) is taken for one step
// at a time and never held across identification or a download, so commands that use the
// shared connection interleave with the engine. No other lock is taken here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "base/json/json.hpp"
#include "core/library/album_evidence.hpp"
#include "core/library/covers.hpp"
#include "core/library/db.hpp"
#include "meta/identify/identify.hpp"

namespace quorvel::core {

// What the engine reaches of the running application.
struct EngineHost {
    Guarded<Db>& db;  // the shared connection behind the library lock
    std::filesystem::path art_dir;
    std::shared_ptr<const meta::Sources> sources;
    // Sends an event to the page ("art", "library-meta"); failures are the host's to ignore.
    std::function<void(std::string_view event, const json::Value& payload)> emit;
    // Unix milliseconds; tests move it by hand.
    std::function<int64_t()> now_ms;
    // Rebuilds the displayed tags after engine corrections. Empty: rebuild_library on `db`
    // under the library lock. The program rebuilds on a connection of its own instead, so a
    // rebuild of a large library never holds the lock the page's commands wait for.
    std::function<Status()> rebuild = {};
};

// ---------------------------------------------------------------------------------------------
// Evidence (reads only)

// The raw tags of a track: track_raw_tags (core/library/album_evidence.hpp).

// Picture files of the album folder and its scan sub-folders whose names say "cover" (or the
// album's title), best-named first.
std::vector<std::filesystem::path> folder_art_candidates(const std::string& folder, const std::string& album_title);
int folder_art_rank(const std::filesystem::path& path);

// Nothing when the album row is gone or it has no tracks. Takes the library lock (`db`) only while it reads the rows;
// the pictures (embedded in the first three tracks, then at most two folder files, regular and within
// kMaxPictureFileBytes) are read without it.
std::optional<meta::AlbumInput> process_album(Guarded<Db>& db, int64_t album_id);

// ---------------------------------------------------------------------------------------------
// The pass

// "Front", "Back", "Booklet", "Medium", "ArtistPhoto", "Other".
std::string_view art_kind_name(meta::ArtKind kind);
// The album's art_status for a decision: "local", "auto", "proposed", "user", "rejected", else
// "missing".
std::string_view art_status_text(meta::ArtDecision d);

// The writes of the album's metadata and cover state (set_meta_state, record_pass_cover ...)
// are core/library/covers.hpp's; the engine's corrections are set_engine_correction
// (core/library/album_evidence.hpp).

// How the services answered a pass's searches.
enum class PassSearches {
    none,      // nothing asked (offline, no tracks, a failure before the searches), or some
               // searches failed while others found releases
    answered,  // every search asked was answered (whether or not it found anything)
    failed,    // no release found while some searches failed: the album was not looked at in full
};

// The worker's pass. A failure is logged and leaves "failed" with one try more, and no "art"
// event is sent. A pass that found no release while some of its searches failed (offline and
// not cached, a service down) ends "failed" with one try more as well, so that the back-off
// brings the album back, or "done" once that try would be its last (record_pass_cover). Its
// result says whether the album's end ("done" or "failed") is in the library, and how its
// searches went: the error is the one that kept even the failure from being stored (a full
// disk), and then nothing is logged here: the caller remembers the album instead (see
// WorkerMemory).
Result<PassSearches> album_meta_pass(EngineHost& host, int64_t album_id, const meta::IdentifyOptions& options);
// The research command's pass: a cover the user chose or rejected no longer holds, always
// online; an error is given back (and the album's meta_state is left as it was).
Status research_album_pass(EngineHost& host, int64_t album_id);

// ---------------------------------------------------------------------------------------------
// The worker

inline constexpr std::chrono::seconds kMetaIdleWait{20};
inline constexpr size_t kAlbumsPerCycle = 2;

// The due albums: albums_needing_meta (core/library/covers.hpp).

struct WorkerHooks {
    // The host for one cycle, held while the cycle runs and let go before the worker waits;
    // null once the application is gone, which ends the loop.
    std::function<std::shared_ptr<EngineHost>()> host;
    // Read each cycle: false exactly when the network setting is "never".
    std::function<bool()> online;
    // Waits for a wake-up or `timeout`, whichever comes first.
    std::function<void(std::chrono::milliseconds timeout)> idle_wait;
    // Checked between cycles: true ends the loop (tests).
    std::function<bool()> stop;
    // Checked before each cycle: while true no cycle starts and the worker waits as after an
    // empty one (a wake-up ends the wait). The program pauses the worker while a scan runs: its
    // passes wrote to the library between the scan's batches and lost the write lock to them
    // ("database is locked"), read the files the scan was reading and identified albums the scan
    // had not finished filling; the scan wakes the worker when it ends.
    std::function<bool()> paused;
    // Told true once when the findings of a cycle cannot be stored because the disk is full,
    // and false once the ends of a cycle are stored again after that.
    std::function<void(bool full)> disk_full;
};

// What the worker keeps in memory from one cycle to the next. An album whose failure could not
// be stored (the disk is full) is still "new" in the library, which would give it again at once,
// or "queued", which would never give it again: it waits here instead, on the back-off a stored
// failure would have had, and is taken from here when that has passed.
struct WorkerMemory {
    struct Held {
        int tries = 0;
        int64_t due_ms = 0;
    };
    std::map<int64_t, Held> held;  // album id → its failures not stored
    // Albums whose last pass could not search (PassSearches::failed). When a later pass finds
    // the searches answered again, those waiting are taken at once, before the library's due
    // albums, whatever their back-off or re-check says. An album taken so is taken so only once
    // until a pass of it ends otherwise: where a service fails for some albums only, the passes
    // of others would bring it back without end.
    enum class SearchWait { waiting, wake, woken };
    std::map<int64_t, SearchWait> search_waits;
    // Since the last cycle whose ends were all stored: the trouble was logged; `disk_full` was
    // told true.
    bool logged = false;
    bool told_full = false;
    bool pause = false;  // the last cycle could not store an end: wait before the next one
};

// One cycle: selects at most two due albums (held ones whose back-off has passed first, then
// those woken because searches answer again, then the library's due ones not held in `memory`),
// marks them "queued", runs their passes at once and emits "library-meta" once both ended. False
// (and no event) when no album was due; the caller then waits.
bool meta_worker_cycle(EngineHost& host, const WorkerHooks& hooks, WorkerMemory& memory);
// The worker: albums left "queued" by an earlier end of the program are "new" again and the
// covers it staged and never placed are removed (remove_stray_staged_art), then it
// cycles until `stop` or until `host` gives none, waiting `kMetaIdleWait` (or for a wake-up)
// after an empty cycle or one whose outcome could not be stored.
void meta_worker(const WorkerHooks& hooks);

}  // namespace quorvel::core
