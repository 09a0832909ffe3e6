#pragma once
// What every route of the LAN sync server shares: this device's identity, a snapshot of the
// settings and sync key the server works with, the library connection, the callbacks through
// which the server reports to the shell, and the tables of pairing and file transfers. Each
// request works on its own copy (`clone`): the texts are copied, every other member is a shared
// handle, so a change made through one copy is seen by all of them at once.
//
// Locks: the settings lock is held only to copy or rewrite members; the library lock (`db`) is
// taken before the settings lock where a route needs both. Callbacks run on the request's thread;
// the upload notices come under the upload lock of the file routes (sync/files/uploads.hpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/guarded.hpp"
#include "core/library/db.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/records/now_playing.hpp"

namespace quorvel::sync::lan {

// The server's view of the settings and the sync group.
struct LanSettings {
    std::string sync_mode;                             // "phrase", "account" or "lan"
    std::string device_name;                           // in hello, discovery and pairing answers
    std::optional<std::filesystem::path> sync_folder;  // absent when none could be found
    Key32 key{};                                       // the sync key
    bool lan_enabled = true;                           // false: every route answers 503 "off"
    bool serve_files = true;                           // false: catalogue and file routes refuse
};

// The state exchange, whose export and merge take about a second each on a large library, runs
// on a connection of its own to the library's file, so the lock the main thread's commands wait
// for is never held across them. The shared connection's lock is held only to read the file's
// name. Fails for an in-memory library, which no other connection can open.
Result<std::filesystem::path> library_file(Guarded<core::Db>& shared);
Result<core::Db> open_own_library(Guarded<core::Db>& shared);

// Transfer milestones, emitted to the page as the payload of `sync-files`.
struct FilePaired {
    std::string device, name;
};
struct FilePlanned {
    std::string device;
    uint64_t upload = 0, download = 0;
};
struct FileProgress {
    std::string device, rel;
    uint64_t have = 0, size = 0;
};
struct FileReceived {
    std::string device, rel, path;
};
struct FileSent {
    std::string device;
    int64_t fid = 0;
};
using FileEvent = std::variant<FilePaired, FilePlanned, FileProgress, FileReceived, FileSent>;
// {"kind":…, members in the order above}, compact.
std::string write_file_event(const FileEvent& e);

// The open pairing session (at most one).
struct PairSession {
    Secret16 secret{};
    int64_t created_at = 0;  // Unix ms
    uint32_t tries = 0;      // wrong proofs so far
    bool used = false;
};

struct LanState {
    std::string device_id;  // 16 lower-case hex digits
    std::string platform;   // kPlatform
    std::string version;    // the program version, for hello and discovery
    std::filesystem::path data_dir;
    // The shared library connection behind the library lock. Not owned: it belongs to whoever
    // started the server (the application state, a test's fixture), which releases the server,
    // and with it every request thread, before the connection.
    Guarded<core::Db>* db = nullptr;
    std::shared_ptr<Guarded<LanSettings>> settings;
    std::shared_ptr<std::function<void(NowPlaying)>> on_now_playing;
    std::shared_ptr<std::function<void(FileEvent)>> on_file_event;
    // A received state changed the library's user state (called once the merge is committed,
    // before the answer goes out).
    std::shared_ptr<std::function<void()>> on_merged;
    std::shared_ptr<Guarded<std::optional<PairSession>>> pairing;

    LanState clone() const { return *this; }
    // Copies of single settings members, each under the settings lock.
    LanSettings settings_copy() const;
    Key32 key() const;
};

// No-op callbacks, no pairing session.
LanState lan_state_new(Guarded<core::Db>& db, LanSettings settings, std::string device_id,
                       std::filesystem::path data_dir, std::string version);

}  // namespace quorvel::sync::lan
