#pragma once
// Copying songs of a peer's catalogue into a folder of this device, arranged by artist and album.
// Every name comes from the peer and is made safe here before it becomes a path component.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/records/catalog.hpp"

namespace quorvel::sync {

// "m4a" for AAC, ALAC and AAC/ALAC, "flac", "opus", "ogg" for Vorbis, "wav"; "mp3" for anything
// else (the comparison is exact: "opus" in lower case gives "mp3").
std::string_view extension_for_codec(std::string_view codec);

// A peer's text as one file or folder name: `"*/:<>?\|` become "_", control characters go, white
// space is trimmed at both ends, and a name made only of dots ("." or "..") has its dots made
// "_", so that no name climbs out of or repeats the folder it is joined to.
std::string safe_name(std::string_view text);

// dest / artist ("Unknown" when empty) / album ("Singles" when empty) / "NN Title.ext" (the track
// number with at least two digits, when there is one). A name that trims to nothing leaves its
// level out.
std::filesystem::path copy_target(const std::filesystem::path& dest, const CatalogItem& item);

// Downloads each item whose target does not exist yet, one after the other, and reports
// {done, total} after each download attempt. Items already there are skipped without a report.
// The count of successful downloads.
using DownloadFn = std::function<bool(const CatalogItem& item, const std::filesystem::path& target)>;
using CopyProgressFn = std::function<void(uint64_t done, uint64_t total)>;
uint64_t copy_items(const std::vector<CatalogItem>& items, const std::filesystem::path& dest,
                    const DownloadFn& download, const CopyProgressFn& progress);

}  // namespace quorvel::sync
