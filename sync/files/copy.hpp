#pragma once
// Copying songs of a peer's catalogue into a folder of this device, arranged by artist and album.
// Every name comes from the peer and is made safe here before it becomes a path component.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/lan/client.hpp"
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

// Why a song was not copied; the page says each in the user's words.
enum class CopyFault : uint8_t {
    name_too_long,  // the file system takes no name this long (the file's, or a folder's)
    no_space,       // no room for the file where it goes: the disk is full, or takes no file this large
    redirected,     // the peer answered with a redirect, not with the file
    not_found,      // the peer no longer has the song
    files_off,      // the peer does not share its files
    network,        // no answer from the peer, or the file came cut off
    other,          // anything else: the text says what
};
// "name_too_long", "no_space", "redirected", "not_found", "files_off", "network", "other".
std::string_view copy_fault_code(CopyFault fault);

struct CopyFailure {
    CopyFault fault = CopyFault::other;
    std::string error;  // the failure's own text
};

// Downloads each item whose target does not exist yet, one after the other, and reports
// {done, total} after each download attempt. Items already there are skipped without a report.
// The count of successful downloads, and each song that failed (its index in `items`) with why.
using DownloadFn =
    std::function<std::expected<void, CopyFailure>(const CatalogItem& item, const std::filesystem::path& target)>;
using CopyProgressFn = std::function<void(uint64_t done, uint64_t total)>;
struct CopyResult {
    uint64_t copied = 0;
    std::vector<std::pair<size_t, CopyFailure>> failed;
};
CopyResult copy_items(const std::vector<CatalogItem>& items, const std::filesystem::path& dest,
                      const DownloadFn& download, const CopyProgressFn& progress);

// One song of the peer's into `target`, which is never written over: the download goes into a
// hidden name of its own beside the target and is moved into place only while the target is
// still free, so a copy running at the same time into the same folder, or a file the user put
// there meanwhile, stays. Only the peer's file is put in place (an answer that is not the file,
// a redirect among them, leaves nothing), and nothing of a failed download stays behind.
std::expected<void, CopyFailure> copy_song(const lan::LanClient& client, std::string_view tkey,
                                           const std::filesystem::path& target);

// The hidden name of a download of `target_name`: ".<name>.<tag>.quorvel-copy", `tag` (12 hex
// digits, random) keeping each download apart. Where that would pass the 255 bytes a file name
// may have, the name is cut between characters and followed by "~" and 8 hex digits of its
// digest, so that the hidden name, and its part file, fit whatever the target's name.
std::string hidden_copy_name(std::string_view target_name, std::string_view tag);

}  // namespace quorvel::sync
