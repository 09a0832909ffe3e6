#include "sync/lan/routes.hpp"

#include <algorithm>

#include "base/time.hpp"
#include "core/library/peer_files.hpp"
#include "sync/lan/pairing.hpp"
#include "sync/lan/registry.hpp"
#include "sync/lan/router.hpp"
#include "sync/records/hello.hpp"
#include "sync/records/sealed.hpp"
#include "sync/state/devices.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/state/merge.hpp"

namespace quorvel::sync::lan {

namespace {

LanResponse sealed_list_reply(const std::vector<Sealed>& list) { return json_text_reply(serialize_sealed_list(list)); }

// The export sealed under the key of the moment, written out as it is sealed; 500 when the
// library cannot be read. Read on a connection of its own (see library_file).
LanResponse export_reply(LanState& st, core::Db& own) {
    SealedListWriter list(st.key());
    Status read = export_each_at_once(own, [&](const std::string& key, Doc&& doc) { list.add(key, doc); });
    if (!read) return text_reply(500, read.error().message);
    return json_text_reply(list.finish());
}

CatalogItem catalog_item(core::CatalogRow&& r) {
    return CatalogItem{std::move(r.tkey),
                       std::move(r.title),
                       std::move(r.artist),
                       std::move(r.album),
                       std::move(r.akey),
                       r.duration_ms,
                       r.size,
                       std::move(r.codec),
                       r.track,
                       r.year};
}

}  // namespace

LanResponse lan_hello(LanState& st, const LanRequest&) {
    const LanSettings s = st.settings_copy();
    Hello h{std::string(kHelloApp), st.version, st.device_id, s.device_name, group_id(s.key), kLanProto, st.platform};
    return json_text_reply(serialize_hello(h));
}

LanResponse lan_catalog(LanState& st, const LanRequest&) {
    if (!st.settings_copy().serve_files) return empty_reply(403);
    Result<std::vector<core::CatalogRow>> rows;
    {
        auto lk = st.db->lock();
        rows = core::catalog_rows(*lk);
    }
    if (!rows) return text_reply(500, rows.error().message);
    std::vector<CatalogItem> items;
    items.reserve(rows->size());
    for (core::CatalogRow& r : *rows) items.push_back(catalog_item(std::move(r)));
    return json_text_reply(serialize_catalog(items));
}

LanResponse lan_state_get(LanState& st, const LanRequest&) {
    auto own = open_own_library(*st.db);
    if (!own) return text_reply(500, own.error().message);
    return export_reply(st, *own);
}

LanResponse lan_state_post(LanState& st, LanRequest& req) {
    if (!has_json_content_type(req)) return refuse_non_json();
    auto own = open_own_library(*st.db);
    if (!own) return text_reply(500, own.error().message);
    MergeOutcome merged;
    {
        // Each document is sorted out against what the library holds as its item is read and
        // opened, and the body let go once read: a large state is held neither as a list of
        // sealed items nor whole beside what the library already has.
        ReceivedDocs received(*own);
        {
            const std::string body = std::move(req.body);
            auto read = open_sealed_list(
                st.key(), body, [&](std::string key, Doc doc) { received.add(std::move(key), std::move(doc)); });
            if (!read) return refuse_json_body(read.error());
        }
        // What does not merge is passed over.
        merged = received.merge(false);
    }
    // A now-playing record alone changes no view of the library (the hand-off has a road of its own).
    const bool changed = merged.applied > merged.now_playing;
    LanResponse reply = export_reply(st, *own);
    if (reply.status == 200) {
        auto lk = st.db->lock();
        // For the screen only: a failure changes no answer.
        (void)core::record_device_sync(*lk, auth_device(req), std::max<int64_t>(now_ms(), 0));
    }
    if (changed) (*st.on_merged)();
    return reply;
}

LanResponse lan_nowplaying_get(LanState& st, const LanRequest& req) {
    const std::string caller = auth_device(req);
    DocMap docs;
    {
        auto lk = st.db->lock();
        if (auto own = load_now_playing_local(*lk)) docs["np-" + own->device] = NowPlayingDoc{*own};
        if (auto devices = list_devices(*lk)) {
            for (const DeviceEntry& d : *devices) {
                if (!d.now_playing || d.now_playing->device.empty() || d.now_playing->device == caller) continue;
                docs.insert_or_assign("np-" + d.now_playing->device, NowPlayingDoc{*d.now_playing});
            }
        }
    }
    return sealed_list_reply(seal_docs(st.key(), docs));
}

LanResponse lan_nowplaying_post(LanState& st, const LanRequest& req) {
    auto body = read_json_body<Sealed>(req, read_sealed);
    if (auto* refused = std::get_if<LanResponse>(&body)) return std::move(*refused);
    const DocMap docs = open_sealed_docs(st.key(), {std::get<0>(body)});
    for (const auto& [key, doc] : docs) {
        const auto* np = std::get_if<NowPlayingDoc>(&doc);
        if (!np) continue;
        {
            auto lk = st.db->lock();
            (void)merge_docs(*lk, doc);
        }
        (*st.on_now_playing)(np->np);
    }
    return empty_reply(204);
}

LanResponse lan_pair(LanState& st, const LanRequest& req) {
    auto body = read_json_body<PairRequest>(req, read_pair_request);
    if (auto* refused = std::get_if<LanResponse>(&body)) return std::move(*refused);
    const PairRequest& pr = std::get<0>(body);
    const LanSettings s = st.settings_copy();
    std::variant<PairResponse, PairRefusal> outcome;
    {
        auto lk = st.pairing->lock();
        outcome = pair_check(*lk, pr, s.key, st.device_id, s.device_name, s.sync_mode, now_ms());
    }
    if (auto* refusal = std::get_if<PairRefusal>(&outcome))
        return lan_error(refusal_code(*refusal), refusal_status(*refusal));
    const int64_t now = now_ms();
    {
        auto lk = st.db->lock();
        (void)upsert_paired_device(*lk, pr.device, pr.name, pr.platform, now);  // the pairing stands regardless
    }
    (*st.on_file_event)(FilePaired{pr.device, pr.name});
    return json_text_reply(write_pair_response(std::get<PairResponse>(outcome)));
}

}  // namespace quorvel::sync::lan
