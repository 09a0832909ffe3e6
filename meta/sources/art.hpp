#pragma once
// Cover-art candidates: the constructor the iTunes and Deezer readers and the artist-photo step
// use, the location label, the Cover Art Archive image list and artwork size rewriting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

// A remote candidate: location Url(url), width and height both `size`, no release group.
ArtCandidate new_art_candidate(std::string_view source, std::string_view url, ArtKind kind,
                               std::optional<uint32_t> size, std::optional<std::string> release_id, std::string title,
                               float trust);

// The text that names where an image lives: the address, "embedded:<path>#<index>" or
// "file:<path>". The pipeline keys its cover analyses by it.
std::string source_label(const ArtLocation& location);

// One candidate per usable entry of a Cover Art Archive answer's "images" list, in order.
std::vector<ArtCandidate> parse_caa_images(const json::Value& answer, std::optional<std::string> release_id,
                                           std::optional<std::string> release_group_id, std::string_view text,
                                           float trust);
// Nothing for an entry whose "approved" is false or that has no "image" address.
std::optional<ArtCandidate> parse_caa_image(const json::Value& image, const std::optional<std::string>& release_id,
                                            const std::optional<std::string>& release_group_id, std::string_view text,
                                            float trust);

// The address of the same artwork at about `size` pixels, for the services whose addresses carry
// a size ("itunes", "deezer", "coverartarchive", "wikimedia"); any other source, and an address
// without that service's size form, comes back unchanged.
std::string upgrade_art_url(std::string_view source, std::string_view url, uint32_t size);

}  // namespace quorvel::meta
