/*
 * Creates playlists and appends to them by recording user operations, and makes the ids and
 * position texts those operations carry. A position is read as the digits of a base-62 fraction,
 * so a new item gets a text beside or between its neighbours and no other item is renumbered.
 * Appending reads the highest stored position once, then derives each new key from the one before
 * it.
 */
#include "core/library/playlists.hpp"

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "core/library/user_ops.hpp"

namespace quorvel::core {

namespace {

// Inverse of kPositionDigits: 'A' is 10, 'a' is 36, 'z' is 61. Any other character counts as 0.
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c >= 'a' && c <= 'z') return c - 'a' + 36;
    return 0;
}

}  // namespace

// Past its end, a lower bound reads as 0 and an upper one as 62, one above the largest digit. With
// no bounds the middle is 31, giving "V"; after "V" alone it is (31+62)/2 = 46, giving "k".
std::string key_between(std::optional<std::string_view> lower, std::optional<std::string_view> upper) {
    auto lo = [&](size_t i) { return lower && i < lower->size() ? digit((*lower)[i]) : 0; };
    auto hi = [&](size_t i) { return upper && i < upper->size() ? digit((*upper)[i]) : 62; };
    std::string out;
    size_t i = 0;
    while (lo(i) == hi(i)) {
        out.push_back(kPositionDigits[lo(i)]);
        ++i;
    }
    // Neighbouring digits leave nothing between them. Keeping the lower digit already puts the
    // result below the upper bound, so only the lower bound matters from here: "Vz" and "W" give
    // "VzV".
    if (hi(i) - lo(i) == 1) {
        out.push_back(kPositionDigits[lo(i)]);
        ++i;
        // Room below the upper bound is gone at this digit: continue past the lower bound.
        while (lo(i) == 61) {
            out.push_back('z');
            ++i;
        }
        // The digit here is at most 60, so the middle is at least one above it and never 0.
        out.push_back(kPositionDigits[(lo(i) + 62) / 2]);
        return out;
    }
    // A lower bound above the upper one gives some digit between the two (callers never do it).
    int mid = (lo(i) + hi(i)) / 2;
    if (mid < 0) mid = 0;
    out.push_back(kPositionDigits[mid]);
    return out;
}

std::string new_uuid_v4() {
    uint8_t b[16];
    random_bytes(b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string h = hex_lower(std::span<const uint8_t>(b, 16));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

Result<std::string> create_playlist(Db& db, std::string_view name, std::string_view kind,
                                    std::optional<std::string> rules) {
    std::string id = new_uuid_v4();
    if (auto r = record_user_op(db, PlaylistUpsertOp{id, std::string(name), std::string(kind), std::move(rules)}); !r)
        return std::unexpected(r.error());
    return id;
}

Status playlist_add_tracks(Db& db, std::string_view playlist_id, std::span<const int64_t> track_ids) {
    std::optional<std::string> last;
    {
        // MAX without GROUP BY gives a row even for an empty playlist, holding NULL, and `last`
        // then stays empty.
        auto st = db.prepare("SELECT MAX(pos) FROM playlist_items WHERE playlist=?");
        if (!st) return std::unexpected(st.error());
        st->bind(1, playlist_id);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (*row) last = st->opt_text(0);
    }
    for (int64_t id : track_ids) {
        auto tkey = track_tkey(db, id);
        if (!tkey) continue;
        // For an empty playlist the keys run V, k, s, w, y, z and then zV, growing in length only
        // when the last digit is used up.
        std::string pos = last ? key_between(*last, std::nullopt) : key_between(std::nullopt, std::nullopt);
        // A failure returns at once, and the adds already recorded are not undone here.
        if (auto r = record_user_op(db, PlaylistItemAddOp{std::string(playlist_id), new_short_id(), pos, *tkey}); !r)
            return r;
        last = std::move(pos);
    }
    return {};
}

}  // namespace quorvel::core
