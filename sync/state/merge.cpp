#include "sync/state/merge.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/overload.hpp"
#include "base/time.hpp"
#include "core/library/hlc.hpp"
#include "core/library/kv.hpp"
#include "core/library/lww.hpp"
#include "core/library/sync_state.hpp"

namespace quorvel::sync {

namespace {

// Adds 1 to `count` when the register rule applied the operation. The stamp goes to `clock`,
// which moves the stored clock once for the whole document.
Status apply(core::Db& db, const core::UserOp& op, const std::string& stamp, core::HlcObserver& clock,
             uint64_t& count) {
    auto applied = core::apply_remote_op(db, op, stamp, &clock);
    if (!applied) return std::unexpected(applied.error());
    if (*applied) ++count;
    return {};
}

// One track's state: its registers, its counters and, when they changed, its totals. One unit
// of the merge's short transactions: the counters and the totals made from them commit together.
Status merge_track(core::Db& db, const std::string& tkey, const TrackState& st, const std::string& me,
                   core::HlcObserver& clock, uint64_t& count) {
    if (st.rating)
        if (auto r = apply(db, core::RatingOp{tkey, st.rating->v}, st.rating->h, clock, count); !r) return r;
    if (st.fav)
        if (auto r = apply(db, core::FavoriteOp{tkey, st.fav->v}, st.fav->h, clock, count); !r) return r;
    bool touched = false;
    for (const auto& [device, n] : st.plays) {
        if (device == me) continue;  // nobody knows this device's own counts better than itself
        auto sk_it = st.skips.find(device);
        int64_t sk = sk_it == st.skips.end() ? 0 : sk_it->second;
        // Written only when the plays or the skips rise.
        auto raised = core::sync_counts_raise(db, tkey, device, n, sk, st.last);
        if (!raised) return std::unexpected(raised.error());
        touched = touched || *raised;
    }
    for (const auto& [device, n] : st.skips) {
        if (device == me || st.plays.contains(device)) continue;
        if (auto r = core::sync_counts_raise_skips(db, tkey, device, n, st.last); !r) return r;
        touched = true;
    }
    if (touched) {
        if (auto r = core::recompute_play_totals(db, tkey, me); !r) return r;
        ++count;
    }
    return {};
}

// The units of the other kinds: a correction register, a playlist's head, a playlist entry.
Status merge_correction(core::Db& db, const std::string& key, const CorrectionReg& reg, core::HlcObserver& clock,
                        uint64_t& count) {
    size_t bar = key.rfind('|');
    if (bar == std::string::npos) return {};
    core::CorrectionOp op{key.substr(0, bar), key.substr(bar + 1), reg.v};
    return apply(db, op, reg.h, clock, count);
}

Status merge_playlist_meta(core::Db& db, const PlaylistDocument& d, core::HlcObserver& clock, uint64_t& count) {
    const auto& meta = *d.p.meta;
    core::UserOp op = meta.v.deleted
                          ? core::UserOp(core::PlaylistDeleteOp{d.id})
                          : core::UserOp(core::PlaylistUpsertOp{d.id, meta.v.name, meta.v.kind, meta.v.rules});
    return apply(db, op, meta.h, clock, count);
}

Status merge_playlist_item(core::Db& db, const PlaylistDocument& d, const std::string& item, const PlaylistItem& it,
                           core::HlcObserver& clock, uint64_t& count) {
    core::UserOp op = it.removed ? core::UserOp(core::PlaylistItemRemoveOp{d.id, item})
                                 : core::UserOp(core::PlaylistItemAddOp{d.id, item, it.pos, it.tkey});
    return apply(db, op, it.h, clock, count);
}

// A signed decimal with an optional sign; 0 when missing, malformed or out of range.
int64_t seen_time(core::Db& db, const std::string& device) {
    auto text = core::kv_get(db, "handoff_seen:" + device);
    if (!text || text->empty()) return 0;
    std::string_view s = *text;
    bool plus = s[0] == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s[0] == '-')) return 0;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    return v;
}

