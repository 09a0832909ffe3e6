#pragma once
// The handlers of the state routes: hello, the sealed state exchange, now playing (the road of a
// hand-off), the catalogue and pairing. Each takes its own copy of the server state.
#include "sync/lan/http.hpp"
#include "sync/lan/lan_state.hpp"
#include "sync/records/catalog.hpp"

namespace quorvel::sync::lan {

LanResponse lan_hello(LanState& st, const LanRequest& req);
LanResponse lan_state_get(LanState& st, const LanRequest& req);
// Takes the request's body.
LanResponse lan_state_post(LanState& st, LanRequest& req);
LanResponse lan_nowplaying_get(LanState& st, const LanRequest& req);
LanResponse lan_nowplaying_post(LanState& st, const LanRequest& req);
LanResponse lan_catalog(LanState& st, const LanRequest& req);
LanResponse lan_pair(LanState& st, const LanRequest& req);

}  // namespace quorvel::sync::lan
