#pragma once
// The serving side of pairing: a session holds a fresh 16-byte secret that the pairing link
// carries; a joining device proves it was shown the link, and is answered with the sync key
// sealed under a key derived from the same secret and with this device's own proof. A session
// admits one success, five wrong proofs end it, and it lasts 10 minutes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/keys/crypto.hpp"
#include "sync/lan/lan_state.hpp"
#include "sync/records/hello.hpp"

namespace quorvel::sync::lan {

inline constexpr int64_t kPairSessionMs = 600'000;
inline constexpr uint32_t kPairMaxTries = 5;

enum class PairRefusal { bad_request, expired, bad_proof };
std::string_view refusal_code(PairRefusal r);
int refusal_status(PairRefusal r);  // 400, 410, 401

// Decides one request on the session slot (the caller holds its lock). Changes the session only
// to count a wrong proof or to mark it used.
std::variant<PairResponse, PairRefusal> pair_check(std::optional<PairSession>& slot, const PairRequest& req,
                                                   const Key32& sync_key, std::string_view own_id,
                                                   std::string_view own_name, std::string_view own_mode,
                                                   int64_t now_ms);

struct PairOffer {
    std::string link;
    int64_t expires = 0;  // Unix ms
};
// Opens a new session, replacing whatever the slot held, and builds its link.
PairOffer pairing_start(const LanState& st, const std::vector<std::string>& hosts, uint16_t port);
// Empties the slot.
void pairing_cancel(const LanState& st);

}  // namespace quorvel::sync::lan