Result<uint64_t> merge_now_playing(core::Db& db, const NowPlaying& np, const std::string& me, int64_t now) {
    if (np.device == me) return 0;
    int64_t seen = seen_time(db, np.device);
    // Written so that no difference can overflow: handoff_at is positive here and now is not
    // negative, so both subtractions stay within 64 bits.
    bool takes_over = !np.handoff_from.empty() && np.handoff_from == me && np.handoff_at > 0 && np.handoff_at > seen &&
                      now - np.handoff_at <= kHandoffMaxAgeMs && np.handoff_at - now <= kHandoffMaxAheadMs;
    if (takes_over) {
        // Best effort: a failed write leaves the merge going (the device row matters more).
        (void)core::kv_set(db, "handoff_seen:" + np.device, std::to_string(np.handoff_at));
        (void)core::kv_set(db, "handoff_pending",
                           write_handoff_notice(HandoffNotice{np.device, np.device_name, np.handoff_at}));
    }
    if (auto r =
            core::upsert_device_now_playing(db, np.device, np.device_name, np.platform, np.at, write_now_playing(np));
        !r)
        return std::unexpected(r.error());
    return 1;
}

// The register with the greater stamp; a's on equal stamps; a present one over an absent one.
template <class R>
std::optional<R> later(const std::optional<R>& a, const std::optional<R>& b) {
    if (!a) return b;
    if (!b) return a;
    return b->h.compare(a->h) > 0 ? b : a;
}

void max_counts(std::map<std::string, uint32_t>& into, const std::map<std::string, uint32_t>& from) {
    for (const auto& [dev, n] : from) {
        auto [it, fresh] = into.try_emplace(dev, n);
        if (!fresh && n > it->second) it->second = n;
    }
}

// How many units (a track's state, a register, a playlist entry) one of the merge's write
// transactions holds at most, and for how long: each committing on its own would cost more
// than all the rest, one transaction for a whole set of 90,000 ratings held the write lock,
// which the user's writes on other connections wait for, for more than a second. A few hundred
// take a few milliseconds.
constexpr size_t kUnitsPerTransaction = 256;
constexpr std::chrono::milliseconds kTransactionHold{5};

// The merge's short transactions, each moving the stored clock to the stamps its work observed
// before it commits. After a failure that made SQLite roll a transaction back, the moves went
// with it, as they did when each register moved the clock itself.
struct MergeWrites {
    core::HlcObserver clock;
    core::ChunkedWrites writes;
    explicit MergeWrites(core::Db& db)
        : clock(db),
          writes(
              db, kUnitsPerTransaction, kTransactionHold, [this] { clock.flush(); }, [this] { clock.forget(); }) {}
};

// Merges one document unit by unit, each in the open one of the short transactions; the stamps
// it meets go to the clock of `w`. The tracks of a set go through merge_track in the order of
// their keys instead (see merge_doc_set).
Status merge_units(core::Db& db, const Doc& doc, const std::string& me, int64_t now, MergeWrites& w, uint64_t& count) {
    auto unit = [&](auto&& merge) -> Status {
        if (auto r = w.writes.next(); !r) return r;
        return merge();
    };
    return std::visit(
        Overload{
            [&](const TracksDoc& d) -> Status {
                for (const auto& [tkey, st] : d.t)
                    if (auto r = unit([&] { return merge_track(db, tkey, st, me, w.clock, count); }); !r) return r;
                return {};
            },
            [&](const CorrectionsDoc& d) -> Status {
                for (const auto& [key, reg] : d.c)
                    if (auto r = unit([&] { return merge_correction(db, key, reg, w.clock, count); }); !r) return r;
                return {};
            },
            [&](const PlaylistDocument& d) -> Status {
                if (d.p.meta)
                    if (auto r = unit([&] { return merge_playlist_meta(db, d, w.clock, count); }); !r) return r;
                for (const auto& [item, it] : d.p.items)
                    if (auto r = unit([&] { return merge_playlist_item(db, d, item, it, w.clock, count); }); !r)
                        return r;
                return {};
            },
            [&](const NowPlayingDoc& d) -> Status {
                return unit([&]() -> Status {
                    auto n = merge_now_playing(db, d.np, me, now);
                    if (!n) return std::unexpected(n.error());
                    count += *n;
                    return {};
                });
            },
        },
        doc);
}

}  // namespace

