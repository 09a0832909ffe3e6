#pragma once
// The folder scan: brings `tracks` in line with the audio files under the library folders.
// New and changed files (by size and modification time) are read in parallel, all writes go
// in one transaction, then the library is rebuilt.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

struct ScanJob {
    std::string root;            // the library folder, as stored in folders.path
    std::filesystem::path path;  // what to walk: the root itself or a folder/file below it
};

struct WalkedFile {
    std::string root;
    std::string path;                   // full path as text (invalid UTF-8 replaced by U+FFFD)
    std::string native_path;            // the same path, unconverted (the bytes the system knows)
    int64_t size = 0;
    int64_t mtime_ms = 0;  // whole ms since 1970; 0 for earlier times
};

struct ScanReport {
    uint64_t seen = 0;
    uint64_t added = 0;
    uint64_t updated = 0;
    uint64_t removed = 0;
    uint64_t failed = 0;
    uint64_t ms = 0;
    bool operator==(const ScanReport&) const = default;
};

// Called with (done, total) from the reading threads, possibly several at once.
using ScanProgress = std::function<void(uint64_t done, uint64_t total)>;

// Full scan when `paths` is absent, else a subset scan of those folders or files. Nothing of
// the scan's writes is kept when it fails before its commit.
Result<ScanReport> scan_folders(Db& db, const std::optional<std::vector<std::filesystem::path>>& paths,
                                const ScanProgress& progress);

// The library folders, "SELECT path FROM folders ORDER BY path"; empty when unreadable.
std::vector<std::string> list_folders(Db& db);

// Drops a library folder and the tracks whose root it is, then rebuilds.
Status remove_library_folder(Db& db, const std::string& path);

// Threads the scan reads tags with for `files` changed files.
size_t scan_worker_count(size_t files);

// The steps of the scan, usable on their own.
struct StoredFile {
    int64_t id = 0;
    int64_t size = 0;
    int64_t mtime = 0;
};
using StoredFiles = std::unordered_map<std::string, StoredFile>;

Result<StoredFiles> load_stored_files(Db& db);
// Component-wise prefix test: /data/songs2 does not start with /data/songs.
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix);
// The first root (in list order) that `path` lies under.
std::optional<std::string> root_of_path(const std::vector<std::string>& roots, const std::filesystem::path& path);
std::vector<ScanJob> collect_scan_jobs(const std::vector<std::string>& roots,
                                       const std::vector<std::filesystem::path>& paths);
// Shortest path first; a job under (or equal to) an earlier kept one is dropped.
std::vector<ScanJob> keep_outer_jobs(std::vector<ScanJob> jobs);
// Walks one job, following links; a link back to an ancestor folder is skipped.
void walk_job(const ScanJob& job, std::vector<WalkedFile>& out);
bool file_changed(const StoredFiles& stored, const WalkedFile& f);
std::vector<const WalkedFile*> collect_changed_files(const StoredFiles& stored, const std::vector<WalkedFile>& walked);
bool job_unavailable(const std::vector<WalkedFile>& walked, const ScanJob& job);

}  // namespace quorvel::core
