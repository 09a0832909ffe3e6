/*
 * Compares a peer's items with the library's tracks and turns the differences into an upload list
 * and a download list. Both sides are first reduced to FileFacts, so one set of matching rules
 * serves both directions: the local index tells what is already here, the remote index what the
 * peer already has, and a small index inside each pass keeps out further copies of a song it has
 * dealt with. Local quick hashes must be filled in before the local index is built, because the
 * index stores copies of the facts. Rows already received from this peer hold files back in both
 * passes.
 */
#include "sync/files/plan.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "core/library/devices.hpp"
#include "core/library/peer_files.hpp"
#include "core/scan/keys.hpp"
#include "sync/files/paths.hpp"
#include "sync/files/quick_hash.hpp"

namespace quorvel::sync {

namespace {

constexpr size_t kMaxItems = 200000;
constexpr int64_t kSmallestCandidate = 102400;
constexpr int64_t kShortestTrackMs = 30000;  // 1..29,999 ms are jingles and clips, not songs
constexpr int64_t kKeyToleranceMs = 3000;
constexpr int64_t kSizeToleranceMs = 5000;
constexpr int64_t kSmallestSizeMatch = 65536;
// 2,147,483,648 bytes, itself allowed. check_upload_target refuses anything larger with the same
// limit, so a plan does not ask for a file that would be turned away for its size.
constexpr int64_t kLargestUpload = int64_t{1} << 31;

// A duration of 0 is unknown and agrees with every other. Otherwise the limit is inclusive: with a
// tolerance of 3,000, 200,000 and 203,000 agree, 200,000 and 203,001 do not.
bool close_enough(int64_t a, int64_t b, int64_t tolerance) {
    if (a == 0 || b == 0) return true;
    return (a > b ? a - b : b - a) <= tolerance;
}

// Zero means the duration is missing, so such a file stays a candidate; 30,000 ms is the first
// known duration that passes.
bool excluded_duration(int64_t ms) { return ms >= 1 && ms < kShortestTrackMs; }

bool shares_key(const FileFacts& a, const FileFacts& b) {
    for (const auto& k : a.keys)
        if (std::find(b.keys.begin(), b.keys.end(), k) != b.keys.end()) return true;
    return false;
}

// Differing hashes do not end the test, since two encodings of one song share a key but not their
// bytes. They do rule out the last test, where equal size is only a guess: two files of 5,000,000
// bytes with durations of 200,000 and 204,000 ms and no shared key match if one lacks a hash, but
// not if both have one and the two differ.
bool same_file(const FileFacts& f, const FileFacts& c) {
    if (!f.qhash.empty() && !c.qhash.empty() && f.qhash == c.qhash && f.size == c.size) return true;
    if (shares_key(f, c) && close_enough(f.duration_ms, c.duration_ms, kKeyToleranceMs)) return true;
    bool two_hashes = !f.qhash.empty() && !c.qhash.empty();
    return c.size >= kSmallestSizeMatch && c.size == f.size && !two_hashes &&
           close_enough(f.duration_ms, c.duration_ms, kSizeToleranceMs);
}

// Only the length (2 + 32) and the prefix are checked; a text that fails either counts as no hash.
// Lower-casing lets same_file compare by plain equality with the lower-case text quick_hash gives.
std::string well_formed_qhash(std::string_view q) {
    if (q.size() != 34 || q.substr(0, 2) != "q1") return {};
    return text::ascii_lower(q);
}

struct LocalFile {
    int64_t id = 0;
    std::string path;
    std::string title, artist, album, codec;
    FileFacts facts;
};

struct Remote {
    // Points into the request's items, so the PlanRequest has to outlive these records.
    const RemoteItem* item;
    FileFacts facts;
};

// Lossless first, then the higher bit rate, then the larger file; ties keep their order.
template <class T, class F>
void best_copy_first(std::vector<T*>& v, F facts) {
    // Both passes take the first acceptable copy of a song and drop later ones that match it, so
    // this order is what makes the best copy win.
    std::stable_sort(v.begin(), v.end(), [&](const T* a, const T* b) {
        const FileFacts& x = facts(*a);
        const FileFacts& y = facts(*b);
        if (x.lossless != y.lossless) return x.lossless;
        if (x.bitrate != y.bitrate) return x.bitrate > y.bitrate;
        return x.size > y.size;
    });
}

// The standard library has no hash for a pair, so the set of received songs needs this one.
struct PairHash {
    size_t operator()(const std::pair<std::string, int64_t>& p) const {
        return std::hash<std::string>()(p.first) * 31 + std::hash<int64_t>()(p.second);
    }
};

}  // namespace

void FileIndex::add(const FileFacts& f) {
    // The lists hold positions rather than pointers, because records_ may move its elements when
    // it grows. A size of 0 is left out of by_size_: it means unknown, and unknown sizes must not
    // find each other.
    size_t i = records_.size();
    records_.push_back(f);
    for (const auto& k : f.keys) by_key_[k].push_back(i);
    if (f.size > 0) by_size_[f.size].push_back(i);
}

bool FileIndex::matches(const FileFacts& f) const {
    // Two lookups are enough because each rule in same_file needs a shared key or an equal size. A
    // record found this way is still put through same_file: a shared key with durations 10 s apart
    // is no match.
    for (const auto& k : f.keys)
        if (auto it = by_key_.find(k); it != by_key_.end())
            for (size_t i : it->second)
                if (same_file(f, records_[i])) return true;
    if (f.size > 0)
        if (auto it = by_size_.find(f.size); it != by_size_.end())
            for (size_t i : it->second)
                if (same_file(f, records_[i])) return true;
    return false;
}

std::vector<std::string> item_track_key(std::string_view artist, std::string_view title, std::string_view tag_artist,
                                        std::string_view tag_title) {
    std::vector<std::string> out;
    for (auto [a, t] : {std::pair{artist, title}, std::pair{tag_artist, tag_title}}) {
        if (text::trim_white_space(t).empty()) continue;
        std::string k = core::track_key(a, t);
        // Order is kept, so the first key comes from the plain artist and title unless that title
        // is blank; remote_files uses it as the item's tkey.
        if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
    }
    return out;
}

namespace {

// The peer's files, at most the first 200,000.
std::vector<Remote> remote_files(const PlanRequest& req) {
    std::vector<Remote> remote;
    // Items past the cap are missing from the upload pass and also from the index that tells the
    // download pass what the peer has.
    size_t n_items = std::min(req.items.size(), kMaxItems);
    remote.reserve(n_items);
    for (size_t i = 0; i < n_items; ++i) {
        const RemoteItem& it = req.items[i];
        FileFacts f;
        f.keys = item_track_key(it.artist, it.title, it.tag_artist, it.tag_title);
        if (!f.keys.empty()) f.tkey = f.keys.front();
        f.qhash = well_formed_qhash(it.qhash);
        // Negative numbers from the peer become 0, which the matching rules read as missing.
        f.duration_ms = std::max<int64_t>(it.duration_ms, 0);
        f.size = std::max<int64_t>(it.size, 0);
        f.bitrate = it.bitrate;
        f.lossless = it.lossless;
        remote.push_back({&it, std::move(f)});
    }
    return remote;
}

// The local files, with the track keys their texts give.
std::vector<LocalFile> local_files(std::vector<core::PlanTrackRow>&& rows) {
    std::vector<LocalFile> local;
    local.reserve(rows.size());
    for (core::PlanTrackRow& r : rows) {
        LocalFile lf;
        lf.id = r.id;
        lf.path = std::move(r.path);
        lf.facts.tkey = std::move(r.tkey);
        lf.facts.duration_ms = r.duration_ms;
        lf.facts.size = r.size;
        lf.facts.lossless = r.lossless;
        lf.facts.bitrate = r.bitrate;
        lf.title = std::move(r.title);
        lf.artist = std::move(r.artist);
        lf.album = std::move(r.album);
        lf.codec = std::move(r.codec);
        lf.facts.keys = item_track_key(lf.artist, lf.title, r.tag_artist, r.tag_title);
        // The stored key can differ from those the texts give now. It goes in as well, at the
        // front, so the file is found under either.
        if (!lf.facts.tkey.empty() &&
            std::find(lf.facts.keys.begin(), lf.facts.keys.end(), lf.facts.tkey) == lf.facts.keys.end())
            lf.facts.keys.insert(lf.facts.keys.begin(), lf.facts.tkey);
        local.push_back(std::move(lf));
    }
    return local;
}

// Local quick hashes, only for sizes a hashed remote file has.
void hash_local_files(std::vector<LocalFile>& local, const std::vector<Remote>& remote) {
    // Hashing costs a read of the file, and a local hash can only decide something against a
    // remote hash of the same size. A file that cannot be read keeps an empty hash and is matched
    // by key and size alone.
    std::unordered_set<int64_t> hashed_sizes;
    for (const auto& r : remote)
        if (!r.facts.qhash.empty()) hashed_sizes.insert(r.facts.size);
    if (!hashed_sizes.empty())
        for (auto& lf : local)
            if (hashed_sizes.count(lf.facts.size))
                if (auto q = quick_hash(lf.path)) lf.facts.qhash = *q;
}

// What already came from this peer: the sizes, the (track key, size) pairs and the paths.
struct Received {
    // Asked by the upload pass, by size alone; the other two sets serve the download pass.
    std::unordered_set<int64_t> sizes;
    std::unordered_set<std::pair<std::string, int64_t>, PairHash> songs;
    std::unordered_set<std::string> rels;
};

Received received_of(std::vector<core::ReceivedRow>&& rows) {
    Received got;
    for (core::ReceivedRow& r : rows) {
        got.sizes.insert(r.size);
        got.songs.emplace(std::move(r.tkey), r.size);
        got.rels.insert(std::move(r.rel));
    }
    return got;
}

// Upload pass: the peer's offered files this device lacks.
void plan_uploads(std::vector<Remote>& remote, const FileIndex& L, const Received& received,
                  const std::optional<std::filesystem::path>& sync_folder, PlanOutcome& out) {
    std::vector<Remote*> up;
    for (auto& r : remote)
        if (r.item->offer && r.facts.size >= kSmallestCandidate && !excluded_duration(r.facts.duration_ms))
            up.push_back(&r);
    best_copy_first(up, [](const Remote& r) -> const FileFacts& { return r.facts; });
    FileIndex P;
    for (Remote* e : up) {
        // Counted before the folder is looked at, so the number is right without one. It counts
        // offered files, not songs: two offered copies of a song that is here add 2.
        if (L.matches(e->facts)) {
            ++out.plan.matched;
            continue;
        }
        if (!sync_folder) continue;
        if (P.matches(e->facts)) continue;
        // A file of exactly this size came from this peer before, yet nothing here matches this
        // one now. It is not asked for again, and its place in P holds back lesser copies of the
        // same song too.
        if (received.sizes.count(e->facts.size)) {
            P.add(e->facts);
            continue;
        }
        // A file dropped by this test or the next two does not enter P, so a lesser copy can still
        // be chosen: a lossless file of 3,000,000,000 bytes is passed over and an offered 10 MB
        // copy of the song takes its place.
        if (e->facts.size > kLargestUpload) continue;
        // The same path and id tests that check_upload_target applies when the upload arrives.
        if (!sanitize_rel_components(e->item->rel)) continue;
        if (!is_upload_id(e->item->id)) continue;
        P.add(e->facts);
        out.expected[e->item->id] = ExpectedUpload{e->facts.tkey, e->facts.size};
        out.plan.upload.push_back(e->item->id);
    }
}

// Download pass: local files in the sync folder the peer lacks.
void plan_downloads(std::vector<LocalFile>& local, const FileIndex& R, const Received& received,
                    const std::filesystem::path& sync_folder, const PlanRequest& req, PlanOutcome& out) {
    std::set<std::pair<std::string, int64_t>> pr;
    for (const auto& r : req.received) pr.emplace(r.tkey, r.size);
    std::unordered_set<std::string> pk(req.known.begin(), req.known.end());
    std::vector<LocalFile*> down;
    // A path that contains the incoming folder's name is left out, so part files still being
    // received are not offered to the peer.
    for (auto& lf : local)
        if (lies_within(sync_folder, lf.path) && lf.path.find(kIncomingDir) == std::string::npos &&
            lf.facts.size >= kSmallestCandidate && !excluded_duration(lf.facts.duration_ms))
            down.push_back(&lf);
    best_copy_first(down, [](const LocalFile& l) -> const FileFacts& { return l.facts; });
    FileIndex O;
    for (LocalFile* t : down) {
        auto rel = rel_path_of(sync_folder, t->path);
        if (!rel) continue;
        if (O.matches(t->facts)) continue;
        std::pair<std::string, int64_t> ks{t->facts.tkey, t->facts.size};
        // Came from this peer, so it is not sent back. The path finds it after its tags change,
        // the key and size after it is renamed.
        if (received.rels.count(*rel) || received.songs.count(ks)) {
            O.add(t->facts);
            continue;
        }
        // If the peer lists what it received, key and size must both agree; only an empty list
        // falls back to the known keys. With ("k", 5,000,000) listed, a local "k" of 6,000,000
        // bytes goes on, while "k" among the known keys alone would stop it.
        if (!req.received.empty() ? pr.count(ks) > 0 : pk.count(t->facts.tkey) > 0) {
            O.add(t->facts);
            continue;
        }
        if (R.matches(t->facts)) continue;
        // hash_local_files did only the sizes that hashed remote files have, so a chosen file may
        // still lack its hash. If hashing fails here, the entry goes out with an empty one.
        std::string q = t->facts.qhash;
        if (q.empty())
            if (auto h = quick_hash(t->path)) q = *h;
        // Indexed with its hash, so a later file of equal size that has a different hash is not
        // taken for a duplicate by size alone.
        FileFacts settled = t->facts;
        settled.qhash = q;
        O.add(settled);
        PlanEntry pe;
        pe.fid = t->id;
        pe.tkey = t->facts.tkey;
        pe.rel = *rel;
        pe.size = t->facts.size;
        pe.duration_ms = t->facts.duration_ms;
        pe.title = t->title;
        pe.artist = t->artist;
        pe.album = t->album;
        pe.codec = t->codec;
        pe.qhash = std::move(q);
        out.plan.download.push_back(std::move(pe));
    }
}

}  // namespace

Result<PlanOutcome> build_file_plan(Guarded<core::Db>& db, const std::optional<std::filesystem::path>& sync_folder,
                                    const PlanRequest& req) {
    // The rows are copied under the library lock and the files are quick-hashed after it is let
    // go: a slow disk or a large library holds up this plan only, never the page's commands.
    Result<std::vector<core::PlanTrackRow>> tracks;
    Result<std::vector<core::ReceivedRow>> got;
    {
        auto lk = db.lock();
        tracks = core::plan_track_rows(*lk);
        if (tracks) got = core::received_from(*lk, req.device);
    }
    if (!tracks) return std::unexpected(tracks.error());
    if (!got) return std::unexpected(got.error());

    std::vector<Remote> remote = remote_files(req);
    std::vector<LocalFile> local = local_files(std::move(*tracks));
    hash_local_files(local, remote);

    // Indexes, and what already came from this peer.
    FileIndex L, R;
    // Every library row goes in, not only those below the sync folder, so a song kept elsewhere
    // counts as already here. R likewise takes items that are not offered, because the peer has
    // them all the same.
    for (const auto& lf : local) L.add(lf.facts);
    for (const auto& r : remote) R.add(r.facts);
    const Received received = received_of(std::move(*got));

    PlanOutcome out;
    // The folder's name.
    if (sync_folder) out.plan.folder = last_name_text(*sync_folder);
    plan_uploads(remote, L, received, sync_folder, out);
    if (sync_folder) plan_downloads(local, R, received, *sync_folder, req, out);
    return out;
}

}  // namespace quorvel::sync
