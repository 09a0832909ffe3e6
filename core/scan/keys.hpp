#pragma once
// The stable track key ("t1...") and album key ("a1..."): the same on every device.
#include <string>
#include <string_view>

namespace quorvel::core {

// "t1" + the first 24 hex digits of SHA-256(match_key(artist) 0x1F track_title_key(title)).
std::string track_key(std::string_view artist, std::string_view title);
// "a1" + the first 24 hex digits of SHA-256(match_key(album artist) 0x1F album_title_key(album)).
std::string album_key(std::string_view album_artist, std::string_view album_title);

// The same keys from the already folded parts (match_key of the artist, and track_title_key or
// album_title_key of the title), for callers that fold each distinct name once.
std::string track_key_of_keys(std::string_view artist_key, std::string_view title_key);
std::string album_key_of_keys(std::string_view artist_key, std::string_view title_key);

}  // namespace quorvel::core
