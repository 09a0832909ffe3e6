#pragma once
// Bringing another device's documents into this library. Registers go through the library's
// register rule (the later stamp wins, an equal stamp keeps what is stored); play and skip
// counts of other devices merge by maximum into `sync_counts`, and the track's total play count
// and last play are recomputed from them; a now-playing record refreshes `devices` and may leave
// a hand-off notice for the status thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "core/library/db.hpp"
#include "sync/records/doc.hpp"

namespace quorvel::sync {

// How far from this device's clock a hand-off may lie and still take playback over.
inline constexpr int64_t kHandoffMaxAgeMs = 300'000;
inline constexpr int64_t kHandoffMaxAheadMs = 120'000;

// Applies one received document; the count of what it changed: each register applied, each track
// whose counters were written, 1 for another device's now-playing record. Runs under the caller's
// library lock, in short transactions as merge_doc_set does (none of its own inside a caller's
// transaction). A database error ends the merge; what was written before it stays.
Result<uint64_t> merge_docs(core::Db& db, const Doc& doc);
// The same with the wall-clock time given (milliseconds since 1970) for the hand-off window.
Result<uint64_t> merge_docs_at(core::Db& db, const Doc& doc, int64_t now_ms);

// Merges a received set of documents: the tracks of all of them in the order of their keys, the
// others document by document in key order. With `stop_at_failure` the first failure ends the
// merge (a sync pass: the peer's state is then incomplete); without it a failing document is
// passed over and the rest merged (a server taking what it can). Either way what was merged
// before a failure stays. What the library already holds is sorted out first in a read of its
// own, and the rest is written in short transactions of a few hundred tracks or registers each,
// with the user's writes waiting on other connections let in between two of them: none waits
// for more than one. Each transaction moves the stored clock to the stamps its work observed,
// so a merge cut short leaves the library as consistent as a finished one, and merging the
// same set again completes it.
struct MergeOutcome {
    uint64_t applied = 0;        // the sum of the merge counts
    uint64_t now_playing = 0;    // of those, the other devices' now-playing records stored
    std::optional<Error> error;  // the first failure
};
MergeOutcome merge_doc_set(core::Db& db, const DocMap& docs, bool stop_at_failure);

// The same for a set taken in one document at a time, as its sealed list is opened: what the
// library holds is read when the set is made, and each document added keeps only its part that
// can still change the library (between devices in step, next to nothing), so that a large set
// is never held whole beside what sorts it out. A key added again replaces the earlier document.
class ReceivedDocs {
public:
    explicit ReceivedDocs(core::Db& db);
    ~ReceivedDocs();
    ReceivedDocs(const ReceivedDocs&) = delete;
    ReceivedDocs& operator=(const ReceivedDocs&) = delete;

    void add(std::string key, Doc doc);
    // The caller's document, which must outlive `merge`, kept by reference when it goes whole.
    void add_ref(const std::string& key, const Doc& doc);
    // Writes the set as merge_doc_set does; once.
    MergeOutcome merge(bool stop_at_failure);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Both documents combined in memory by the same rules: the greater stamp wins and an equal one
// keeps a's, a present register wins over an absent one, counters by maximum, and a now-playing
// record by its `at`. Documents of different kinds give b.
Doc merge_docs_tree(const Doc& a, const Doc& b);

}  // namespace quorvel::sync