Result<uint64_t> merge_docs_at(core::Db& db, const Doc& doc, int64_t now) {
    const std::string me = core::device_id(db);
    uint64_t count = 0;
    MergeWrites w(db);
    Status st = merge_units(db, doc, me, now, w, count);
    // What was written before a failure is committed all the same, as it would have been
    // statement by statement; after a failure the failure is what counts.
    Status committed = w.writes.finish();
    if (!st) return std::unexpected(st.error());
    if (!committed) return std::unexpected(committed.error());
    return count;
}

Result<uint64_t> merge_docs(core::Db& db, const Doc& doc) { return merge_docs_at(db, doc, now_ms()); }

namespace {

// Values by their keys, the keys sorted once all are in, the whole of them in a few blocks: the
// library's clocks and counts, read whole for a merge, are held as one text of keys beside
// their values rather than a node and two strings each (a library of 100,000 tracks rated
// elsewhere held about 35 MB that way).
template <class V>
class KeyedTable {
public:
    void add(std::string_view key, V v) {
        starts_.push_back(uint32_t(keys_.size()));
        keys_.append(key);
        values_.push_back(std::move(v));
    }
    // Once the last key is in.
    void seal() {
        order_.resize(values_.size());
        for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
        auto by_key = [&](uint32_t a, uint32_t b) { return key(a) < key(b); };
        if (!std::is_sorted(order_.begin(), order_.end(), by_key)) std::sort(order_.begin(), order_.end(), by_key);
        keys_.shrink_to_fit();
        starts_.shrink_to_fit();
        values_.shrink_to_fit();
    }
    bool empty() const { return values_.empty(); }
    const V* find(std::string_view k) const {
        auto it = std::lower_bound(order_.begin(), order_.end(), k,
                                   [&](uint32_t i, std::string_view want) { return key(i) < want; });
        if (it == order_.end() || key(*it) != k) return nullptr;
        return &values_[*it];
    }

private:
    std::string_view key(uint32_t i) const {
        const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : keys_.size();
        return std::string_view(keys_).substr(starts_[i], end - starts_[i]);
    }
    std::string keys_;
    std::vector<uint32_t> starts_;  // where each key begins in keys_
    std::vector<V> values_;
    std::vector<uint32_t> order_;  // the entries by key
};

// What the library holds already, read in two range reads: every register's clock (by its key
// without "lww:") and the counts stored for other devices (by tkey, NUL, device).
struct Held {
    // A clock is where its stamp lies in `stamps`.
    struct Span {
        uint32_t at, size;
    };
    KeyedTable<Span> clocks;
    std::string stamps;
    KeyedTable<core::CountPair> counts;

