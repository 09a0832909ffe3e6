/*
 * Both checks test the length first and then each character, so text that passes holds no slash,
 * question mark or other character with a meaning in a request path.
 */
#include "meta/sources/ids.hpp"

#include "base/encoding.hpp"

namespace quorvel::meta {

bool is_mbid(std::string_view id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : hex_value(id[i]) < 0) return false;
    }
    return true;
}

bool is_deezer_id(std::string_view id) {
    if (id.empty() || id.size() > 20) return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace quorvel::meta
