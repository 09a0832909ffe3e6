#pragma once
// Tag writing that never edits a music file in place: the edit goes into a hidden copy beside
// the file, the copy is read back and checked (same codec, same duration within 1.5 s) and only
// then renamed over the file. TagLib stays inside write.cpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace quorvel::core {

// One edit; an absent field leaves the file's item as it is. For the text fields an empty text
// removes the item. `year`, `track` and `disc` are written as numbers; a text that is not an
// unsigned decimal number (optional leading "+") changes nothing for that item.
struct TagEdit {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> album_artist;
    std::optional<std::string> genre;
    std::optional<std::string> year;
    std::optional<std::string> track;
    std::optional<std::string> disc;
    // Cover image bytes, stored as the only front cover (PNG when the bytes say so, else JPEG).
    std::optional<std::string> picture;

    bool empty() const {
        return !title && !artist && !album && !album_artist && !genre && !year && !track && !disc && !picture;
    }
};

// What the verification compares before and after the rewrite.
struct AudioIdentity {
    std::string codec;  // "FLAC", "MP3", "ALAC", ... "?" for a format outside the catalogue
    uint64_t duration_ms = 0;
};

// Reads the codec name and the duration of a file; the error carries the reader's message.
using AudioProbe = std::function<Result<AudioIdentity>(const std::filesystem::path&)>;

// The codec name and duration as the tag reader (read_file_tags) reports them.
Result<AudioIdentity> probe_audio(const std::filesystem::path& path);

// The hidden copy for a file: "." + stem + ".quorvel-tmp." + extension, in the same folder.
std::filesystem::path temp_copy_path(const std::filesystem::path& path);

// Applies `edit` to the file at `path` through the verified copy. On success the file has been
// replaced by the copy; on any error the file is exactly as it was.
Status write_file_tags(const std::filesystem::path& path, const TagEdit& edit);

// The same with another reader for the before/after check (tests use it to force a mismatch).
Status write_file_tags(const std::filesystem::path& path, const TagEdit& edit, const AudioProbe& probe);

}  // namespace quorvel::core