    std::optional<std::string_view> clock(std::string_view reg) const {
        const Span* s = clocks.find(reg);
        if (!s) return std::nullopt;
        return std::string_view(stamps).substr(s->at, s->size);
    }
};

std::string count_key(const std::string& tkey, const std::string& device) {
    std::string k = tkey;
    k.push_back('\0');
    k += device;
    return k;
}

// Row by row: the rows are not held beside the tables made of them.
Result<Held> read_held(core::Db& db) {
    Held h;
    Status clocks = core::for_each_kv_with_prefix(db, "lww:", [&](core::KvRow&& r) {
        h.clocks.add(std::string_view(r.k).substr(4), Held::Span{uint32_t(h.stamps.size()), uint32_t(r.v.size())});
        h.stamps += r.v;
    });
    if (!clocks) return std::unexpected(clocks.error());
    Status counts = core::for_each_sync_count_row(db, [&](core::SyncCountRow&& c) {
        h.counts.add(count_key(c.tkey, c.device), core::CountPair{c.plays, c.skips});
    });
    if (!counts) return std::unexpected(counts.error());
    h.clocks.seal();
    h.stamps.shrink_to_fit();
    h.counts.seal();
    return h;
}

// The part of a received document that can still change the library, and the greatest
// acceptable stamp of the registers left out. A register is left out when the library holds a
// stamp for it that is greater or equal (the register rule would refuse it), a counter when the
// stored counts are as high; nothing else is. Merging the part, and moving the clock up to each
// left-out stamp as the register rule would have, ends where merging the whole set ends: stamps
// and counts only ever grow, so what is left out here stays refused. The counts are the merge's
// too: a track left out that the merge would have counted is counted under its document (see
// counters_held_yet_counted).
struct Unseen {
    bool whole = false;       // nothing of it is left out
    std::optional<Doc> part;  // what is left to merge, unless whole; none when nothing is
    std::optional<std::string> observe;
    uint64_t counted = 0;  // tracks counted but left out
};

// Whether the library holds a device's counters of a track as high already: merging them
// would change nothing.
bool count_held(const Held& held, const std::string& tkey, const std::string& device, int64_t plays, int64_t skips) {
    const core::CountPair* stored = held.counts.find(count_key(tkey, device));
    return stored && stored->plays >= plays && stored->skips >= skips;
}

// Whether a track's counters can be left out and the track counted all the same: every counter
// of another device is held as high already (see count_held), and one of them is of a device that
// only skipped. The merge writes those without reading first and counts the track as touched
// although the rewrite changes nothing, so leaving them out must count it; a track with any
// counter that can still rise keeps them all.
bool counters_held_yet_counted(const std::string& tkey, const TrackState& st, const Held& held, const std::string& me) {
    if (held.counts.empty()) return false;
    bool only_skipped = false;
    for (const auto& [device, n] : st.plays) {
        if (device == me) continue;
        auto sk = st.skips.find(device);
        if (!count_held(held, tkey, device, n, sk == st.skips.end() ? 0 : sk->second)) return false;
    }
    for (const auto& [device, n] : st.skips) {
        if (device == me || st.plays.contains(device)) continue;
        if (!count_held(held, tkey, device, 0, n)) return false;
        only_skipped = true;
    }
    return only_skipped;
}

Unseen unseen_part(const Doc& doc, const Held& held, const std::string& me) {
    Unseen out;
    const int64_t newest_acceptable = now_ms() + core::kMaxRemoteStampAheadMs;
    std::optional<core::HlcParts> greatest;
    std::string greatest_text;
    auto leave_out = [&](const std::string& stamp) {
        auto parts = core::parse_hlc_strict(stamp);
        if (!parts || parts->ms > newest_acceptable) return;  // refused without touching the clock
        if (!greatest || *parts > *greatest) greatest = *parts, greatest_text = stamp;
    };
    // True when the register must go through the merge.
    auto is_new = [&](const std::string& reg, const std::string& stamp) {
        const auto held_stamp = held.clock(reg);
        if (!held_stamp || held_stamp->compare(stamp) < 0) return true;
        leave_out(stamp);
        return false;
    };
    // Whether anything of a tracks document would be left out below (left-out stamps are
    // noted as they are met; noting one again changes nothing).
    auto leaves_out_any = [&](const TracksDoc& d) {
        for (const auto& [tkey, st] : d.t) {
            if (st.plays.contains(me) || st.skips.contains(me)) return true;
            if (st.rating && !is_new("r|" + tkey, st.rating->h)) return true;
            if (st.fav && !is_new("f|" + tkey, st.fav->h)) return true;
            if (held.counts.empty()) continue;
            for (const auto& [device, n] : st.plays) {
                auto sk = st.skips.find(device);
                if (count_held(held, tkey, device, n, sk == st.skips.end() ? 0 : sk->second)) return true;
            }
            if (counters_held_yet_counted(tkey, st, held, me)) return true;
        }
        return false;
    };
    {
        bool whole = false;
        uint64_t counted = 0;
        std::optional<Doc> part = std::visit(
            Overload{
                [&](const TracksDoc& d) -> std::optional<Doc> {
                    // Into a library that holds little of it, a document goes through whole:
                    // nothing of it is copied.
                    if (!d.t.empty() && !leaves_out_any(d)) {
                        whole = true;
                        return std::nullopt;
                    }
                    TracksDoc keep;
                    for (const auto& [tkey, st] : d.t) {
                        TrackState s = st;
                        if (s.rating && !is_new("r|" + tkey, s.rating->h)) s.rating.reset();
                        if (s.fav && !is_new("f|" + tkey, s.fav->h)) s.fav.reset();
                        s.plays.erase(me);
                        s.skips.erase(me);
                        // Counters that change nothing, of which the merge would write the
                        // only-skipped ones again: left out, the track counted as the merge counts it.
                        if (counters_held_yet_counted(tkey, st, held, me)) {
                            s.plays.clear();
                            s.skips.clear();
                            ++counted;
                        }
                        for (auto it = s.plays.begin(); it != s.plays.end();) {
                            auto sk = s.skips.find(it->first);
                            if (count_held(held, tkey, it->first, it->second, sk == s.skips.end() ? 0 : sk->second)) {
                                // Its skips went with its plays; alone they would count as a change.
                                if (sk != s.skips.end()) s.skips.erase(sk);
                                it = s.plays.erase(it);
                            } else {
                                ++it;
                            }
                        }
                        if (s.rating || s.fav || !s.plays.empty() || !s.skips.empty())
                            keep.t.emplace(tkey, std::move(s));
                    }
                    if (keep.t.empty()) return std::nullopt;
                    return Doc(std::move(keep));
                },
                [&](const CorrectionsDoc& d) -> std::optional<Doc> {
                    CorrectionsDoc keep;
                    for (const auto& [reg_key, reg] : d.c)
                        if (reg_key.find('|') != std::string::npos && is_new("c|" + reg_key, reg.h))
                            keep.c.emplace(reg_key, reg);
                    if (keep.c.empty()) return std::nullopt;
                    return Doc(std::move(keep));
                },
                [&](const PlaylistDocument& d) -> std::optional<Doc> {
                    PlaylistDocument keep;
                    keep.id = d.id;
                    if (d.p.meta && is_new("p|" + d.id, d.p.meta->h)) keep.p.meta = d.p.meta;
                    for (const auto& [item, it] : d.p.items)
                        if (is_new("pi|" + d.id + "|" + item, it.h)) keep.p.items.emplace(item, it);
                    if (!keep.p.meta && keep.p.items.empty()) return std::nullopt;
                    return Doc(std::move(keep));
                },
                [&](const NowPlayingDoc& d) -> std::optional<Doc> { return Doc(d); },
            },
            doc);
        out.whole = whole;
        out.part = std::move(part);
        if (greatest) out.observe = greatest_text;
        out.counted = counted;
    }
    return out;
}

// The page cache of the connection while a set is merged. Merged into a library that holds
// little of it, a large set writes most pages of kv, user_track and sync_counts, and its
// transactions come back to the pages the earlier ones wrote; with SQLite's default cache of
// 2 MB those are read back from the log over and over. So the cache may grow to kMergeCacheKiB
// while the set is merged (pages are taken only as they are needed) and is set back, freeing
// what it took above, once the last transaction has ended. A cache already as large is left as
// it is (core::PageCacheAtLeast). The tracks go through in key order, so the pages written
// come in order too: 8 MB merge 90,000 tracks of another device as fast as 64 MB did, and the
// merge of a large first state, which holds the received documents, then grows by no more than
// those (64 MB took the program's peak during a first pass of 100,000 tracks 20 MB higher).
constexpr int64_t kMergeCacheKiB = 8 * 1024;

}  // namespace

