/*
 * Works out where a peer's songs go on this device, runs their downloads and sorts failures into a
 * few fault codes. copy_items takes a path for each item from copy_target, which cleans names
 * through safe_name, and hands the free ones to the caller's download function. copy_song handles
 * one song: it clears leftovers, downloads under a hidden name with a fresh random tag, then moves
 * the result into place. hidden_copy_name and remove_leftovers both rest on hidden_stem, the tag
 * length and the ending, so these must change together or leftovers are no longer found.
 */
#include "sync/files/copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <climits>
#include <span>
#include <system_error>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

namespace quorvel::sync {

std::string_view extension_for_codec(std::string_view codec) {
    if (codec == "AAC" || codec == "ALAC" || codec == "AAC/ALAC") return "m4a";
    if (codec == "FLAC") return "flac";
    if (codec == "Opus") return "opus";
    if (codec == "Vorbis") return "ogg";
    if (codec == "WAV") return "wav";
    return "mp3";
}

// Works byte by byte without harming UTF-8, since each byte it replaces is ASCII and those do not
// occur inside a longer character. The test for dots comes after the trimming, which can expose
// such a name: " .. " becomes ".." and then "__". The result may be empty.
std::string safe_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) continue;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;  // U+0080..U+009F
            continue;
        }
        switch (c) {
            case '"':
            case '*':
            case '/':
            case ':':
            case '<':
            case '>':
            case '?':
            case '\\':
            case '|': out.push_back('_'); break;
            default: out.push_back(static_cast<char>(c));
        }
    }
    std::string trimmed(text::trim_white_space(out));
    if (!trimmed.empty() && trimmed.find_first_not_of('.') == std::string::npos)
        for (char& c : trimmed) c = '_';
    return trimmed;
}

// Artist "AC/DC", no album, track 3, title "Live?" and codec "FLAC" give dest/AC_DC/Singles/03
// Live_.flac. The default names serve a field that is empty as sent; a blank one that safe_name
// empties loses its folder. With "/" replaced no part is absolute, and joining an absolute path
// would discard dest.
std::filesystem::path copy_target(const std::filesystem::path& dest, const CatalogItem& item) {
    std::string artist = item.artist.empty() ? "Unknown" : safe_name(item.artist);
    std::string album = item.album.empty() ? "Singles" : safe_name(item.album);
    std::string title = safe_name(item.title);
    std::string ext(extension_for_codec(item.codec));
    std::string file =
        item.track ? fmt::format("{:02} {}.{}", *item.track, title, ext) : fmt::format("{}.{}", title, ext);
    std::filesystem::path p = dest;
    if (!artist.empty()) p /= artist;
    if (!album.empty()) p /= album;
    return p / file;
}

// Without a default label a compiler can warn when a new enumerator has no text here.
std::string_view copy_fault_code(CopyFault fault) {
    switch (fault) {
        case CopyFault::name_too_long: return "name_too_long";
        case CopyFault::no_space: return "no_space";
        case CopyFault::redirected: return "redirected";
        case CopyFault::not_found: return "not_found";
        case CopyFault::files_off: return "files_off";
        case CopyFault::network: return "network";
        case CopyFault::other: break;
    }
    return "other";
}

// `done` also counts the skipped items: with three items of which the first exists, the reports
// are (2, 3) and (3, 3). A failure is recorded and the loop goes on. `progress` may be empty,
// `download` must be callable.
CopyResult copy_items(const std::vector<CatalogItem>& items, const std::filesystem::path& dest,
                      const DownloadFn& download, const CopyProgressFn& progress) {
    const uint64_t total = items.size();
    uint64_t processed = 0;
    CopyResult out;
    for (size_t i = 0; i < items.size(); ++i) {
        std::filesystem::path target = copy_target(dest, items[i]);
        ++processed;
        // A lookup that fails for another reason than a missing file sets ec too, and so still
        // leads to a download attempt.
        std::error_code ec;
        (void)std::filesystem::symlink_status(target, ec);
        if (!ec) continue;  // something is there already (even a dangling link): never overwritten
        if (auto done = download(items[i], target))
            ++out.copied;
        else
            out.failed.emplace_back(i, std::move(done.error()));
        if (progress) progress(processed, total);
    }
    return out;
}

