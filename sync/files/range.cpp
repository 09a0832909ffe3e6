/*
 * Turns a range header into the bytes to serve and supplies the header values that describe the
 * answer. served_range measures the request against the length it is given and falls back to the
 * whole file instead of reporting an error; content_range prints the range it chose, and
 * content_type_for looks at the name only.
 */
#include "sync/files/range.hpp"

#include <fmt/core.h>

#include <array>
#include <utility>

#include "base/text/ascii.hpp"
#include "base/text/file_name.hpp"
#include "base/utf8.hpp"

namespace quorvel::sync {

namespace {

// Unsigned decimal with an optional single "+"; no blanks, nothing else, at most 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v cannot wrap. With v at 1844674407370955161 a next digit
        // of 5 gives exactly the largest 64-bit value and passes; a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

ServedRange served_range(std::optional<std::string_view> header, uint64_t size) {
    // The end is inclusive, so size - 1 would wrap around for an empty file.
    const ServedRange whole{0, size == 0 ? 0 : size - 1, size, 200};
    if (!header) return whole;
    std::string_view h = *header;
    for (char c : h) {
        auto u = static_cast<unsigned char>(c);
        if (!((u >= 0x20 && u <= 0x7E) || u == '\t')) return whole;
    }
    if (h.size() < 6 || h.substr(0, 6) != "bytes=") return whole;
    std::string_view wanted = h.substr(6);
    // Only the first dash splits. For "0-1,5-6" the second part is "1,5-6", which parse_u64
    // refuses at the comma, and so several ranges get the whole file.
    size_t dash = wanted.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view a = wanted.substr(0, dash), b = wanted.substr(dash + 1);
    const uint64_t last = size == 0 ? 0 : size - 1;
    uint64_t start = 0, end = 0;
    if (a.empty()) {
        auto n = parse_u64(b);
        if (!n) return whole;
        // The last n bytes: of 1,000 bytes, "-200" gives 800 to 999 and "-5000" starts at 0. "-0"
        // gives a start of 1,000, which the check below turns into the whole file.
        start = *n >= size ? 0 : size - *n;
        end = last;
    } else {
        auto s = parse_u64(a);
        if (!s) return whole;
        start = *s;
        if (b.empty()) {
            end = last;
        } else {
            auto e = parse_u64(b);
            if (!e) return whole;
            end = std::min(*e, last);
        }
    }
    // An empty file always ends here, since no start is below a size of 0.
    if (end < start || start >= size) return whole;
    return ServedRange{start, end, end - start + 1, 206};
}

std::string content_range(const ServedRange& r, uint64_t size) {
    return fmt::format("bytes {}-{}/{}", r.start, r.end, size);
}

std::string_view content_type_for(const std::filesystem::path& file) {
    const std::string name = file.filename().native();
    const auto found = name == ".." ? std::nullopt : text::name_extension(name);
    if (!found || !is_valid_utf8(*found)) return "application/octet-stream";
    std::string ext(*found);
    // Every extension that has a type here is ASCII, and no other character lower-cases to ASCII
    // letters these contain, so ASCII lower-casing decides exactly as full lower-casing would.
    text::ascii_lower_in_place(ext);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes = {{{"flac", "audio/flac"},
                                                                                             {"alac", "audio/mp4"},
                                                                                             {"opus", "audio/opus"},
                                                                                             {"mp3", "audio/mpeg"},
                                                                                             {"m4a", "audio/mp4"},
                                                                                             {"mp4", "audio/mp4"},
                                                                                             {"ogg", "audio/ogg"},
                                                                                             {"oga", "audio/ogg"},
                                                                                             {"wav", "audio/wav"}}};
    for (auto [e, t] : kTypes)
        if (ext == e) return t;
    return "application/octet-stream";
}

}  // namespace quorvel::sync
