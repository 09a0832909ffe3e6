#include "sync/files/copy.hpp"

#include <fmt/core.h>

#include <system_error>

#include "base/text/unicode.hpp"

namespace quorvel::sync {

std::string_view extension_for_codec(std::string_view codec) {
    if (codec == "AAC" || codec == "ALAC" || codec == "AAC/ALAC") return "m4a";
    if (codec == "FLAC") return "flac";
    if (codec == "Opus") return "opus";
    if (codec == "Vorbis") return "ogg";
    if (codec == "WAV") return "wav";
    return "mp3";
}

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

uint64_t copy_items(const std::vector<CatalogItem>& items, const std::filesystem::path& dest,
                    const DownloadFn& download, const CopyProgressFn& progress) {
    const uint64_t total = items.size();
    uint64_t processed = 0, copied = 0;
    for (const auto& item : items) {
        std::filesystem::path target = copy_target(dest, item);
        ++processed;
        std::error_code ec;
        (void)std::filesystem::symlink_status(target, ec);
        if (!ec) continue;  // something is there already (even a dangling link): never overwritten
        if (download(item, target)) ++copied;
        if (progress) progress(processed, total);
    }
    return copied;
}

}  // namespace quorvel::sync
