#pragma once
// LRCLIB results and LRC timing, the Wikimedia Commons address of an artist image, and the JSON
// forms in which the context panel receives lyrics, timed lines and the biography.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

inline constexpr std::string_view kLrclibHost = "lrclib.net";
inline constexpr std::string_view kCommonsSite = "https://commons.wikimedia.org";

// "LRCLIB (<host>)"
std::string lrclib_source_label(std::string_view host = kLrclibHost);

// One LRCLIB lyrics object (the exact lookup's answer or one search element) scored for the
// wanted track: 0.45 × title similarity + 0.35 × artist similarity + a duration bonus. Nothing
// when it carries no lyrics text and is not marked instrumental.
std::optional<LyricsResult> parse_lrclib(const json::Value& value, std::string_view artist, std::string_view title,
                                         std::optional<int64_t> duration_s, std::string_view host = kLrclibHost);

// Synced lyrics beat unsynced ones; otherwise the higher score wins.
std::weak_ordering compare_lyrics(const LyricsResult& a, const LyricsResult& b);

// Timed lines of LRC text, sorted by time (stable). A line holding stamps "[m:ss.xx]" gives one
// line per stamp; word stamps "<m:ss.xx>" are removed from the text; the "[offset:±ms]" tag
// shifts every time. Only ASCII digits make a stamp. The texts of all lines together stay within
// kLrcTextBudget bytes: stamps past it give no line (a real song's lyrics are far below it).
inline constexpr size_t kLrcTextBudget = size_t(1) << 20;
std::vector<LyricLine> parse_lrc(std::string_view text);

// The Commons address of a scaled copy of an image file named by its file name.
std::string commons_file_url(std::string_view file_name, uint64_t width, std::string_view site = kCommonsSite);

// JSON forms, members in this order: lyrics {"synced","plain","instrumental","source","score"},
// line {"ms","text"}, biography {"text","url","source","lang"}. Absent texts are null.
constexpr auto json_record(json::tag<LyricsResult>) {
    namespace j = quorvel::json;
    return j::record<LyricsResult>(
        "LyricsResult", j::optional("synced", &LyricsResult::synced), j::optional("plain", &LyricsResult::plain),
        j::required("instrumental", &LyricsResult::instrumental), j::required("source", &LyricsResult::source),
        j::required("score", &LyricsResult::score));
}
constexpr auto json_record(json::tag<LyricLine>) {
    namespace j = quorvel::json;
    return j::record<LyricLine>("LyricLine", j::required("ms", &LyricLine::ms), j::required("text", &LyricLine::text));
}
constexpr auto json_record(json::tag<ArtistBio>) {
    namespace j = quorvel::json;
    return j::record<ArtistBio>("ArtistBio", j::required("text", &ArtistBio::text), j::required("url", &ArtistBio::url),
                                j::required("source", &ArtistBio::source), j::required("lang", &ArtistBio::lang));
}

}  // namespace quorvel::meta
