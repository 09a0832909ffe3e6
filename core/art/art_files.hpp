#pragma once
// The two cover files of an album in the art folder: "<id>.jpg" at full size (reduced to fit
// within 1200 x 1200 when larger) and "<id>-s.jpg" fitted to 320 x 320 (reduced or enlarged),
// both 8-bit RGB JPEG at quality 75. The cover-choice command saves through save_album_art; the
// album pass stages its cover beside them (stage_album_art) and puts it in their place only once
// the library took its write; the `art` scheme finds the files by art_file_names.
//
// No lock is taken; concurrent saves of one album are not coordinated (the later rename wins).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "core/library/db.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::core {

inline constexpr uint32_t kFullArtSide = 1200;
inline constexpr uint32_t kSmallArtSide = 320;
inline constexpr int kArtJpegQuality = 75;

// (full-size path, small path) of an album.
std::pair<std::filesystem::path, std::filesystem::path> art_file_names(const std::filesystem::path& art_dir,
                                                                       int64_t album_id);

// Converts any picture the decoder knows (JPEG, PNG, WebP, GIF; told from the content) into the
// album's two files and gives the full-size path. The full-size picture comes from a Lanczos-3
// reduction, the small one from a tent reduction or enlargement of the decoded picture; an
// alpha channel is dropped (transparent pixels show the colour stored under them).
//
// Each file is written to a sibling temporary file and renamed over the old one, the full-size
// file first: a reader of the `art` scheme never meets a partly written file, and when the
// small file fails the new full-size file stays beside the old small one. Errors (creating the
// folder, decoding, encoding, writing) carry the underlying text; a picture that does not
// decode leaves both files as they were.
Result<std::filesystem::path> save_album_art(const std::filesystem::path& art_dir, int64_t album_id,
                                             std::span<const uint8_t> bytes);

// A cover written under names of its own beside the album's two files, which stay as they are
// until it is placed.
struct StagedArt {
    std::filesystem::path full, small;
};

// The same conversion as save_album_art into staged files named after the album and a number
// of this process's own ("<id>.pass<n>.jpg", "<id>.pass<n>-s.jpg"), so that two stagings never
// share a name. On failure nothing staged is left.
Result<StagedArt> stage_album_art(const std::filesystem::path& art_dir, int64_t album_id,
                                  std::span<const uint8_t> bytes);
// Renames the staged files over the album's (the full-size file first, as save_album_art
// replaces them) and gives the full-size path. On failure the staged files are removed.
Result<std::filesystem::path> place_album_art(const std::filesystem::path& art_dir, int64_t album_id,
                                              const StagedArt& staged);
// Removes the staged files (a cover whose write did not apply); a file already gone is no error.
void discard_album_art(const StagedArt& staged);

// The address to download for a remote candidate ("itunes" at 1400, "wikimedia" at 1000,
// "coverartarchive" at 1200 pixels; other sources as they are); nothing for an embedded
// picture or a picture file.
std::optional<std::string> full_size_url(const meta::ArtCandidate& candidate);

// The album's stable key: album_akey (core/library/lookup.hpp).

}  // namespace quorvel::core
