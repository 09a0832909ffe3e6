#pragma once
// When the LAN sync service runs and with which settings, and the callbacks through which it
// reports to the page. The service, once started, runs until the process ends; later calls
// only hand it new settings (switching it "off" when LAN sync or the key goes away).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sync/lan/lan_state.hpp"

namespace quorvel::desktop {

struct AppState;

inline constexpr uint16_t kLanPort = 47821;

// The address and port the server binds: QUORVEL_LAN_ADDR (default all IPv4 interfaces) and
// QUORVEL_LAN_PORT (default 47821; 0 lets the system choose). Tests bind 127.0.0.1.
std::string lan_bind_address();
uint16_t lan_preferred_port();

// The sync folder setting when set and not empty, else the first existing of the Music folder,
// ~/Música and ~/Music.
std::optional<std::filesystem::path> sync_folder_path(AppState& st);

// Starts the service once (a sync key present and LAN sync on), otherwise rewrites the running
// service's settings. Returns at once: binding and announcing run on a thread of their own.
void restart_lan(AppState& st);

// The hosts a pairing link names: this machine's usable IPv4 addresses, or the bound address
// when the server listens on one address only.
std::vector<std::string> pairing_hosts();

// The callbacks (also called by tests): a peer's now-playing record (emits "handoff" when the
// peer plays and did not take over from this device) and a transfer milestone.
void on_peer_now_playing(AppState& st, const std::string& own_id, const sync::NowPlaying& np);
void on_lan_file_event(AppState& st, const sync::lan::FileEvent& e);

}  // namespace quorvel::desktop
