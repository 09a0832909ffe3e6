#pragma once
// The stable track key ("t1...") and album key ("a1..."): the same on every device.
#include <string>
#include <string_view>

namespace quorvel::core {

// "t1" + the first 24 hex digits of SHA-256(match_key(artist) 0x1F track_title_key(title)).
std::string track_key(std::string_view artist, std::string_view title);
// "a1" + the first 24 hex digits of SHA-256(match_key(album artist) 0x1F album_title_key(album)).
std::string album_key(std::string_view album_artist, std::string_view album_title);

}  // namespace quorvel::core
