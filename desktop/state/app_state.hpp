#pragma once
// The one record through which the shell, the command bodies and the background threads share
// the running application. Every member that changes has its own lock or is atomic; the
// comments beside the members say which lock guards what and in which order locks are taken.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/player.hpp"
#include "base/guarded.hpp"
#include "base/json/json.hpp"
#include "base/mutex.hpp"
#include "base/thread.hpp"
#include "core/library/db.hpp"
#include "core/library/records.hpp"
#include "desktop/shell/handle.hpp"
#include "desktop/state/play_queue.hpp"
#include "desktop/state/secret_store.hpp"
#include "desktop/state/session_files.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/state/sync_key.hpp"
#include "sync/lan/lan_state.hpp"

namespace quorvel::core {
class Watcher;
}
namespace quorvel::meta {
class Sources;
}

namespace quorvel::desktop {

class Updater;
struct MediaChannel;  // sending end towards the media-controls thread

// The sync side's working record (behind the `sync` lock).
struct SyncRuntime {
    std::optional<SyncKey> sync_key;          // the group key from `sync.key`; present: this device joined a group
    std::optional<std::string> handoff_from;  // the device this one took playback over from
    uint64_t handoff_at = 0;                  // Unix ms of that take-over
    bool publish_now_playing = false;         // the status thread publishes the now-playing record at once
    std::optional<std::string> last;          // Unix ms of the last sync pass, as decimal text
    // The account service's answer to the last account link start, until a token arrives.
    std::optional<json::Value> account_link;

    // The LAN service (restart_lan): its shared state while one was started and the port it
    // listens on (the server itself is `AppState::lan_keep`).
    std::optional<sync::lan::LanState> lan_service;
    std::optional<uint16_t> lan_port;
    std::optional<std::string> paired_flash;          // the device that just paired with this one's code
    std::map<std::string, json::Value> transfers;     // "<device>|<rel>" → {device, rel, have, size, at}
    std::map<std::string, uint64_t> incoming;         // device → files it is about to send
    std::vector<std::filesystem::path> pending_scan;  // received files the monitor scans
    // Paired device → Unix ms at which it last refused this one's exchange. The refusal proves
    // nothing (it carries no proof), so it is only said on the device's row, never stored.
    std::map<std::string, int64_t> refused;
};

// What the session save last wrote (behind the `session_save` lock).
struct SessionSaveState {
    std::optional<uint64_t> written_revision;  // the queue revision whose queue is in the file
    uint64_t queue_stamp = 0;                  // the `rev` the next position file carries
    std::optional<SavedPos> last_pos;          // the last position written
    std::optional<std::chrono::steady_clock::time_point> last_pos_at;
};

// One pending wake-up for one waiting worker. The waiter may wait on a share of the signal
// (`waiter`) that does not keep the signal's owner alive; the owner's end wakes it.
class WakeSignal {
    struct Shared {
        Mutex mu;
        std::condition_variable cv;
        bool pending GUARDED_BY(mu) = false;
    };

public:
    class Waiter {
    public:
        // Waits for a wake-up or the timeout; true when woken. Consumes the pending wake-up.
        template <class Rep, class Period>
        bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
            MutexLock lk(s_->mu);
            bool woke = lk.wait_for(s_->cv, timeout, [&]() REQUIRES(s_->mu) { return s_->pending; });
            s_->pending = false;
            return woke;
        }

    private:
        friend class WakeSignal;
        explicit Waiter(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        std::shared_ptr<Shared> s_;
    };

    WakeSignal() = default;
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    ~WakeSignal() { notify(); }

