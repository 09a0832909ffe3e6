/*
 * Checks, builds and compares paths by their names as written, without resolving links or "..".
 * For an upload, sanitize_rel_components turns the peer's text into a list of names or refuses it,
 * and incoming_path derives a repeatable part file name from the id, size and path. In the other
 * direction, rel_path_of takes the folder off a library file's path. A refusal or mismatch comes
 * back as nullopt or false, without a reason.
 */
#include "sync/files/paths.hpp"

#include <fmt/core.h>

#include <array>
#include <climits>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/text/ascii.hpp"
#include "base/text/file_name.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

namespace quorvel::sync {

namespace {

constexpr size_t kMaxRelBytes = 1024;
constexpr size_t kMaxComponents = 8;
constexpr size_t kMaxComponentBytes = 120;

constexpr std::array<std::string_view, 19> kAudioExtensions = {"mp3", "m4a",  "mp4",  "aac",  "ogg", "oga", "wav",
                                                               "aif", "aiff", "wma",  "ape",  "mka", "dsf", "dff",
                                                               "mpc", "flac", "alac", "opus", "wv"};

// Device names Windows will not create a file for, whatever the extension.
constexpr std::array<std::string_view, 11> kReservedStems = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                             "COM3", "COM4", "LPT1", "LPT2", "LPT3"};

// Control characters (C0, DEL and C1) dropped, the characters Windows refuses in a name replaced.
std::string clean_piece(std::string_view piece) {
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
        auto c = static_cast<unsigned char>(piece[i]);
        if (c < 0x20 || c == 0x7F) continue;
        if (c == 0xC2 && i + 1 < piece.size()) {
            auto n = static_cast<unsigned char>(piece[i + 1]);
            if (n >= 0x80 && n <= 0x9F) {  // U+0080..U+009F
                ++i;
                continue;
            }
        }
        // "/" and "\" need no case here: the caller has already split the text at both.
        switch (c) {
            case '<':
            case '>':
            case ':':
            case '"':
            case '|':
            case '?':
            case '*': out.push_back('_'); break;
            default: out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

// Empty pieces are dropped, not refused, so "/Artist//x.mp3" gives "Artist" and "x.mp3". The 1024
// bytes limit the text as sent, the 120 bytes and 8 components what is left after cleaning. Names
// keep their letter case; the upper and lower case forms serve the comparisons alone.
std::optional<std::vector<std::string>> sanitize_rel_components(std::string_view text) {
    if (text.size() > kMaxRelBytes) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of("/\\", start);
        std::string_view piece =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string_view trimmed = text::trim_white_space(piece);
        // Refuses the whole path, since dropping the ".." would turn "A/../x.mp3" into "A/x.mp3",
        // a different place.
        if (trimmed == ".." || trimmed == kIncomingDir) return std::nullopt;
        std::string cleaned = clean_piece(piece);
        // Trims again because dropped control characters can expose white space, and once more
        // after the dots go: "Live ." becomes "Live " and then "Live".
        std::string_view r = text::trim_white_space(cleaned);
        while (!r.empty() && r.back() == '.') r.remove_suffix(1);
        r = text::trim_white_space(r);
        // The piece ". ." loses its last dot, is trimmed to "." and is left out here.
        if (!r.empty() && r != ".") {
            std::string comp(r);
            // This also catches a piece that equals kIncomingDir only after cleaning: it becomes
            // "_quorvel-incoming".
            if (comp.front() == '.') comp.front() = '_';
            if (comp.size() > kMaxComponentBytes) return std::nullopt;
            parts.push_back(std::move(comp));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.empty() || parts.size() > kMaxComponents) return std::nullopt;
    for (const auto& comp : parts) {
        // Cuts at the first dot, not the last, so "con.live.mp3" is refused for "CON". Folder
        // names are held to the same rule.
        std::string stem = text::ascii_upper(std::string_view(comp).substr(0, comp.find('.')));
        for (auto r : kReservedStems)
            if (stem == r) return std::nullopt;
    }
    const std::string& last = parts.back();
    const auto found = text::name_extension(last);
    if (!found) return std::nullopt;
    const std::string ext = text::ascii_lower(*found);
    bool known = false;
    for (auto e : kAudioExtensions) known = known || ext == e;
    if (!known) return std::nullopt;
    return parts;
}

std::optional<std::filesystem::path> sanitize_rel_path(std::string_view text) {
    auto parts = sanitize_rel_components(text);
    if (!parts) return std::nullopt;
    std::filesystem::path p;
    // No component holds a separator, so none is absolute; an absolute one would replace
    // everything joined before it.
    for (const auto& c : *parts) p /= c;
    return p;
}

bool is_upload_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// For an id that passes is_upload_id the key has one reading: neither id nor size can hold "|", so
// a "|" inside rel shifts no border. The device stands outside the hash, and the tail's fixed
// length keeps the names of two devices apart.
std::filesystem::path incoming_path(const std::filesystem::path& folder, std::string_view device, std::string_view id,
                                    uint64_t size, std::string_view rel) {
    std::string key = fmt::format("{}|{}|{}", id, size, rel);
    Sha256 d = sha256(key);
    std::string tag = hex_lower(std::span<const uint8_t>(d.data(), 8));
    return folder / std::string(kIncomingDir) / fmt::format("{}-{}.part", device, tag);
}

bool incoming_name_fits(std::string_view device) {
    // The sample tail has 22 bytes, which leaves 233 of 255 for the device.
    return device.size() + std::string_view("-0123456789abcdef.part").size() <= NAME_MAX;
}

// Whole names are compared, so "/m/Music2/a" is not within "/m/Music", though the text begins the
// same. A path equal to the folder counts as within.
bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
        if (p == path.end() || *f != *p) return false;
    }
    return true;
}

// Walks both paths as lies_within does, then goes on from where the folder ends: "/m/Music/" and
// "/m/Music/A/b.mp3" give "A/b.mp3". The folder itself gives nullopt.
std::optional<std::string> rel_path_of(const std::filesystem::path& folder, const std::filesystem::path& file) {
    auto f = folder.begin(), p = file.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;
        if (p == file.end() || *f != *p) return std::nullopt;
    }
    std::string out;
    for (; p != file.end(); ++p) {
        const std::string& name = p->native();
        // The root test matters for an empty folder, where nothing was walked and the file's own
        // "/" comes first.
        if (name.empty() || name == "." || name == ".." || *p == p->root_directory()) continue;
        if (!out.empty()) out += '/';
        out += to_valid_utf8(name);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string last_name_text(const std::filesystem::path& p) {
    std::filesystem::path name = p.filename();
    if (name.empty()) name = p.parent_path().filename();  // "…/Music/" names Music
    return to_valid_utf8(name.native());
}

}  // namespace quorvel::sync
