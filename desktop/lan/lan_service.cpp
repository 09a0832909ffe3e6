/*
 * Builds the LAN sync service out of the application's settings, key and library, and turns what
 * peers report into page events. A start goes through restart_lan, which gathers the settings,
 * wires the callbacks, stores the service in the sync state and leaves binding to start_lan_server
 * on a detached thread. A stored lan_service therefore means starting or running, and both failure
 * paths clear it so that a later call can try again. Locks on settings, library and sync are held
 * one after another in short blocks; the service's own settings lock is taken inside the sync
 * lock.
 */
#include "desktop/lan/lan_service.hpp"

#include <glib.h>

#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/version.hpp"
#include "core/library/kv.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/library_rebuild.hpp"
#include "sync/lan/discovery.hpp"
#include "sync/lan/pairing.hpp"
#include "sync/lan/router.hpp"
#include "sync/lan/server.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view kTarget = "quorvel_desktop::commands";

// The error_code overload turns an unreadable or missing path into false instead of an exception.
bool is_dir(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

// Binds, announces and records the outcome; runs on a thread of its own.
void start_lan_server(std::shared_ptr<AppState> st, sync::lan::LanState lan) {
    auto server = sync::lan::LanServer::start(sync::lan::lan_router(lan.clone()),
                                              sync::lan::LanListen{lan_bind_address(), lan_preferred_port()});
    if (!server) {
        log::warn(kTarget, "LAN: {}", server.error().message);
        auto lk = st->sync.lock();
        // Without a listening server the stored service is dropped; otherwise the next restart_lan
        // would only rewrite its settings and not bind again.
        lk->lan_service.reset();
        return;
    }
    // Asked of the server and not of lan_preferred_port, since a preferred port of 0 is settled
    // only by binding. It has to be read before the server is moved from below.
    const uint16_t port = (*server)->port();
    auto announced = sync::lan::mdns_register(lan, port);  // unannounced on failure: peers can use the address
    // A shared_ptr<void> keeps the deleter of the real type, so the state can hold server and
    // announcement without knowing their classes.
    std::shared_ptr<void> keep_server(std::move(*server));
    std::shared_ptr<void> keep_announcement;
    if (announced) keep_announcement = std::shared_ptr<void>(std::move(*announced));
    // Declared outside the locked block so that a previous server and announcement are destroyed
    // when this function ends, after the lan_keep lock is released.
    AppState::LanKeep earlier;
    {
        auto lk = st->lan_keep.lock();
        earlier = std::exchange(*lk, AppState::LanKeep{std::move(keep_server), std::move(keep_announcement)});
    }
    {
        auto lk = st->sync.lock();
        lk->lan_port = port;
    }
    log::info(kTarget, "LAN: escuchando en {}", port);
}

}  // namespace

std::string lan_bind_address() {
    const char* v = std::getenv("QUORVEL_LAN_ADDR");
    return v && *v ? std::string(v) : std::string("0.0.0.0");
}

// An empty value, trailing text or a number outside 0 to 65535 gives kLanPort: "80x" stops at the
// x and 70000 is too large, while "0" is kept. A number too long for strtol comes back as the
// largest or smallest long and so fails the range check too.
uint16_t lan_preferred_port() {
    const char* v = std::getenv("QUORVEL_LAN_PORT");
    if (!v || !*v) return kLanPort;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end || n < 0 || n > 65535) return kLanPort;
    return uint16_t(n);
}

std::vector<std::string> pairing_hosts() {
    const std::string addr = lan_bind_address();
    // The wildcard address is no destination a peer could connect to, so it is replaced by the
    // machine's own addresses.
    if (addr != "0.0.0.0") return {addr};
    return sync::lan::local_ipv4_addrs();
}

std::optional<std::filesystem::path> sync_folder_path(AppState& st) {
    {
        auto lk = st.settings.lock();
        const auto& f = lk->sync_folder;
        // The path is copied while the lock is held. A configured folder is returned even when it
        // doesn't exist; only the guesses below are checked on disk.
        if (f && !f->empty()) return std::filesystem::path(*f);
    }
    const char* home = g_get_home_dir();
    if (!home || !*home) return std::nullopt;
    if (const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC); music && is_dir(music))
        return std::filesystem::path(music);
    for (const char* name : {"Música", "Music"}) {
        auto p = std::filesystem::path(home) / name;
        if (is_dir(p)) return p;
    }
    return std::nullopt;
}

void on_peer_now_playing(AppState& st, const std::string& own_id, const sync::NowPlaying& np) {
    if (!np.playing || np.handoff_from == own_id) return;
    emit_event_json(st, "handoff", sync::write_now_playing(np));
}

