#include "sync/state/merge.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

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

Status merge_tracks(core::Db& db, const TracksDoc& d, const std::string& me, core::HlcObserver& clock,
                    uint64_t& count) {
    for (const auto& [tkey, st] : d.t) {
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
    }
    return {};
}

Status merge_corrections(core::Db& db, const CorrectionsDoc& d, core::HlcObserver& clock, uint64_t& count) {
    for (const auto& [key, reg] : d.c) {
        size_t bar = key.rfind('|');
        if (bar == std::string::npos) continue;
        core::CorrectionOp op{key.substr(0, bar), key.substr(bar + 1), reg.v};
        if (auto r = apply(db, op, reg.h, clock, count); !r) return r;
    }
    return {};
}

Status merge_playlist(core::Db& db, const PlaylistDocument& d, core::HlcObserver& clock, uint64_t& count) {
    if (const auto& meta = d.p.meta) {
        core::UserOp op = meta->v.deleted ? core::UserOp(core::PlaylistDeleteOp{d.id})
                                          : core::UserOp(core::PlaylistUpsertOp{d.id, meta->v.name, meta->v.kind,
                                                                                meta->v.rules});
        if (auto r = apply(db, op, meta->h, clock, count); !r) return r;
    }
    for (const auto& [item, it] : d.p.items) {
        core::UserOp op = it.removed ? core::UserOp(core::PlaylistItemRemoveOp{d.id, item})
                                     : core::UserOp(core::PlaylistItemAddOp{d.id, item, it.pos, it.tkey});
        if (auto r = apply(db, op, it.h, clock, count); !r) return r;
    }
    return {};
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
    bool takes_over = !np.handoff_from.empty() && np.handoff_from == me && np.handoff_at > 0 &&
                      np.handoff_at > seen && now - np.handoff_at <= kHandoffMaxAgeMs &&
                      np.handoff_at - now <= kHandoffMaxAheadMs;
    if (takes_over) {
        // Best effort: a failed write leaves the merge going (the device row matters more).
        (void)core::kv_set(db, "handoff_seen:" + np.device, std::to_string(np.handoff_at));
        (void)core::kv_set(db, "handoff_pending",
                           write_handoff_notice(HandoffNotice{np.device, np.device_name, np.handoff_at}));
    }
    if (auto r = core::upsert_device_now_playing(db, np.device, np.device_name, np.platform, np.at,
                                                 write_now_playing(np));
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

// Merges one document inside the open transaction; the stamps it meets go to `clock`.
Status merge_one(core::Db& db, const Doc& doc, const std::string& me, int64_t now, core::HlcObserver& clock,
                 uint64_t& count) {
    return std::visit(Overload{
                          [&](const TracksDoc& d) { return merge_tracks(db, d, me, clock, count); },
                          [&](const CorrectionsDoc& d) { return merge_corrections(db, d, clock, count); },
                          [&](const PlaylistDocument& d) { return merge_playlist(db, d, clock, count); },
                          [&](const NowPlayingDoc& d) -> Status {
                              auto n = merge_now_playing(db, d.np, me, now);
                              if (!n) return std::unexpected(n.error());
                              count += *n;
                              return {};
                          },
                      },
                      doc);
}

// Moves the stored clock to what the merge observed, in the merge's transaction. After a
// failure that made SQLite roll the transaction back, the moves went with it, as they did when
// each register moved the clock itself: nothing is written then.
void move_clock(core::Db& db, core::HlcObserver& clock) {
    if (!sqlite3_get_autocommit(db.raw())) clock.flush();
}

}  // namespace

Result<uint64_t> merge_docs_at(core::Db& db, const Doc& doc, int64_t now) {
    const std::string me = core::device_id(db);
    // One transaction for the document: a large document is thousands of statements, and each
    // committing on its own costs more than all the rest. What was written before a failure is
    // committed all the same, as it would have been statement by statement.
    auto tx = core::begin_unless_open(db);
    if (!tx) return std::unexpected(tx.error());
    uint64_t count = 0;
    core::HlcObserver clock(db);
    Status st = merge_one(db, doc, me, now, clock, count);
    move_clock(db, clock);
    if (*tx) {
        // After a failure SQLite may have rolled the transaction back itself; then there is
        // nothing left to commit and the failure is what counts.
        auto committed = (*tx)->commit();
        if (st && !committed) return std::unexpected(committed.error());
    }
    if (!st) return std::unexpected(st.error());
    return count;
}

Result<uint64_t> merge_docs(core::Db& db, const Doc& doc) { return merge_docs_at(db, doc, now_ms()); }

namespace {

// What the library holds already, read in two range reads: every register's clock (by its key
// without "lww:") and the counts stored for other devices (by tkey, NUL, device).
struct Held {
    std::unordered_map<std::string, std::string> clocks;
    std::unordered_map<std::string, core::CountPair> counts;
};

std::string count_key(const std::string& tkey, const std::string& device) {
    std::string k = tkey;
    k.push_back('\0');
    k += device;
    return k;
}

Result<Held> read_held(core::Db& db) {
    Held h;
    auto clocks = core::kv_with_prefix(db, "lww:");
    if (!clocks) return std::unexpected(clocks.error());
    h.clocks.reserve(clocks->size());
    for (auto& r : *clocks) h.clocks.emplace(r.k.substr(4), std::move(r.v));
    auto counts = core::sync_count_rows(db);
    if (!counts) return std::unexpected(counts.error());
    h.counts.reserve(counts->size());
    for (const auto& c : *counts) h.counts.emplace(count_key(c.tkey, c.device), core::CountPair{c.plays, c.skips});
    return h;
}

// The part of a received set that can still change the library, and for each document the
// greatest acceptable stamp of the registers left out. A register is left out when the library
// holds a stamp for it that is greater or equal (the register rule would refuse it), a counter
// when the stored counts are as high; nothing else is. Merging the part, and moving the clock
// up to each left-out stamp as the register rule would have, ends where merging the whole set
// ends: stamps and counts only ever grow, so what is left out here stays refused. The counts
// are the merge's too: a track left out that the merge would have counted is counted under its
// document (see counters_held_yet_counted).
struct Unseen {
    DocMap docs;
    std::set<std::string> whole;                 // documents of which nothing is left out
    std::map<std::string, std::string> observe;  // document key → stamp
    std::map<std::string, uint64_t> counted;     // document key → tracks counted but left out
};

// Whether the library holds a device's counters of a track as high already: merging them
// would change nothing.
bool count_held(const Held& held, const std::string& tkey, const std::string& device, int64_t plays, int64_t skips) {
    auto stored = held.counts.find(count_key(tkey, device));
    return stored != held.counts.end() && stored->second.plays >= plays && stored->second.skips >= skips;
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

Unseen unseen_part(const DocMap& docs, const Held& held, const std::string& me) {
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
        auto it = held.clocks.find(reg);
        if (it == held.clocks.end() || it->second.compare(stamp) < 0) return true;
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
    for (const auto& [key, doc] : docs) {
        greatest.reset();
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
                        if (s.rating || s.fav || !s.plays.empty() || !s.skips.empty()) keep.t.emplace(tkey, std::move(s));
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
        if (whole) out.whole.insert(key);
        if (part) out.docs.emplace(key, std::move(*part));
        if (greatest) out.observe.emplace(key, greatest_text);
        if (counted) out.counted.emplace(key, counted);
    }
    return out;
}

// The page cache of the connection while a set is merged. Merged into a library that holds
// little of it, a large set writes most pages of kv, user_track and sync_counts in its one
// transaction; with SQLite's default cache of 2 MB the changed pages spill into the log and
// are read back from it over and over, about a tenth of the merge. So the cache may grow to
// kMergeCacheKiB while the set is merged (pages are taken only as they are needed) and is set
// back, freeing what it took above, once the transaction has ended. A cache already as large
// is left as it is.
constexpr int64_t kMergeCacheKiB = 64 * 1024;

class WritingCache {
public:
    explicit WritingCache(core::Db& db) : db_(db) {
        auto size = core::query_row(db, "PRAGMA cache_size", [](const core::Stmt& s) { return s.int64(0); });
        auto page = core::query_row(db, "PRAGMA page_size", [](const core::Stmt& s) { return s.int64(0); });
        if (!size || !*size || !page || !*page) return;
        // A negative size is in KiB, a positive one in pages.
        const int64_t kib = **size < 0 ? -**size : **size * **page / 1024;
        if (kib >= kMergeCacheKiB) return;
        if (db.exec(fmt::format("PRAGMA cache_size=-{}", kMergeCacheKiB))) kept_ = **size;
    }
    ~WritingCache() {
        if (kept_) (void)db_.exec(fmt::format("PRAGMA cache_size={}", *kept_));
    }
    WritingCache(const WritingCache&) = delete;
    WritingCache& operator=(const WritingCache&) = delete;

private:
    core::Db& db_;
    std::optional<int64_t> kept_;
};

}  // namespace

MergeOutcome merge_doc_set(core::Db& db, const DocMap& docs, bool stop_at_failure) {
    MergeOutcome out;
    // What the library holds already is sorted out first, in a read that blocks no other
    // connection; the write transaction below then holds the write lock only for what is new.
    // Between two devices in step that is a few registers out of tens of thousands, so the
    // user's own writes on other connections wait little. Without that read, everything goes
    // through the merge (which gives the same result, slower).
    std::optional<Unseen> unseen;
    {
        std::optional<core::Transaction> snapshot;
        bool read_ok = true;
        if (sqlite3_get_autocommit(db.raw())) {
            auto tx = core::Transaction::begin(db, /*immediate=*/false);
            if (tx) snapshot.emplace(std::move(*tx));
            else read_ok = false;
        }
        if (read_ok)
            if (auto held = read_held(db)) unseen = unseen_part(docs, *held, core::device_id(db));
    }  // the read transaction ends here: it wrote nothing
    WritingCache cache(db);
    auto tx = core::begin_unless_open(db);
    if (!tx) {
        out.error = tx.error();
        return out;
    }
    for (const auto& [key, whole] : docs) {
        const Doc* doc = &whole;
        if (unseen) {
            if (!unseen->whole.contains(key)) {
                auto part = unseen->docs.find(key);
                doc = part == unseen->docs.end() ? nullptr : &part->second;
            }
            if (auto o = unseen->observe.find(key); o != unseen->observe.end()) core::observe_hlc(db, o->second);
        }
        // What the filter counted without merging it, as merging it would have counted it.
        uint64_t counted = 0;
        if (unseen)
            if (auto c = unseen->counted.find(key); c != unseen->counted.end()) counted = c->second;
        if (!doc) {
            out.applied += counted;
            continue;
        }
        auto n = merge_docs(db, *doc);
        if (n) {
            out.applied += *n + counted;
            if (std::holds_alternative<NowPlayingDoc>(*doc)) out.now_playing += *n;
            continue;
        }
        if (!out.error) out.error = n.error();
        if (stop_at_failure) break;
    }
    if (*tx)
        if (auto committed = (*tx)->commit(); !committed && !out.error) out.error = committed.error();
    return out;
}

Doc merge_docs_tree(const Doc& a, const Doc& b) {
    if (a.index() != b.index()) return b;
    return std::visit(
        Overload{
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
