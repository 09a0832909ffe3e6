#pragma once
// The two cover files of an album in the art folder: "<id>.jpg" at full size (reduced to fit
// within 1200 x 1200 when larger) and "<id>-s.jpg" fitted to 320 x 320 (reduced or enlarged),
// both 8-bit RGB JPEG at quality 75. The library names "<id>.jpg" as the album's art_file; the
// `art` scheme finds the files by art_file_names.
//
// Every writer of an album's files (the album pass, the user's choice of cover) stages its
// picture beside them (stage_album_art) and puts it in their place through commit_album_art,
// which makes the library write that names the cover and the placing of its files one step under
// one lock: the files are always those of the last write the library took. save_album_art writes
// the files directly, for callers that write no cover state.
#include <cstdint>
#include <filesystem>
#include <functional>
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
// until it is placed. Until then it is this process's own: no sweep removes it.
struct StagedArt {
    std::filesystem::path full, small;
};

// The same conversion as save_album_art into staged files named after the album and a slot free
// in this process ("<id>.pass<n>.jpg", "<id>.pass<n>-s.jpg", the lowest n no staging of the album
// holds), so that two stagings never share a name. On failure nothing staged is left.
Result<StagedArt> stage_album_art(const std::filesystem::path& art_dir, int64_t album_id,
                                  std::span<const uint8_t> bytes);
// Puts the staged cover in the album's place when `write`, the library write that names it
// (taking the library lock itself), applies; gives what `write` gave. The write and the renames
// of the staged files over the album's (the full-size file first) happen under one hold of the
// art files' lock, which every writer of the album's files takes through here: taken before the
// library lock, never under it. When the write does not apply or fails, or the placing fails
// (its error given), the staged files are removed.
Result<bool> commit_album_art(const std::filesystem::path& art_dir, int64_t album_id, const StagedArt& staged,
                              const std::function<Result<bool>()>& write);
// Removes the staged files (a cover whose write did not apply); a file already gone is no error.
void discard_album_art(const StagedArt& staged);

// Staged files that no staging of this process holds: what an earlier run cut off between its
// staging and its placing left ("<id>.pass<n>.jpg", "<id>.pass<n>-s.jpg"), and the temporary
// files of a write cut off there ("<id>.jpg.tmp", "<id>.pass<n>-s.jpg.tmp" ...). The library
// never names them. The whole folder at the metadata worker's start; the album's own slots
// (those an earlier run's passes of it would have taken) when its pass begins. The number of
// files removed.
size_t remove_stray_staged_art(const std::filesystem::path& art_dir);
size_t remove_stray_staged_art(const std::filesystem::path& art_dir, int64_t album_id);

// The address to download for a remote candidate ("itunes" at 1400, "wikimedia" at 1000,
// "coverartarchive" at 1200 pixels; other sources as they are); nothing for an embedded
// picture or a picture file.
std::optional<std::string> full_size_url(const meta::ArtCandidate& candidate);

// The album's stable key: album_akey (core/library/lookup.hpp).

}  // namespace quorvel::core