void on_lan_file_event(AppState& st, const sync::lan::FileEvent& e) {
    {
        auto lk = st.sync.lock();
        SyncRuntime& sr = *lk;
        std::visit(Overload{
                       [&](const sync::lan::FilePaired& p) {
                           sr.paired_flash = p.name;
                           // The flash name and the end of the pairing change under one sync lock,
                           // so a reader holding that lock sees both or neither.
                           if (sr.lan_service) sync::lan::pairing_cancel(*sr.lan_service);
                       },
                       [&](const sync::lan::FilePlanned& p) { sr.incoming[p.device] = p.upload; },
                       [&](const sync::lan::FileProgress& p) {
                           json::Value v = json::Value::object();
                           v["device"] = p.device;
                           v["rel"] = p.rel;
                           v["have"] = json::Value((unsigned long long)p.have);
                           v["size"] = json::Value((unsigned long long)p.size);
                           v["at"] = json::Value((long long)now_ms());
                           // Keyed by device and relative path, so each progress report replaces
                           // the one before, and the received event finds the same entry to erase.
                           sr.transfers[p.device + "|" + p.rel] = std::move(v);
                       },
                       [&](const sync::lan::FileReceived& p) {
                           sr.transfers.erase(p.device + "|" + p.rel);
                           // The count stops at zero: with 2 planned files, a third received one
                           // leaves it at 0. A device that announced no plan has no entry, and
                           // none is created.
                           if (auto it = sr.incoming.find(p.device); it != sr.incoming.end() && it->second > 0)
                               --it->second;
                           sr.pending_scan.emplace_back(p.path);
                       },
                       [&](const sync::lan::FileSent&) {},
                   },
                   e);
    }
    // Emitted once the sync lock is released, so page delivery doesn't hold up other users of the
    // sync state.
    emit_event_json(st, "sync-files", sync::lan::write_file_event(e));
}

void restart_lan(AppState& st) {
    std::optional<SyncKey> key;
    {
        auto lk = st.sync.lock();
        // Copied out, because the key is needed again after this lock is gone.
        key = lk->sync_key;
        if (!key) {
            if (auto& svc = lk->lan_service) {
                auto sl = svc->settings->lock();
                sl->lan_enabled = false;
            }
            return;
        }
    }
    sync::lan::LanSettings ls;
    {
        auto lk = st.settings.lock();
        ls.sync_mode = lk->sync_mode;
        ls.device_name = lk->device_name;
        ls.lan_enabled = lk->lan_enabled;
        ls.serve_files = lk->serve_files;
    }
    // Called outside the block above because sync_folder_path takes the settings lock itself.
    ls.sync_folder = sync_folder_path(st);
    std::copy(key->begin(), key->end(), ls.key.begin());
    {
        auto lk = st.sync.lock();
        // This comes before the lan_enabled test so that a running service also learns that it was
        // switched off.
        if (auto& svc = lk->lan_service) {
            auto sl = svc->settings->lock();
            (*sl) = ls;
            return;
        }
    }
    if (!ls.lan_enabled) return;
    std::string own_id;
    {
        auto lk = st.db.lock();
        // The library lock covers just this read; the id is then copied into the service and the
        // now-playing callback.
        own_id = core::device_id(*lk);
    }
    // The service uses the application's connection and its lock without owning them: the
    // server is released before the connection (AppState::lan_keep), and an owning handle would
    // keep the application state alive from inside itself.
    auto self = st.shared_from_this();
    sync::lan::LanState lan = sync::lan::lan_state_new(st.db, ls, own_id, st.data_dir, std::string(kVersion));
    // The callbacks hold the state weakly: once it is gone, lock() gives null and a late report is
    // ignored.
    std::weak_ptr<AppState> weak = self;
    *lan.on_now_playing = [weak, own_id](sync::NowPlaying np) {
        if (auto s = weak.lock()) on_peer_now_playing(*s, own_id, np);
    };
    *lan.on_file_event = [weak](sync::lan::FileEvent e) {
        if (auto s = weak.lock()) on_lan_file_event(*s, e);
    };
    // A peer's posted state changed the library: as after this device's own sync pass.
    *lan.on_merged = [weak] {
        if (auto s = weak.lock()) library_changed_by_sync(*s);
    };
    {
        auto lk = st.sync.lock();
        // Stored before the thread starts, so that a failed bind clears this entry and not one
        // written after the failure.
        lk->lan_service = lan.clone();
    }
    // Short-lived: it binds the server, announces it and hands both to the state, then ends.
    // It holds a share of the state, so nothing it touches can be gone before it ends.
    if (!spawn_detached("quorvel-lanup", 0, [self, lan] { start_lan_server(self, lan); })) {
        // No thread means nothing will ever bind, so the entry is taken back as after a failed
        // bind.
        auto lk = st.sync.lock();
        lk->lan_service.reset();
    }
}

}  // namespace quorvel::desktop