struct ReceivedDocs::Impl {
    // One document of the set as it waits for the merge: what of it is left to merge (the whole
    // of it, the caller's or one held here, or its part), and what sorting it out counted and saw.
    struct Entry {
        std::optional<Doc> own;    // the document, or its part, held here
        const Doc* doc = nullptr;  // what is left to merge: `own`, the caller's document, or none
        std::optional<std::string> observe;
        uint64_t counted = 0;
    };

    explicit Impl(core::Db& d) : db(d) {}

    Entry& sort_out(const std::string& key, const Doc& doc) {
        Entry& e = entries.insert_or_assign(key, Entry{}).first->second;
        if (!held) {
            e.doc = &doc;
            return e;
        }
        Unseen u = unseen_part(doc, *held, me);
        e.observe = std::move(u.observe);
        e.counted = u.counted;
        if (u.whole) {
            e.doc = &doc;
        } else if (u.part) {
            e.own = std::move(u.part);
            e.doc = &*e.own;
        }
        return e;
    }

    core::Db& db;
    std::optional<Held> held;  // none when it could not be read: everything is merged
    std::string me;
    std::map<std::string, Entry> entries;  // in key order
};

ReceivedDocs::ReceivedDocs(core::Db& db) : impl_(std::make_unique<Impl>(db)) {
    // What the library holds already is sorted out first, in a read that blocks no other
    // connection; the writes of the merge then cover only what is new. Between two devices in
    // step that is a few registers out of tens of thousands. Without that read, everything goes
    // through the merge (which gives the same result, slower).
    std::optional<core::Transaction> snapshot;
    if (sqlite3_get_autocommit(db.raw())) {
        auto tx = core::Transaction::begin(db, /*immediate=*/false);
        if (!tx) return;
        snapshot.emplace(std::move(*tx));
    }
    if (auto held = read_held(db)) {
        impl_->held = std::move(*held);
        impl_->me = core::device_id(db);
    }
}  // the read transaction ends here: it wrote nothing

