#include "meta/art/placeholder_url.hpp"

#include <array>

namespace quorvel::meta {

namespace {
// The first is the file name of one service's stock image; the empty ids ("//") are what a
// service answers for an artist or album without a picture.
constexpr std::array<std::string_view, 13> kMarkers = {"2a96cbd8b46e442fc41c2b86b821562f",
                                                       "/images/cover//",
                                                       "/images/artist//",
                                                       "spacer.gif",
                                                       "/default_release",
                                                       "/default-release",
                                                       "noimage",
                                                       "no_image",
                                                       "no-image",
                                                       "nocover",
                                                       "no_cover",
                                                       "default_album",
                                                       "placeholder"};
}  // namespace

bool is_placeholder_url(std::string_view url) {
    for (std::string_view m : kMarkers)
        if (url.find(m) != std::string_view::npos) return true;
    return false;
}

}  // namespace quorvel::meta
