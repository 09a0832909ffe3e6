#pragma once
// The requesting side of the LAN protocol: one client per peer address. Every request carries a
// fresh request code under the group's LAN key, and every answer but a 401 must carry the peer's
// server proof, so a device that does not hold the sync key can neither ask nor answer; an
// answer is read only once its proof holds, and never past what its route takes as a body. All
// operations block the calling thread (3 s to connect, 60 s per read); callers run them on
// worker threads, never on the interface thread.
//
// Failures keep the HTTP client's wording, which the sync screen sorts into its own words:
// "error sending request for url (…): " and "Connection" (nothing answered), "Read" or "Write"
// (the peer broke off), or "operation timed out" (it went silent for a whole read bound);
// "HTTP status client error (…)", "HTTP status server error (…)" and "HTTP status redirection
// (…)" for the statuses a request is refused with (the status in Error::code); "error decoding
// response body: …" for an answer that does not read or is longer than its route takes; and
// "bad_server_proof" for an answer that is not the group's. A refusal that carries no proof at
// all (a 401, or a 403 or 5xx given before any route: this device forgotten there, or LAN sync
// off there) is said as the refusal it reads as; unproven, it is taken for nothing more.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "core/library/db.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/records/catalog.hpp"
#include "sync/records/now_playing.hpp"

namespace quorvel::sync::lan {

struct LanClient {
    std::string base;  // "http://" + address unless the address starts with "http"
    std::string device_id;
    Key32 key{};
    // The longest silence a read or a write waits through.
    std::chrono::milliseconds read_timeout{60'000};
};

LanClient lan_client(std::string_view address, const Key32& key, std::string_view device_id);

// "<device>.<seconds>.<code>" for one request (seconds 0 before 1970).
std::string client_auth_value(const LanClient& c, std::string_view method, std::string_view path, int64_t seconds);

Status push_now_playing(const LanClient& c, const NowPlaying& np);
// Sends every local document, merges what the peer answers (stopping at the first failing
// merge) and returns the count of applied changes. Export and merge run on a connection of their
// own to `library` (the file), so no lock of a shared connection is held across them.
Result<uint64_t> sync_state_with_peer(const LanClient& c, const std::filesystem::path& library);
// The same with the file of `db`, whose lock is held only to read the file's name.
Result<uint64_t> sync_state_with_peer(const LanClient& c, Guarded<core::Db>& db);
Result<std::vector<CatalogItem>> fetch_catalog(const LanClient& c);
// Why a download failed: its text, worded as the other requests' failures are, and what failed.
struct DownloadError {
    enum class Kind : uint8_t {
        connection,  // no answer, or its body cut off
        proof,       // the answer did not carry the group's proof
        status,      // the answer's status is not a success (a redirect among them): `code` is it
        file,        // creating the folders or the part file, writing it or renaming: `code` is the errno
    };
    Kind kind = Kind::connection;
    std::string message;
    int code = 0;
    bool proven = false;  // the answer carried the group's proof (a refusal from the peer itself)
};
// Streams the file into "<dest stem>.quorvel-part" beside the destination and renames it over
// the destination when complete; on failure the part file stays and the destination is untouched.
// Only a success (2xx) with the peer's proof is written: nothing on disk is touched for any other
// answer, a redirect included (the copy is asked of this peer, and is not followed elsewhere).
std::expected<void, DownloadError> download_track(const LanClient& c, std::string_view tkey,
                                                  const std::filesystem::path& dest);

// The part file of a destination: the extension replaced by "quorvel-part" (a leading dot is
// no extension).
std::filesystem::path part_path_for(const std::filesystem::path& dest);

}  // namespace quorvel::sync::lan