namespace {

constexpr std::string_view kHiddenEnd = ".quorvel-copy";
constexpr size_t kTagDigits = 12;

// A used-up quota (EDQUOT) and a file over the size limit (EFBIG) count as no_space. EEXIST, from
// a target taken during the download, ends as `other`.
CopyFailure file_failure(int code, std::string text) {
    switch (code) {
        case ENAMETOOLONG: return {CopyFault::name_too_long, std::move(text)};
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return {CopyFault::no_space, std::move(text)};
        default: return {CopyFault::other, std::move(text)};
    }
}

// The meaning of e.code depends on e.kind: an errno value for `file`, a response status for
// `status`. A 500, or a 403 without proof, leaves the switch and becomes `other`.
CopyFailure failure_of(lan::DownloadError e) {
    using Kind = lan::DownloadError::Kind;
    switch (e.kind) {
        case Kind::file: return file_failure(e.code, std::move(e.message));
        case Kind::connection: return {CopyFault::network, std::move(e.message)};
        case Kind::status:
            if (e.code >= 300 && e.code < 400) return {CopyFault::redirected, std::move(e.message)};
            if (e.code == 404) return {CopyFault::not_found, std::move(e.message)};
            // With the group's proof: the peer's own refusal, its files not served (without it,
            // the refusal came before any of its routes: this device forgotten there, say).
            if (e.code == 403 && e.proven) return {CopyFault::files_off, std::move(e.message)};
            break;
        case Kind::proof: break;
    }
    return {CopyFault::other, std::move(e.message)};
}

// What stands for the target's name in its hidden names (see hidden_copy_name).
std::string hidden_stem(std::string_view name) {
    // ".", the name, ".", the tag and the ending.
    constexpr size_t kRoom = NAME_MAX - 2 - kTagDigits - kHiddenEnd.size();
    // kRoom is 255 - 2 - 12 - 13 = 228 bytes. A longer name keeps at most 219 and gains "~" and 8
    // digits, 228 again. The digest covers the whole name, which keeps apart long names with the
    // same beginning.
    if (name.size() <= kRoom) return std::string(name);
    const Sha256 digest = sha256(name);
    return std::string(name.substr(0, utf8_prefix_length(name, kRoom - 9))) + "~" +
           hex_lower(std::span<const uint8_t>(digest).first(4));
}

// What a copy of this target that was cut off (the program ended mid-download) left beside it:
// its hidden download and that one's part file. A copy that runs at this moment loses its
// download (and fails) rather than mixing its bytes with this one's.
void remove_leftovers(const std::filesystem::path& target) {
    const std::string head = "." + hidden_stem(target.filename().native()) + ".";
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(target.parent_path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        // The exact length keeps out the files of other targets: for "a" the head is ".a.", which
        // also begins the hidden names of "a.b", but those are two bytes longer. One length serves
        // both endings, as each has 13 bytes.
        if (name.size() != head.size() + kTagDigits + kHiddenEnd.size() || !name.starts_with(head)) continue;
        const std::string_view tag = std::string_view(name).substr(head.size(), kTagDigits);
        const std::string_view end = std::string_view(name).substr(head.size() + kTagDigits);
        if (tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        if (end == kHiddenEnd || end == ".quorvel-part") ::unlink(it->path().c_str());
    }
}

}  // namespace

std::string hidden_copy_name(std::string_view target_name, std::string_view tag) {
    return "." + hidden_stem(target_name) + "." + std::string(tag) + std::string(kHiddenEnd);
}

std::expected<void, CopyFailure> copy_song(const lan::LanClient& client, std::string_view tkey,
                                           const std::filesystem::path& target) {
    // A name the file system cannot take fails before anything is fetched.
    if (target.filename().native().size() > NAME_MAX)
        return std::unexpected(file_failure(ENAMETOOLONG, std::system_category().message(ENAMETOOLONG)));
    // Must run before this copy has a hidden file of its own, which would match the pattern too.
    remove_leftovers(target);
    // Hex writes two digits per byte, so 6 random bytes give the 12 digits remove_leftovers looks
    // for.
    uint8_t tag[kTagDigits / 2];
    random_bytes(tag);
    const std::filesystem::path tmp =
        target.parent_path() / hidden_copy_name(target.filename().native(), hex_lower(std::span<const uint8_t>(tag)));
    if (auto got = lan::download_track(client, tkey, tmp); !got) {
        ::unlink(lan::part_path_for(tmp).c_str());  // nothing resumes a copy's part file
        return std::unexpected(failure_of(std::move(got.error())));
    }
    // The flag makes the test for a free target and the move one step; a check followed by a plain
    // rename could replace a file created in between.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {  // a file system without the flag
        // After a successful link the file has two names, and the unlink below takes away the
        // hidden one. After a failure the same unlink discards the download.
        code = ::link(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    ::unlink(tmp.c_str());
    if (code == 0) return {};
    return std::unexpected(file_failure(code, std::system_category().message(code)));
}

}  // namespace quorvel::sync
