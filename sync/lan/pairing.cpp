/*
 * Runs the serving side of pairing on the single session slot in LanState. pairing_start fills the
 * slot and returns the link, pair_check judges a joining device's request against it, and
 * pairing_cancel empties it. pair_check takes no lock itself, so its caller must hold the slot's
 * lock for the whole call, or two requests could both use one session.
 */
#include "sync/lan/pairing.hpp"

#include "base/text/unicode.hpp"
#include "base/time.hpp"
#include "sync/keys/pair_link.hpp"
#include "sync/keys/seal.hpp"

namespace quorvel::sync::lan {

std::string_view refusal_code(PairRefusal r) {
    switch (r) {
        case PairRefusal::bad_request: return "bad_request";
        case PairRefusal::expired: return "expired";
        case PairRefusal::bad_proof: return "bad_proof";
    }
    // Reached only by a value outside the enum; it then counts as a bad request, as in
    // refusal_status.
    return "bad_request";
}

int refusal_status(PairRefusal r) {
    switch (r) {
        case PairRefusal::bad_request: return 400;
        case PairRefusal::expired: return 410;
        case PairRefusal::bad_proof: return 401;
    }
    return 400;
}

std::variant<PairResponse, PairRefusal> pair_check(std::optional<PairSession>& slot, const PairRequest& req,
                                                   const Key32& sync_key, std::string_view own_id,
                                                   std::string_view own_name, std::string_view own_mode, int64_t now) {
    // Malformed requests are refused before the session is looked at, so they use up no try.
    if (!is_hex16(req.device) || req.name.size() > 200 || req.platform.size() > 40) return PairRefusal::bad_request;
    // The fifth wrong proof still gets bad_proof; from the sixth request on the answer is expired,
    // even with the right proof.
    if (!slot || slot->used || slot->tries >= kPairMaxTries) return PairRefusal::expired;
    // The age as the difference of two signed values, taken without overflow.
    if (now >= slot->created_at && uint64_t(now) - uint64_t(slot->created_at) > uint64_t(kPairSessionMs - 1))
        return PairRefusal::expired;
    const std::string expected = pair_client_proof(slot->secret, req.device, own_id);
    if (!same_secret(expected, text::trim_white_space(req.proof))) {
        ++slot->tries;
        return PairRefusal::bad_proof;
    }
    // Set before the answer is built, so a second request is refused even if this answer gets
    // lost, and pairing needs a new session.
    slot->used = true;
    PairResponse res;
    res.device = std::string(own_id);
    res.name = std::string(own_name);
    res.mode = std::string(own_mode);
    res.key = seal(pair_key(slot->secret), std::span<const uint8_t>(sync_key));
    res.proof = pair_server_proof(slot->secret, own_id, req.device);
    return res;
}

PairOffer pairing_start(const LanState& st, const std::vector<std::string>& hosts, uint16_t port) {
    const Secret16 secret = random_bytes16();
    const int64_t now = now_ms();
    std::string name;
    {
        // The name is copied out so that the settings lock is not held while the link is built or
        // the pairing lock is taken.
        auto lk = st.settings->lock();
        name = lk->device_name;
    }
    std::string link = pairing_link(hosts, port, secret, st.device_id, name);
    {
        auto lk = st.pairing->lock();
        (*lk) = PairSession{secret, now, 0, false};
    }
    // The expiry matches pair_check: an age of 599,999 ms still passes and 600,000 ms is refused.
    return PairOffer{std::move(link), now + kPairSessionMs};
}

void pairing_cancel(const LanState& st) {
    auto lk = st.pairing->lock();
    lk->reset();
}

}  // namespace quorvel::sync::lan
