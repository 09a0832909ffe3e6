#pragma once
// Playlist creation, appending tracks, and the fractional position texts that order items.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// The 62 position digits, in value order, which is also their byte order.
inline constexpr std::string_view kPositionDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A position that sorts after `lower` and before `upper` (when lower < upper); no lower bound
// means before everything, no upper bound after everything. Never ends with the digit 0.
std::string key_between(std::optional<std::string_view> lower, std::optional<std::string_view> upper);

// A random version-4 UUID in lower-case hyphenated form.
std::string new_uuid_v4();

// Records a "playlist_upsert" for a new playlist; gives its id.
Result<std::string> create_playlist(Db& db, std::string_view name, std::string_view kind,
                                    std::optional<std::string> rules);

// Appends the tracks in the given order after the playlist's last item, one "playlist_item_add"
// each. Track ids without a row are skipped; the first failing operation stops the batch.
Status playlist_add_tracks(Db& db, std::string_view playlist_id, std::span<const int64_t> track_ids);

}  // namespace quorvel::core
