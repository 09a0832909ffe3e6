#pragma once
// The folder scan: brings `tracks` in line with the audio files under the library folders.
// New and changed files (by size and modification time) are read in parallel and written as
// they are read, in batches of one transaction each (one for a short scan), then the library is
// rebuilt.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    std::string path;  // full path as text (invalid UTF-8 replaced by U+FFFD)
    // The same path unconverted (the bytes the system knows) where it differs from `path`; empty
    // for a path that is valid text, which is nearly every one: a large walk holds each path once.
    std::string native_path;
    int64_t size = 0;
    int64_t mtime_ms = 0;  // whole ms since 1970; 0 for earlier times
    // Why the library cannot hold this file (a name that is not UTF-8, a path too long to
    // open); empty for every file it can. Such a file is counted as failed and never written.
    std::string refused;
    // The path as the system knows it.
    const std::string& native() const { return native_path.empty() ? path : native_path; }
};

// Whether a folder lies on a kernel pseudo file system (proc, sysfs, devtmpfs, cgroup and
// their kind), which the walk never enters. Given the open folder and its device and inode.
using PseudoFsCheck = std::function<bool(int dir_fd, uint64_t dev, uint64_t ino)>;
// The check from the folder's file-system type (and, for a tmpfs, whether it is devtmpfs).
bool on_pseudo_file_system(int dir_fd, uint64_t dev, uint64_t ino);

struct ScanOptions {
    PseudoFsCheck pseudo_fs;  // empty: on_pseudo_file_system (tests put a fake here)
    // A scan commits what it read in batches, each rebuilt at once (only what it changed, where
    // the library allows) while the reading goes on: the rebuild's work runs beside the reading
    // instead of after it, the library shows what the scan has found so far, and what a batch
    // holds in memory stays bounded. A batch is committed once it holds a share of the library
    // (a sixteenth, at least 256 rows, at most `batch_rows` or, while the indexes only the views
    // read are set aside, 2,048), or once `batch_interval` has passed since the one before (tests
    // make it 0: a batch for every row). A negative interval: one batch, however many files.
    // After a batch, `batch_committed` is called on the scanning thread, at most once an interval
    // (not for the last batch).
    std::chrono::milliseconds batch_interval{2000};
    size_t batch_rows = 8192;
    std::function<void()> batch_committed;
};

// Hidden tag-writing copies ("." + stem + ".quorvel-tmp." + extension) that the scan finds and
// deletes once they are this old: a writer killed or out of disk space left them.
inline constexpr int64_t kStaleCopyMs = 10 * 60 * 1000;
bool is_temp_copy_name(std::string_view name);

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

// Full scan when `paths` is absent, else a subset scan of those folders or files. A scan that
// fails keeps the batches committed before (each rebuilt) and nothing of the one it failed in;
// rows of files that are gone are removed by the last batch. After the last batch's own rebuild
// a full scan rebuilds the whole library only when a rebuild is due (rebuild_if_due: a write
// that no rebuild covered, as after a rebuild that failed).
Result<ScanReport> scan_folders(Db& db, const std::optional<std::vector<std::filesystem::path>>& paths,
                                const ScanProgress& progress, const ScanOptions& options = {});

// The library folders, "SELECT path FROM folders ORDER BY path"; empty when unreadable.
std::vector<std::string> list_folders(Db& db);

// Drops a library folder and the tracks whose root it is, then rebuilds.
Status remove_library_folder(Db& db, const std::string& path);
// The same without the rebuild (one short transaction), for callers that rebuild elsewhere.
Status remove_library_folder_rows(Db& db, const std::string& path);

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
// Only the rows of the files at or under the jobs' paths.
Result<StoredFiles> load_stored_files(Db& db, const std::vector<ScanJob>& jobs);
// Component-wise prefix test: /data/songs2 does not start with /data/songs.
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix);
// The first root (in list order) that `path` lies under.
std::optional<std::string> root_of_path(const std::vector<std::string>& roots, const std::filesystem::path& path);
std::vector<ScanJob> collect_scan_jobs(const std::vector<std::string>& roots,
                                       const std::vector<std::filesystem::path>& paths);
// Shortest path first; a job under (or equal to) an earlier kept one is dropped.
std::vector<ScanJob> keep_outer_jobs(std::vector<ScanJob> jobs);
// The walk's state shared by every job of one scan: the folders walked so far (by device and
// inode, so each is walked once however many links lead to it), the pseudo-file-system test and
// the library folders (a job's own root counts as one too), inside which alone leftover copies
// of the tag writer are removed.
class WalkState;
std::shared_ptr<WalkState> make_walk_state(const ScanOptions& options,
                                           const std::vector<std::string>& library_folders = {});
// Walks one job, following links; a folder met before (an ancestor, or one reached through
// another link) is walked only where a one-threaded depth-first walk of the jobs in order meets
// it first. Files the library cannot hold come with `refused` set.
void walk_job(const ScanJob& job, std::vector<WalkedFile>& out);
void walk_job(const ScanJob& job, std::vector<WalkedFile>& out, WalkState& state);
bool file_changed(const StoredFiles& stored, const WalkedFile& f);
std::vector<const WalkedFile*> collect_changed_files(const StoredFiles& stored, const std::vector<WalkedFile>& walked);
bool job_unavailable(const std::vector<WalkedFile>& walked, const ScanJob& job);

}  // namespace quorvel::core