    void notify() {
        {
            MutexLock lk(s_->mu);
            s_->pending = true;
        }
        s_->cv.notify_one();
    }
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        return waiter().wait_for(timeout);
    }
    Waiter waiter() const { return Waiter(s_); }

private:
    std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

// The long-lived threads of the running application, each owned here: the set-up step starts
// them (the art workers start with the first cover asked for), and the end of the state or of
// the process stops them (stop_app_threads). Each holds the state by a plain reference or a
// copy of what it needs, which the owner keeps valid: the state's end stops and waits for them
// before any other member goes. The members are destroyed last to first, which is the order
// they are stopped in.
struct AppThreads {
    OwnedThread status;        // "quorvel-status" (desktop/threads/status.hpp)
    OwnedThread meta_worker;   // "quorvel-meta" (desktop/threads/meta_worker.hpp)
    OwnedThread sync_monitor;  // "quorvel-sync" (desktop/threads/sync_monitor.hpp)
    // The art scheme's requests, six at a time: a slow download never holds up a cover read
    // from disk (desktop/art/art_protocol.hpp).
    WorkerPool art{"quorvel-art", 6};
    OwnedThread update_checker;  // "quorvel-update" (desktop/update/updater.hpp)
    OwnedThread suggest;         // "quorvel-suggest" (desktop/suggest/suggest.hpp)
    // The long jobs a command starts and does not wait for, one at a time each, in the order
    // asked: the rebuild after a folder is removed (desktop/commands/app_commands.cpp) and the
    // download of an update (desktop/update/updater.hpp).
    WorkerPool rebuild{"quorvel-rebuild", 1};
    WorkerPool update_download{"quorvel-dl", 1};
    // The page's asynchronous commands (desktop/commands/dispatch.hpp), four of each kind: the
    // views and searches, and apart from them the long file and library work, so that it never
    // starves the views. Each job holds a share of the state, so the state cannot end while one
    // waits; one that holds the last share ends the state on its own worker. Stopped first:
    // they drive everything else.
    WorkerPool commands{"quorvel-cmd", 4};
    WorkerPool blocking_commands{"quorvel-cmdwait", 4};
};

// Owned by a shared pointer (threads that outlive a call, such as the scan job, take a share).
//
// A member behind a lock (a Guarded) is reached only through its guard (`auto lk =
// st.queue.lock();`): take the lock, copy or change what is needed, release it; no reference
// into a member outlives its guard. Where two locks are held at once they are taken
// in this order: sync, settings, session_save, queue, db. The two locks of file work,
// `sync_key_mu` and `settings_save_mu`, come before all of them; the art files' lock of
// core/art/art_files.hpp comes before db. The locks of `app`, `media`,
// `watcher` and `library_damaged` are leaves: nothing else is taken while one of them is held;
// `page_outbox` is held only around `app`.
// File and library work happens only under `db`, `session_save` (the session files) and
// `settings_save_mu` (the settings file); the other locks are held for copies and small edits.
struct AppState : std::enable_shared_from_this<AppState> {
    // Declared in reverse of the order in which they are released (C++ destroys members last
    // to first): the library connection goes first, then the player, whose release stops and
    // joins the audio thread.

