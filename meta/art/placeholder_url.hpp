#pragma once
// Addresses of stock "no picture" images, recognised before anything is downloaded.
#include <string_view>

namespace quorvel::meta {

// True when the address contains one of the known placeholder markers (byte for byte, case
// sensitive).
bool is_placeholder_url(std::string_view url);

}  // namespace quorvel::meta
