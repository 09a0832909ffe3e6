#pragma once
// The handlers of the state routes: hello, the sealed state exchange, now playing (the road of a
// hand-off), the catalogue and pairing. Each takes its own copy of the server state.
#include <optional>

#include "core/library/db.hpp"
#include "sync/lan/http.hpp"
#include "sync/lan/lan_state.hpp"
#include "sync/records/catalog.hpp"

namespace quorvel::sync::lan {

LanResponse lan_hello(LanState& st, const LanRequest& req);
LanResponse lan_state_get(LanState& st, const LanRequest& req);
LanResponse lan_state_post(LanState& st, const LanRequest& req);
LanResponse lan_nowplaying_get(LanState& st, const LanRequest& req);
LanResponse lan_nowplaying_post(LanState& st, const LanRequest& req);
LanResponse lan_catalog(LanState& st, const LanRequest& req);
LanResponse lan_pair(LanState& st, const LanRequest& req);

// The catalogue query's columns, in order.
inline constexpr std::string_view kCatalogQuery =
    "SELECT t.tkey, t.title, t.artist, t.album, COALESCE(a.akey,''), t.duration_ms, t.size, t.codec, t.t_track, "
    "t.year FROM tracks t LEFT JOIN albums a ON a.id=t.album_id";
// One row as a catalogue item; nothing when a column does not read as its type (a NULL text or
// size, a number out of range).
std::optional<CatalogItem> map_catalog_row(const core::Stmt& row);

}  // namespace quorvel::sync::lan
