#pragma once
// The library rebuild: derives display tags (raw tags under engine and user corrections),
// track keys, album grouping and rows, and the search index from `tracks` and `corrections`,
// writing everything in one transaction.
#include "base/error.hpp"
#include "core/library/db.hpp"
#include "core/library/kv.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::core {

// What a rebuild leaves under kRebuildKey (kv.hpp) when it read the tables after the last
// mark of a write: nothing is due. Raise the number whenever what a rebuild derives changes, so
// that every library is derived again once by the new rules.
inline constexpr std::string_view kRebuildDone = "done:1";

// Any SQLite error is passed up unchanged and leaves the tables as they were. If the tracks
// cannot all be read, nothing is written, so no album loses its cover or metadata state
// because its tracks were merely not read. Everything is read and compared before the write
// lock is taken; it is held only while the changes are written, so other connections' writes
// wait little. Rebuilds in one process run one at a time (this, rebuild_changed and
// rebuild_if_due). Once it has succeeded, the rebuild mark it found before it read (unless a
// writer has marked again since) becomes kRebuildDone.
Status rebuild_library(Db& db);

// rebuild_library unless the mark says that nothing is due; true when it rebuilt. What a full
// scan that changed nothing runs: a rebuild that failed or was cut short after its writes is
// made good, and nothing is rebuilt otherwise.
Result<bool> rebuild_if_due(Db& db);

// What a scan changed in `tracks`: the rows it wrote (new or updated) and the rows it removed,
// with where they were shown.
struct RemovedTrack {
    int64_t id = 0;
    std::optional<int64_t> album_id;
    std::string folder;
};
struct TrackChanges {
    std::vector<int64_t> written;
    std::vector<RemovedTrack> removed;
    // The rebuild mark these writes made, given only when the mark they replaced was
    // kRebuildDone: it becomes kRebuildDone again once they are rebuilt.
    std::string mark;
};

// The rebuild of what `changes` can reach: the changed tracks, the untagged tracks of their
// folders, their albums old and new and the search entries of those. The tables end as
// rebuild_library would leave them, given that they held a rebuild's result before the scan's
// writes (every writer of tracks and corrections rebuilds after it). Its cost and memory follow
// the changes, not the library (a scan hands it a batch at a time). Falls back to
// rebuild_library for tables it cannot vouch for. True when only the part was rebuilt, false
// when the whole library was.
Result<bool> rebuild_changed(Db& db, const TrackChanges& changes);

// The same inside the caller's open transaction, as one unit of it (its commit keeps the
// rebuild with the writes it rebuilds): true when it rebuilt. False when it wrote nothing: the
// tables call for the whole rebuild, or another rebuild of this process runs (it is not waited
// for while the caller holds the write lock); the caller then commits and calls rebuild_changed.
Result<bool> rebuild_changed_within(Db& db, const TrackChanges& changes);

// The indexes of `tracks` set aside while a scan writes most of a library (of 1,000 rows or more):
// every one but those that its writes and the rebuilds of its batches read (the paths', the albums'
// and the folders') and two that cost its writes next to nothing (the times added, which new rows
// follow in order, and the few untagged rows'; kept, they need not be made again). Such a scan
// moved each row's entries in every one of them twice (its own write, with the display values still
// to come, then its batch's rebuild), each to a random place, and each commit wrote nearly every
// page of them out again; made anew at its end, each is sorted once. restore() makes them again, in
// the order they had, or else the end does. While a scan of this process holds them aside, the
// views read the library without them and no other scan makes them again; a library left without
// them (the program ended during such a scan) has them made again by its next scan
// (restore_missing_track_indexes). Thread: the connection's.
class ScanIndexesAside {
public:
    // Drops them in a transaction of its own.
    static Result<std::unique_ptr<ScanIndexesAside>> set_aside(Db& db);
    ~ScanIndexesAside();
    ScanIndexesAside(const ScanIndexesAside&) = delete;
    ScanIndexesAside& operator=(const ScanIndexesAside&) = delete;
    // Makes them again in one transaction (once; later calls do nothing).
    Status restore();

private:
    explicit ScanIndexesAside(Db& db);
    void forget();  // no longer held aside in this process
    Db& db_;
    std::string file_;
    std::vector<std::pair<std::string, std::string>> indexes_;  // name and statement, in their order
    bool held_ = false;
};

// Makes the indexes of `tracks` the library lacks (track_index_statements) in one transaction,
// unless a scan of this process holds them aside; true when it made any.
Result<bool> restore_missing_track_indexes(Db& db);

// Lets go of the folded names rebuilds keep from one to the next in this process when the
// library holds more tracks than the whole rebuild memoises (a scan's batches reuse them; at the
// scan's end a large library's would hold the program's memory up for its whole run).
void let_fold_tables_go(size_t library_tracks);

}  // namespace quorvel::core
