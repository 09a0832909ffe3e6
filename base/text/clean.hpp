#pragma once
// Cleaning of raw titles and artist names as they come from tags, file names and channels.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

// Strips video ids, karaoke prefixes, audio extensions, noise in brackets, noise tails, track
// number prefixes and stray quotes; absent for an absent or blank input or when nothing is left.
std::optional<std::string> clean_raw_title(std::optional<std::string_view> title);
// Puts spaces back where words were glued together (camel case, capital runs, video words).
std::string unglue_words(std::string_view text);
// The title cut before a video phrase inside it; absent when no cut was made.
std::optional<std::string> strip_video_suffix(std::string_view title);
// Cleans a channel-style artist name; absent for channel and label names.
std::optional<std::string> clean_artist(std::optional<std::string_view> artist);
// Whether an artist text is a channel, a label or a user handle rather than an artist.
bool looks_like_junk_artist(std::optional<std::string_view> artist);

}  // namespace quorvel::text
