#pragma once
// Resumable uploads into the sync folder: the admission check, the chunk, status and finish
// answers and the state they share (which uploads finished and where they went, which track key
// each planned upload should have). The LAN server's routes read the request and send what these
// return; everything here blocks (file writes, hashes) and runs off the server's event threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "sync/files/plan.hpp"
#include "sync/records/plan.hpp"

namespace quorvel::sync {

// What the server's settings say about files, read under their lock by the caller.
struct FileSettings {
    bool serve_files = false;
    std::optional<std::filesystem::path> sync_folder;
};

// A finished answer: status and JSON body (members in byte order).
struct FileReply {
    int status = 200;
    std::string body;
    bool operator==(const FileReply&) const = default;
};

struct UploadTarget {
    std::filesystem::path folder;  // the sync folder at the time of the check
    std::string rel;               // the decoded path as the peer sent it, not sanitised
    std::filesystem::path part;    // where the bytes gather
};

// In order: files not served 403 "files_off"; no sync folder 409 "no_folder"; a bad upload id
// or a device id holding "/", "\" or ":" or too long for the part file's name 400 "bad_id";
// size outside 1..2^31 413 "too_large";
// `r` not unpadded base64url, not UTF-8 or refused as a path 400 "bad_rel". Touches no file.
std::expected<UploadTarget, FileReply> check_upload_target(const FileSettings& settings, std::string_view device,
                                                           const UploadQuery& q);

// Appends a chunk to a part file in the incoming folder of `folder` (made when missing), then
// forces it to storage. The incoming folder and the part file are never reached through a link.
Status append_chunk(const std::filesystem::path& folder, const std::filesystem::path& part, std::string_view bytes);

// What the routes report while files arrive.
struct FileNotice {
    enum Kind { Progress, Received } kind;
    std::string device;
    std::string rel;
    std::string path;   // Received: where the file now lies
    uint64_t have = 0;  // Progress: bytes held and declared
    uint64_t size = 0;
};

inline constexpr uint64_t kMaxChunk = 8u << 20;

class UploadStore {
public:
    struct Hooks {
        // Records a placed or found file as received from `device` (the library's received table);
        // called under the library's own lock by the hook, never with this store's locks held
        // other than the upload lock.
        std::function<void(const std::string& device, const std::string& tkey, int64_t size, const std::string& rel)>
            record;
        std::function<void(const FileNotice&)> notify;
        // Writes a chunk; append_chunk unless a test puts a failing disk in its place.
        std::function<Status(const std::filesystem::path& folder, const std::filesystem::path& part,
                             std::string_view bytes)>
            append;
        // Digest of a whole part file; sha256_file_hex unless a test makes it unreadable.
        std::function<Result<std::string>(const std::filesystem::path& part)> digest;
    };
    explicit UploadStore(Hooks hooks);

    // GET: {"have": n}, the size itself once the upload finished.
    FileReply status(const FileSettings& s, std::string_view device, const UploadQuery& q);
    // PUT: appends the chunk when `offset` is the present length and it fits in `size`.
    FileReply put(const FileSettings& s, std::string_view device, const UploadQuery& q, std::string_view chunk);
    // POST finish: checks the whole file and puts it in place, or recognises a copy already there.
    FileReply finish(const FileSettings& s, std::string_view device, const UploadQuery& q);

    // The track keys a device's latest plan expects, replacing that device's earlier ones.
    void set_planned(std::string_view device, const std::map<std::string, ExpectedUpload>& expected);
    std::optional<ExpectedUpload> planned(std::string_view device, std::string_view id) const;

    // Forgets finished uploads older than a day and plans older than a week, and deletes part
    // files in the folder's incoming folder untouched for a week (a peer that comes back later
    // starts those uploads again from 0, as after a restart).
    void expire(const std::optional<std::filesystem::path>& folder);
    static constexpr std::chrono::hours kFinishedKept{24};
    static constexpr std::chrono::hours kPlanKept{24 * 7};
    static constexpr std::chrono::hours kPartKept{24 * 7};

    // Test seam: the clock the tables are aged by.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

private:
    std::optional<std::string> finished_rel(const std::filesystem::path& part) const;
    void mark_finished(const std::filesystem::path& part, const std::string& rel);
    void record(std::string_view device, std::string_view id, uint64_t size, const std::string& rel);

    Hooks hooks_;
    // Serialises chunk writes and placements of all uploads. Taken before any other lock here.
    Mutex upload_lock_;

    struct Finished {
        std::string rel;
        std::chrono::system_clock::time_point at;
    };
    mutable Mutex finished_mu_;
    std::map<std::filesystem::path, Finished> finished_ GUARDED_BY(finished_mu_);

    struct Plan {
        std::map<std::string, ExpectedUpload> expected;
        std::chrono::system_clock::time_point at;
    };
    mutable Mutex planned_mu_;
    std::map<std::string, Plan, std::less<>> planned_ GUARDED_BY(planned_mu_);  // by device
};

// Deletes "*.part" files in the folder's incoming folder last written before `cutoff`.
void expire_part_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point cutoff);

}  // namespace quorvel::sync