    // Atomic. Set by start_scan with a swap (one scan at a time), cleared by the scan thread on
    // every path; read by the library statistics.
    std::atomic<bool> scanning{false};
    // Wakes the metadata worker: after a scan and when the network setting changes. The worker
    // waits on a share of it, so an idle worker never keeps the state alive.
    WakeSignal meta_wake;
    // Atomic. Set by the metadata worker while the disk is too full for it to store what it
    // finds; the page is told with the "disk-full" event, and a page that loads meanwhile by
    // app_info.
    std::atomic<bool> disk_full{false};
    // What SQLite said when a scan found the library file damaged; the page shows it (app_info).
    // A leaf lock, held only to copy or set the text.
    Guarded<std::optional<std::string>> library_damaged;
    // What the session save last wrote. Taken by save_session (which writes the session files
    // under it), the resume thread and clear_session.
    Guarded<SessionSaveState> session_save;
    // Set at start-up, never replaced; the updater keeps its own state.
    std::shared_ptr<Updater> updater;
    // Atomic. Set by the install command with a swap (one install at a time), cleared when the
    // install fails; a successful install ends the program.
    std::atomic<bool> installing{false};
    // The window layer's handle, null until the set-up step stores it. Events emitted before
    // are dropped (emit_event). Its lock is held for the call into the handle, which only
    // posts to the window layer's main loop and never calls back into the state.
    Guarded<std::shared_ptr<AppHandle>> app;
    // Whether the main window's page listens to events yet (it says so with app_ready), and the
    // events it must not miss that came before (emit_notice): the notices and the player's
    // errors, in order, the latest kKept of them. They go out once it listens.
    struct PageOutbox {
        static constexpr std::size_t kKept = 64;
        bool listening = false;
        std::deque<std::pair<std::string, std::string>> kept;  // event and payload (JSON text)
    };
    Guarded<PageOutbox> page_outbox;
    // The sync side's working record: the status thread and the sync commands.
    Guarded<SyncRuntime> sync;
    // The sending end towards the media-controls thread, null until the set-up step starts it.
    // Sending never blocks.
    Guarded<std::shared_ptr<MediaChannel>> media;
    // The folder watcher over the library folders (rewatch_folders). Releasing a watcher joins
    // its thread, so the old one is released after this lock.
    Guarded<std::shared_ptr<core::Watcher>> watcher;
    // The account token's protected storage; set at start-up, internally safe to share.
    std::unique_ptr<SecretStore> secrets;
    // One settings save at a time (copy, encode, write), so saves land in the order made; taken
    // before the settings lock, which is held only for the copy.
    Mutex settings_save_mu;
    // The settings file start-up could not read: moved aside at start (or, where that fails,
    // before any save writes over it), and told to the page until it has drawn the notice.
    std::optional<UnreadableSettings> settings_unreadable GUARDED_BY(settings_save_mu);
    // With `settings_unreadable`: the file was read, but an overlong text read as its default.
    bool settings_overlong GUARDED_BY(settings_save_mu) = false;
    // The last save failed (a read-only or full data folder): told to the page once, cleared by
    // the next save that succeeds.
    std::optional<UnsavedSettings> settings_unsaved GUARDED_BY(settings_save_mu);
    // One write of `sync.key` at a time (keep aside, write or remove, then the key in `sync`);
    // taken before the sync lock.
    Mutex sync_key_mu;
    // The `sync.key` start-up could not read: moved aside at start (or, where that fails,
    // before a key is written or the file removed), and told to the page until the Devices &
    // sync screen has drawn the notice (sync_status, notice_seen).
    std::optional<UnreadableFile> sync_key_unreadable GUARDED_BY(sync_key_mu);
    // The user's settings. Held only to copy or change them; never while writing the file.
    Guarded<AppSettings> settings;
    // Set at start-up, never replaced; internally shared.
    std::shared_ptr<meta::Sources> sources;
    // The play queue. Its revision tells the session save whether the queue changed. Commands
    // to the player may be sent under it (send never blocks); the player's status may be taken
    // under it.
    Guarded<PlayQueue> queue;
    // Atomic. Numbers the page's calls as the dispatcher is given them, and the plays that start
    // elsewhere (files opened with the program), in the order they come (next_asked): a play
    // whose tracks are read on a command worker replaces the queue only if no play asked after
    // it already has (PlayQueue::claim).
    std::atomic<uint64_t> asked{0};
    uint64_t next_asked() { return asked.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Set at start-up (null in tests that need no playback). The handle is safe from any
    // thread; no lock of its own at this level.
    std::unique_ptr<audio::Player> player;
    // Fixed at start-up.
    std::filesystem::path art_dir;
    std::filesystem::path data_dir;
    // The shared library connection, also the key-value store. The library's functions take no
    // lock of their own: the caller holds this one for the length of one call (or of one
    // read-then-write that must not interleave) and releases it before emitting events or
    // touching files. Its users are the writes, the key-value table and short reads (the main
    // thread's commands, the status thread, the sync side); long writers (scans, tag writes)
    // open a connection of their own instead, and the page's views read through `readers`.
    Guarded<core::Db> db;
    // Connections that only read the library file of `db`, for the views (read_library): a
    // view's statements hold none of `db`'s lock, so a click on the main thread never waits
    // behind a view. Two: two views read at once (they took turns at the library lock before)
    // and a third waits on its worker; each connection keeps prepared statements and kept
    // answers of its own (its page cache only while lent), which the program's memory counts,
    // so not one for each of the four view workers.
    // The file is named on first use, from `db`. Its own lock is a leaf, held only to take or
    // give back a connection. Closed when the command workers have stopped (stop_app_threads),
    // and by its own end.
    core::ReadConnections readers{2};
    // Atomic. The handle of `db`'s connection, for the page's time limit on it (run_body), which
    // only names the connection: kept by the first command that finds `db` open, under its lock
    // once, so that later commands (those of the main thread too) start their limit without
    // waiting for a worker's query. `db` is set once at start-up and never replaced.
    std::atomic<sqlite3*> db_handle{nullptr};
    // The running LAN server and its multicast-DNS announcement (restart_lan), kept for the life
    // of the process. Declared after `db` so that it goes first: releasing the server joins its
    // request threads, which use the library connection until then. A leaf lock.
    struct LanKeep {
        std::shared_ptr<void> server;
        std::shared_ptr<void> announcement;
    };
    Guarded<LanKeep> lan_keep;

    // Declared last, so released first: the threads stop before anything they use goes.
    AppThreads threads;

    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    // Stops the threads without a limit on the wait (stop_app_threads).
    ~AppState();
};

// Stops the long-lived threads in order: the command workers (a command under way is finished;
// those not yet begun are dropped unanswered; then the views' read connections close), the
// suggestion thread and the update checker (they use nothing of the state), the art workers
// (they read the library), the sync monitor (it starts scans and sync passes), the metadata
// worker, the status thread (it saves the session), then the media controls (the status thread
// was their sender): the state's channel to them is let go, which closes it and waits for their
// thread. Each is waited for at most `cap` (each pool `cap` in all); false when one was still
// running then, which only the end of the process may leave behind (it ends without destructors).
bool stop_app_threads(AppState& st, std::chrono::milliseconds cap);

// The library as a view reads it, for as long as this lives: one of the state's read-only
// connections, or the shared connection under its lock where none can be had (a library file
// not in write-ahead-log mode, or in memory; the end of the program).
class LibraryRead {
public:
    core::Db& operator*() const { return lease_ ? **lease_ : **shared_; }
    core::Db* operator->() const { return &**this; }

private:
    friend LibraryRead read_library(AppState& st);
    LibraryRead() = default;
    std::optional<core::ReadConnections::Lease> lease_;
    std::optional<Guarded<core::Db>::Guard> shared_;
};
// For work that only reads and may read much (the page's views and searches): its statements
// then go on beside the shared connection's users without holding its lock. Nothing else may be
// held meanwhile: like the library lock, a read connection is taken last. Work that writes, or
// that must see one state together with a write, uses `db`.
LibraryRead read_library(AppState& st);

// The player's settings from the settings and the queue's repeat mode (settings, then queue).
audio::PlayerSettings player_settings(AppState& st);
// A copy of the settings without the account token, for the page.
AppSettings settings_for_page(AppState& st);
// What the page says of a file start-up found unreadable: the name it is kept under, or why it
// could not be moved aside (it is then left as it is, and nothing is written over it).
struct FileNotice {
    std::optional<std::string> kept_as;
    std::string keep_error;  // when not kept
    bool overlong = false;   // settings.json was read, but a text too long to use read as its default
};
// Moves the unreadable `settings.json` and `sync.key` start-up found aside, so that the notice
// names files that are there; settings whose only fault was an overlong text are written back
// at once (without it), as they are in effect. A move that fails is said instead.
void keep_unreadable_files(AppState& st) EXCLUDES(st.settings_save_mu, st.sync_key_mu, st.settings);
// The notice of the unreadable settings file while the page has not drawn it (any number of
// callers may ask: a second window, or a call made before the page draws it, uses nothing up).
std::optional<FileNotice> settings_notice(AppState& st) EXCLUDES(st.settings_save_mu);
// The error of the last failed settings save, the first time only since a save last succeeded:
// the page tells the user once.
std::optional<std::string> take_unsaved_notice(AppState& st) EXCLUDES(st.settings_save_mu);
// Saves the current settings to `settings.json` (token to protected storage). An unreadable
// file found at start is kept aside first; while that fails nothing is written over it. A
// failure is returned and remembered for the page (take_unsaved_notice); the settings in memory
// stay as they are either way.
Status save_settings(AppState& st) EXCLUDES(st.settings_save_mu, st.settings);
// Writes `key` to `sync.key`, then makes it the key in use: both hold it or neither changed. An
// unreadable file found at start is kept aside first; while that fails nothing is written.
Status write_sync_key(AppState& st, const SyncKey& key) EXCLUDES(st.sync_key_mu, st.sync);
// Removes `sync.key` and the key in use; an unreadable file found at start is kept aside
// instead (it is not this device's key to remove).
Status remove_sync_key(AppState& st) EXCLUDES(st.sync_key_mu, st.sync);
// The notice of the unreadable `sync.key` while the Devices & sync screen has not drawn it.
std::optional<FileNotice> sync_key_notice(AppState& st) EXCLUDES(st.sync_key_mu);
// The page drew the notice ("settings" or "sync_key"): it is not said again. False for another name.
bool notice_seen(AppState& st, std::string_view notice) EXCLUDES(st.settings_save_mu, st.sync_key_mu);
// One of the 22 interface languages, from the `language` setting or the system's language.
std::string ui_language(AppState& st);
// Sends an event to every window; dropped while no application handle exists.
void emit_event(AppState& st, std::string_view event, const json::Value& payload);
// The same with an encoded payload whose key order must stay as written.
void emit_event_json(AppState& st, std::string_view event, std::string_view json_text);
// Sends an event the page must not miss (a notice, an error of the player's): while the main
// page does not listen yet it is kept, and sent in order once it does (page_listens).
void emit_notice(AppState& st, std::string_view event, const json::Value& payload);
void emit_notice_json(AppState& st, std::string_view event, std::string_view json_text);
// Whether the main page listens to events yet.
bool page_listening(AppState& st);
// The main page listens (its app_ready): the events kept for it go out first, in order.
void page_listens(AppState& st);

}  // namespace quorvel::desktop
