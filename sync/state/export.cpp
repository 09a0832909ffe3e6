#include "sync/state/export.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <unordered_map>

#include "core/library/kv.hpp"
#include "core/library/sync_state.hpp"

namespace quorvel::sync {

namespace {

// The register clocks under "lww:" + `kind` (such as "r|"), by the rest of their key. One range
// read gives what a look-up per track would; an empty clock counts as none.
Result<std::unordered_map<std::string, std::string>> clocks_of(core::Db& db, std::string_view kind) {
    const std::string prefix = "lww:" + std::string(kind);
    auto rows = core::kv_with_prefix(db, prefix);
    if (!rows) return std::unexpected(rows.error());
    std::unordered_map<std::string, std::string> out;
    out.reserve(rows->size());
    for (auto& r : *rows)
        if (!r.v.empty()) out.emplace(r.k.substr(prefix.size()), std::move(r.v));
    return out;
}

TracksDoc& tracks_doc(DocMap& docs, const std::string& key) {
    auto it = docs.try_emplace(key, TracksDoc{}).first;
    return std::get<TracksDoc>(it->second);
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

Result<DocMap> export_docs(core::Db& db) {
    const std::string me = core::device_id(db);
    DocMap docs;

    auto rows = core::user_track_sync_rows(db, me);
    if (!rows) return std::unexpected(rows.error());
    auto skip_rows = core::own_skip_counts(db);
    if (!skip_rows) return std::unexpected(skip_rows.error());
    auto counter_rows = core::sync_count_rows(db);
    if (!counter_rows) return std::unexpected(counter_rows.error());

    auto rating_clocks = clocks_of(db, "r|");
    if (!rating_clocks) return std::unexpected(rating_clocks.error());
    auto fav_clocks = clocks_of(db, "f|");
    if (!fav_clocks) return std::unexpected(fav_clocks.error());

    std::unordered_map<std::string, int64_t> own_skips;
    own_skips.reserve(skip_rows->size());
    for (auto& s : *skip_rows) own_skips[s.tkey] = s.skips;
    std::unordered_map<std::string, std::vector<const core::SyncCountRow*>> known;
    for (const auto& c : *counter_rows) known[c.tkey].push_back(&c);

    for (const auto& row : *rows) {
        TrackState st;
        if (auto h = rating_clocks->find(row.tkey); h != rating_clocks->end())
            st.rating = RatingReg{row.rating, h->second};
        if (auto h = fav_clocks->find(row.tkey); h != fav_clocks->end())
            st.fav = FavoriteReg{row.favorite != 0, h->second};
        // Counts travel as their low 32 bits.
        if (row.own_plays > 0) st.plays[me] = static_cast<uint32_t>(row.own_plays);
        if (auto it = own_skips.find(row.tkey); it != own_skips.end() && it->second != 0)
            st.skips[me] = static_cast<uint32_t>(it->second);
        st.last = row.last_played;
        if (auto it = known.find(row.tkey); it != known.end()) {
            for (const core::SyncCountRow* c : it->second) {
                if (c->plays != 0) st.plays[c->device] = static_cast<uint32_t>(c->plays);
                if (c->skips != 0) st.skips[c->device] = static_cast<uint32_t>(c->skips);
                st.last = std::max(st.last, c->last);
            }
        }
        if (st.empty()) continue;
        tracks_doc(docs, track_doc_key(row.tkey)).t[row.tkey] = std::move(st);
    }

    auto corrections = core::user_correction_rows(db);
    if (!corrections) return std::unexpected(corrections.error());
    for (auto& c : *corrections) {
        std::string reg = c.target + "|" + c.field;
        auto it = docs.try_emplace(correction_doc_key(reg), CorrectionsDoc{}).first;
        std::get<CorrectionsDoc>(it->second).c[std::move(reg)] = CorrectionReg{std::move(c.value), std::move(c.hlc)};
    }

    auto playlists = core::playlist_sync_rows(db);
    if (!playlists) return std::unexpected(playlists.error());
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
        docs.emplace("pl-" + p.id, std::move(doc));
    }

    if (auto text = core::kv_get(db, "now_playing_local"))
        if (auto np = read_now_playing(*text)) docs.emplace("np-" + me, NowPlayingDoc{std::move(*np)});
    return docs;
}

}  // namespace quorvel::sync

namespace quorvel::sync {

Result<DocMap> export_docs_at_once(core::Db& db) {
    if (!sqlite3_get_autocommit(db.raw())) return export_docs(db);
    auto snapshot = core::Transaction::begin(db, /*immediate=*/false);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto docs = export_docs(db);
    // The read ends either way; a failed end of a read changes nothing that was read.
    (void)snapshot->commit();
    return docs;
}

}  // namespace quorvel::sync
