#pragma once
// Ids that come from one answer and go into the path of a later request. A value that is not
// the service's id form never reaches a path: the request is skipped instead.
#include <string>
#include <string_view>

namespace quorvel::meta {

// A MusicBrainz id: 36 characters, hexadecimal digits in groups 8-4-4-4-12 joined by "-".
bool is_mbid(std::string_view id);

// A Deezer id: 1 to 20 ASCII digits.
bool is_deezer_id(std::string_view id);

// A value placed into a path segment or a query is written with quorvel::percent_encode
// (base/encoding.hpp): every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX".

}  // namespace quorvel::meta