ReceivedDocs::~ReceivedDocs() = default;

void ReceivedDocs::add(std::string key, Doc doc) {
    // Kept only when it goes whole; otherwise its part, if any, and the rest let go at once.
    auto whole = std::make_unique<Doc>(std::move(doc));
    Impl::Entry& e = impl_->sort_out(key, *whole);
    if (e.doc == whole.get()) {
        e.own = std::move(*whole);
        e.doc = &*e.own;
    }
}

void ReceivedDocs::add_ref(const std::string& key, const Doc& doc) { impl_->sort_out(key, doc); }

MergeOutcome ReceivedDocs::merge(bool stop_at_failure) {
    core::Db& db = impl_->db;
    MergeOutcome out;
    const std::string me = core::device_id(db);
    const int64_t now = now_ms();
    core::PageCacheAtLeast cache(db, kMergeCacheKiB);
    MergeWrites w(db);

    // Each document as it goes through: its part still to merge (none when the library holds it
    // all), what sorting it out counted without merging it, and how it ended.
    struct Run {
        const Doc* doc = nullptr;
        uint64_t count = 0;
        bool done = false, failed = false;
    };
    std::vector<Run> runs;
    runs.reserve(impl_->entries.size());
    for (const auto& [key, e] : impl_->entries) {
        Run r;
        r.doc = e.doc;
        // The left-out stamps move the clock as the register rule would have.
        if (e.observe) w.clock.observe(*e.observe);
        r.count = e.counted;
        r.done = r.doc == nullptr;
        runs.push_back(r);
    }
    bool stopped = false;
    auto failed = [&](Run& r, const Error& e) {
        r.failed = true;
        if (!out.error) out.error = e;
        if (stop_at_failure) stopped = true;
    };

    // Everything but the tracks, document by document in key order.
    for (Run& r : runs) {
        if (stopped) break;
        if (!r.doc || std::holds_alternative<TracksDoc>(*r.doc)) continue;
        if (auto st = merge_units(db, *r.doc, me, now, w, r.count); !st)
            failed(r, st.error());
        else
            r.done = true;
    }
    // The tracks of every document together, in the order of their keys: the rows of one
    // transaction then sit together in the library's tables (a document holds tracks from all
    // over them), so each page is written a few times rather than once per transaction.
    struct TrackUnit {
        const std::string* tkey;
        const TrackState* st;
        size_t run;
    };
    std::vector<TrackUnit> tracks;
    for (size_t i = 0; i < runs.size(); ++i)
        if (const auto* d = runs[i].doc ? std::get_if<TracksDoc>(runs[i].doc) : nullptr)
            for (const auto& [tkey, st] : d->t) tracks.push_back({&tkey, &st, i});
    std::sort(tracks.begin(), tracks.end(), [](const TrackUnit& a, const TrackUnit& b) {
        if (int c = a.tkey->compare(*b.tkey); c != 0) return c < 0;
        return a.run < b.run;
    });
    for (const TrackUnit& t : tracks) {
        if (stopped) break;
        Run& r = runs[t.run];
        if (r.failed) continue;  // a failing document is passed over
        Status st = w.writes.next();
        if (st) st = merge_track(db, *t.tkey, *t.st, me, w.clock, r.count);
        if (!st) failed(r, st.error());
    }
    if (!stopped)
        for (Run& r : runs)
            if (r.doc && std::holds_alternative<TracksDoc>(*r.doc) && !r.failed) r.done = true;

    if (auto committed = w.writes.finish(); !committed && !out.error) out.error = committed.error();
    for (const Run& r : runs) {
        if (!r.done || r.failed) continue;
        out.applied += r.count;
        if (r.doc && std::holds_alternative<NowPlayingDoc>(*r.doc)) out.now_playing += r.count;
    }
    return out;
}

