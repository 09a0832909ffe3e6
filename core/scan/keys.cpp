/*
 * Builds track and album keys by hashing two folded names with SHA-256; callers that already hold
 * the folded names use the *_of_keys functions.
 */
#include "core/scan/keys.hpp"

#include "base/hash.hpp"
#include "base/text/fold.hpp"

namespace quorvel::core {

namespace {

std::string make_key(std::string_view prefix, std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size() + 1);
    s += a;
    // The separator keeps the boundary in the hash: "ab" with "c" and "a" with "bc" would
    // otherwise give one key.
    s.push_back('\x1F');
    s += b;
    Sha256 d = sha256(std::string_view(s));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(prefix);
    // 12 bytes make 24 digits, high half first, so 0x3F becomes "3f".
    for (size_t i = 0; i < 12; ++i) {
        out.push_back(kHex[d[i] >> 4]);
        out.push_back(kHex[d[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::string track_key(std::string_view artist, std::string_view title) {
    return make_key("t1", text::match_key(artist), text::track_title_key(title));
}

std::string album_key(std::string_view album_artist, std::string_view album_title) {
    return make_key("a1", text::match_key(album_artist), text::album_title_key(album_title));
}

std::string track_key_of_keys(std::string_view artist_key, std::string_view title_key) {
    return make_key("t1", artist_key, title_key);
}

std::string album_key_of_keys(std::string_view artist_key, std::string_view title_key) {
    return make_key("a1", artist_key, title_key);
}

}  // namespace quorvel::core
