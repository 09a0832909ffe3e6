#pragma once
// The one record through which the shell, the command bodies and the background threads share
// the running application. Every member that changes has its own lock or is atomic.
// Lock order where two are held: sync, settings, session_save, queue; the library lock after
// sync or settings.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/player.hpp"
#include "base/json/json.hpp"
#include "core/library/db.hpp"
#include "core/library/records.hpp"
#include "desktop/session/session_files.hpp"
#include "desktop/state/secret_store.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/state/sync_key.hpp"
#include "desktop/window/app_handle.hpp"

namespace quorvel::core {
class Watcher;
}
namespace quorvel::meta {
class Sources;
}

namespace quorvel::desktop {

class Updater;
struct LanService;       // running LAN service (sync side)
struct MdnsAdvert;       // its multicast-DNS advertisement
struct AccountLink;      // a pending account device-authorisation session
struct MediaChannel;     // sending end towards the media-controls thread

struct PlayQueue {
    std::vector<core::Track> tracks;                      // play order
    std::optional<std::vector<core::Track>> unshuffled;   // order before shuffling
    bool shuffle = false;
    audio::Repeat repeat = audio::Repeat::Off;
};

struct SyncRuntime {
    std::optional<SyncKey> sync_key;
    std::shared_ptr<LanService> lan_service;
    std::optional<uint16_t> lan_port;
    std::shared_ptr<MdnsAdvert> lan_stop;
    std::optional<std::string> last;
    std::optional<std::string> paired_flash;
    std::optional<std::string> handoff_from;
    uint64_t handoff_at = 0;
    bool publish_now_playing = false;
    std::shared_ptr<AccountLink> account_link;
    std::vector<std::string> pending_scan;
    std::map<std::string, json::Value> transfers;
    std::map<std::string, uint64_t> incoming;
};

// What the session save last wrote (behind the `session_save` lock).
struct SessionSaveState {
    std::optional<uint64_t> written_revision;  // the queue revision whose queue is in the file
    uint64_t queue_stamp = 0;                  // the `rev` the next position file carries
    std::optional<SavedPos> last_pos;          // the last position written
    std::optional<std::chrono::steady_clock::time_point> last_pos_at;
};

// One pending wake-up for one waiting worker.
class WakeSignal {
public:
    void notify() {
        {
            std::lock_guard lk(mu_);
            pending_ = true;
        }
        cv_.notify_one();
    }
    // Waits for a wake-up or the timeout; true when woken. Consumes the pending wake-up.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(mu_);
        bool woke = cv_.wait_for(lk, timeout, [&] { return pending_; });
        pending_ = false;
        return woke;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
};

template <class T>
struct Locked {
    std::mutex mu;
    T value;
};

// Owned by a shared pointer (threads that outlive a call, such as the scan job, take a share).
struct AppState : std::enable_shared_from_this<AppState> {
    // Declared in reverse of the order in which they are released (C++ destroys members last
    // to first): the library connection goes first, then the player, whose release stops and
    // joins the audio thread.
    std::atomic<bool> installing{false};
    std::atomic<bool> scanning{false};
    WakeSignal meta_wake;
    std::atomic<uint64_t> queue_rev{0};
    // What SQLite said when a scan found the library file damaged; the page shows it (app_info).
    Locked<std::optional<std::string>> library_damaged;
    Locked<SessionSaveState> session_save;
    std::shared_ptr<Updater> updater;
    Locked<std::shared_ptr<AppHandle>> app;
    Locked<SyncRuntime> sync;
    Locked<std::shared_ptr<MediaChannel>> media;
    Locked<std::shared_ptr<core::Watcher>> watcher;
    std::unique_ptr<SecretStore> secrets;
    std::mutex settings_save_mu;  // one save at a time, copy to write, so saves land in order
    std::optional<UnreadableSettings> settings_unreadable;  // GUARDED_BY(settings_save_mu)
    Locked<AppSettings> settings;
    std::shared_ptr<meta::Sources> sources;
    Locked<PlayQueue> queue;
    std::unique_ptr<audio::Player> player;
    std::filesystem::path art_dir;
    std::filesystem::path data_dir;
    Locked<core::Db> db;
};

// The player's settings from the settings and the queue's repeat mode (settings, then queue).
audio::PlayerSettings player_settings(AppState& st);
// A copy of the settings without the account token, for the page.
AppSettings settings_for_page(AppState& st);
// The name the unreadable settings file is kept under, the first time only: the page tells the
// user once.
std::optional<std::string> take_settings_notice(AppState& st);
// Saves the current settings to `settings.json` (token to protected storage). An unreadable
// file found at start is kept aside first; while that fails nothing is written over it.
void save_settings(AppState& st);
// One of the 22 interface languages, from the `language` setting or the system's language.
std::string ui_language(AppState& st);
// Sends an event to every window; dropped while no application handle exists.
void emit_event(AppState& st, std::string_view event, const json::Value& payload);
// The same with an encoded payload whose key order must stay as written.
void emit_event_json(AppState& st, std::string_view event, std::string_view json_text);

}  // namespace quorvel::desktop