MergeOutcome merge_doc_set(core::Db& db, const DocMap& docs, bool stop_at_failure) {
    ReceivedDocs set(db);
    for (const auto& [key, doc] : docs) set.add_ref(key, doc);
    return set.merge(stop_at_failure);
}

Doc merge_docs_tree(const Doc& a, const Doc& b) {
    if (a.index() != b.index()) return b;
    return std::visit(Overload{
                          [&](const TracksDoc& x) -> Doc {
                              TracksDoc out = x;
                              for (const auto& [tkey, bs] : std::get<TracksDoc>(b).t) {
                                  TrackState& s = out.t[tkey];  // the empty state when a has none
                                  s.rating = later(s.rating, bs.rating);
                                  s.fav = later(s.fav, bs.fav);
                                  max_counts(s.plays, bs.plays);
                                  max_counts(s.skips, bs.skips);
                                  s.last = std::max(s.last, bs.last);
                              }
                              return out;
                          },
                          [&](const CorrectionsDoc& x) -> Doc {
                              CorrectionsDoc out = x;
                              for (const auto& [key, reg] : std::get<CorrectionsDoc>(b).c) {
                                  auto [it, fresh] = out.c.try_emplace(key, reg);
                                  if (!fresh && reg.h.compare(it->second.h) > 0) it->second = reg;
                              }
                              return out;
                          },
                          [&](const PlaylistDocument& x) -> Doc {
                              const auto& y = std::get<PlaylistDocument>(b);
                              PlaylistDocument out = x;
                              out.p.meta = later(x.p.meta, y.p.meta);
                              for (const auto& [id, item] : y.p.items) {
                                  auto [it, fresh] = out.p.items.try_emplace(id, item);
                                  if (!fresh && item.h.compare(it->second.h) > 0) it->second = item;
                              }
                              return out;
                          },
                          [&](const NowPlayingDoc& x) -> Doc {
                              const auto& y = std::get<NowPlayingDoc>(b);
                              return y.np.at > x.np.at ? Doc(y) : Doc(x);
                          },
                      },
                      a);
}

}  // namespace quorvel::sync
