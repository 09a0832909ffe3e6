#pragma once
// The file-transfer plan: which of a peer's files this device wants uploaded, which local files
// the peer should fetch, and how many offered files are already here. Each song is chosen at most
// once, best copy first; files travel only through the sync folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/guarded.hpp"
#include "core/library/db.hpp"
#include "sync/records/plan.hpp"

namespace quorvel::sync {

// What the matching rules see of one file, local or remote.
struct FileFacts {
    std::string tkey;               // stored key (local) or first computed key (remote)
    std::vector<std::string> keys;  // distinct track keys
    std::string qhash;              // empty when none
    int64_t duration_ms = 0;        // 0 when missing
    int64_t size = 0;
    int64_t bitrate = 0;
    bool lossless = false;
};

// Files indexed by track key and by size, so a test only looks at the records that could match.
class FileIndex {
public:
    void add(const FileFacts& f);
    // Whether an indexed record is the same content (equal quick hashes and sizes), the same song
    // (a shared key, durations within 3 s) or plausibly the same file by size (equal sizes of at
    // least 64 KiB, not two quick hashes, durations within 5 s).
    bool matches(const FileFacts& f) const;

private:
    std::vector<FileFacts> records_;
    std::unordered_map<std::string, std::vector<size_t>> by_key_;
    std::unordered_map<int64_t, std::vector<size_t>> by_size_;
};

// The track key and size a planned upload is expected to arrive with.
struct ExpectedUpload {
    std::string tkey;  // possibly empty
    int64_t size = 0;
    bool operator==(const ExpectedUpload&) const = default;
};

struct PlanOutcome {
    FilePlan plan;
    std::map<std::string, ExpectedUpload> expected;  // by upload id; a repeated id keeps the last
};

// 0 to 2 distinct track keys of the (artist, title) pairs, skipping a pair whose title is blank.
std::vector<std::string> item_track_key(std::string_view artist, std::string_view title, std::string_view tag_artist,
                                        std::string_view tag_title);

// Only reads: the library's tracks and the peer's rows of sync_received, and the local files it
// quick-hashes. Takes the library lock (`db`) only while it copies the rows; the files are read
// without it. Without a sync folder nothing is planned, but offered files already here are still
// counted.
Result<PlanOutcome> build_file_plan(Guarded<core::Db>& db, const std::optional<std::filesystem::path>& sync_folder,
                                    const PlanRequest& req);

}  // namespace quorvel::sync
