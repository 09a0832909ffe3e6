#include "sync/state/export.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/library/kv.hpp"
#include "core/library/sync_state.hpp"

namespace quorvel::sync {

namespace {

// Counts travel as their low 32 bits.
void add_counts(TrackState& st, const core::SyncCountRow& c) {
    if (c.plays != 0) st.plays[c.device] = static_cast<uint32_t>(c.plays);
    if (c.skips != 0) st.skips[c.device] = static_cast<uint32_t>(c.skips);
    st.last = std::max(st.last, c.last);
}

}  // namespace

uint32_t fnv1a32(std::string_view bytes) {
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string track_doc_key(std::string_view tkey) { return fmt::format("ut-{:02x}", fnv1a32(tkey) & 0x3f); }

std::string correction_doc_key(std::string_view register_key) {
    return fmt::format("co-{:x}", fnv1a32(register_key) & 0xf);
}

Status export_each(core::Db& db, const DocTake& take) {
    const std::string me = core::device_id(db);

    // The documents in key order: corrections ("co-"), this device's now playing ("np-"),
    // playlists ("pl-"), tracks ("ut-").
    auto corrections = core::user_correction_rows(db);
    if (!corrections) return std::unexpected(corrections.error());
    {
        DocMap docs;
        for (auto& c : *corrections) {
            std::string reg = c.target + "|" + c.field;
            auto it = docs.try_emplace(correction_doc_key(reg), CorrectionsDoc{}).first;
            std::get<CorrectionsDoc>(it->second).c[std::move(reg)] =
                CorrectionReg{std::move(c.value), std::move(c.hlc)};
        }
        corrections->clear();
        for (auto& [key, doc] : docs) take(key, std::move(doc));
    }

    if (auto text = core::kv_get(db, "now_playing_local"))
        if (auto np = read_now_playing(*text)) take("np-" + me, NowPlayingDoc{std::move(*np)});

    auto playlists = core::playlist_sync_rows(db);
    if (!playlists) return std::unexpected(playlists.error());
    std::sort(playlists->begin(), playlists->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (auto& p : *playlists) {
        PlaylistDocument doc;
        doc.id = p.id;
        auto items = core::playlist_item_sync_rows(db, p.id);
        if (!items) return std::unexpected(items.error());
        // The entries' clocks, read in one range: "lww:pi|<id>|" exactly, so that no character of
        // a peer's playlist id can widen it to another playlist's entries.
        const std::string prefix = "lww:pi|" + p.id + "|";
        auto clocks = core::kv_with_prefix(db, prefix);
        if (!clocks) return std::unexpected(clocks.error());
        std::unordered_map<std::string, std::string> item_clocks;
        item_clocks.reserve(clocks->size());
        for (auto& kv : *clocks) item_clocks.emplace(kv.k.substr(prefix.size()), std::move(kv.v));
        for (auto& it : *items) {
            auto h = item_clocks.find(it.item);
            doc.p.items[it.item] =
                PlaylistItem{std::move(it.pos), std::move(it.tkey), false, h == item_clocks.end() ? "" : h->second};
        }
        // Removed entries live on as their clocks alone; a live entry wins over its clock.
        for (auto& [item, h] : item_clocks) doc.p.items.try_emplace(item, PlaylistItem{"", "", true, std::move(h)});
        doc.p.meta = PlaylistMetaReg{
            PlaylistMeta{std::move(p.name), std::move(p.kind), std::move(p.rules), p.deleted != 0}, std::move(p.hlc)};
        take("pl-" + p.id, std::move(doc));
    }

    // The tracks come bucket by bucket and each bucket's document is handed over once whole: a
    // large library's track states are never all held at once. A track whose state is empty,
    // counters of other devices included, is left out.
    std::optional<std::pair<std::string, TracksDoc>> bucket;
    Status tracks = core::for_each_user_track_sync_state(
        db, me, [](std::string_view tkey) { return int64_t(fnv1a32(tkey) & 0x3f); },
        [&](core::UserTrackSyncState&& row) {
            TrackState st;
            if (!row.rating_clock.empty()) st.rating = RatingReg{row.rating, std::move(row.rating_clock)};
            if (!row.favorite_clock.empty()) st.fav = FavoriteReg{row.favorite != 0, std::move(row.favorite_clock)};
            if (row.own_plays > 0) st.plays[me] = static_cast<uint32_t>(row.own_plays);
            if (row.own_skips != 0) st.skips[me] = static_cast<uint32_t>(row.own_skips);
            st.last = row.last_played;
            for (const core::SyncCountRow& c : row.counts) add_counts(st, c);
            if (st.empty()) return;
            std::string key = track_doc_key(row.tkey);
            if (bucket && bucket->first != key) {
                take(bucket->first, std::move(bucket->second));
                bucket.reset();
            }
            if (!bucket) bucket.emplace(std::move(key), TracksDoc{});
            bucket->second.t.emplace(std::move(row.tkey), std::move(st));
        });
    if (!tracks) return tracks;
    if (bucket) take(bucket->first, std::move(bucket->second));
    return {};
}

Result<DocMap> export_docs(core::Db& db) {
    DocMap docs;
    Status st = export_each(db, [&](const std::string& key, Doc&& doc) { docs.emplace(key, std::move(doc)); });
    if (!st) return std::unexpected(st.error());
    return docs;
}

}  // namespace quorvel::sync

namespace quorvel::sync {

Status export_each_at_once(core::Db& db, const DocTake& take) {
    if (!sqlite3_get_autocommit(db.raw())) return export_each(db, take);
    auto snapshot = core::Transaction::begin(db, /*immediate=*/false);
    if (!snapshot) return std::unexpected(snapshot.error());
    Status st = export_each(db, take);
    // The read ends either way; a failed end of a read changes nothing that was read.
    (void)snapshot->commit();
    return st;
}

Result<DocMap> export_docs_at_once(core::Db& db) {
    DocMap docs;
    Status st = export_each_at_once(db, [&](const std::string& key, Doc&& doc) { docs.emplace(key, std::move(doc)); });
    if (!st) return std::unexpected(st.error());
    return docs;
}

}  // namespace quorvel::sync
