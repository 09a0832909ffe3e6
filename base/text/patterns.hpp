/*
 * Gives callers compiled patterns through accessor functions and holds the phrase list from which
 * the two noise-tail patterns are built. Group numbers follow the order of the capturing
 * parentheses in the sources in patterns.cpp, so adding a pair there shifts the later ones. The
 * size of the phrase array has to follow its contents: with a phrase removed and the size kept, an
 * empty entry would become an empty alternative.
 */
#pragma once
// The built-in patterns and tables of the text code. Each is built once, at its first use
// (safely under concurrent first use), and shared read-only afterwards.
#include <array>
#include <string>
#include <string_view>

#include "base/text/regex.hpp"

namespace quorvel::text {

// Patterns with look-around.
const text::Regex& glued_video_word_re();
// The match is empty and sits between the letters, as between "e" and "S" in "loveSong". One
// lowercase letter before the capital is too few here, so "McDonald" does not match; it does match
// ascii_camel_re.
const text::Regex& camel_boundary_re();
// In "DJQuest" the match is "J" alone, while group 2 reports the "Q" seen by the look-ahead.
// "AAron" matches too, with "A" in both groups.
const text::Regex& caps_run_re();
const text::Regex& ascii_camel_re();

// Patterns without look-around.
const text::Regex& dash_or_gap_re();
const text::Regex& video_id_re();
const text::Regex& disc_suffix_re();
const text::Regex& feat_tail_re();
const text::Regex& year_only_re();
const text::Regex& multi_space_re();
const text::Regex& video_suffix_re();
// Group 1 ends at the first bracket that works: "Song (A) (B)" gives "Song" and "A) (B".
const text::Regex& trailing_paren_re();
const text::Regex& feat_lead_re();
const text::Regex& dash_split_re();
const text::Regex& topic_suffix_re();
const text::Regex& version_word_re();
const text::Regex& classical_work_re();
const text::Regex& artist_separator_re();
const text::Regex& noise_tail_re();
const text::Regex& trailing_article_re();
const text::Regex& remaster_suffix_re();
const text::Regex& karaoke_prefix_re();
const text::Regex& label_words_re();
const text::Regex& channel_suffix_re();
// Takes at most two digits and needs a space after the separator, so "123 - Song" does not match;
// file_track_no_re accepts it.
const text::Regex& track_no_prefix_re();
const text::Regex& file_track_no_re();
const text::Regex& year_re();
const text::Regex& bracketed_re();
const text::Regex& bracket_part_wide_re();
const text::Regex& spaced_dash_or_gap_re();
const text::Regex& audio_extension_re();
const text::Regex& dashed_noise_tail_re();
const text::Regex& trailing_dash_re();
// The inner text may hold no bracket, so the innermost part matches first: in "Song (Live
// (Official Video))" that is " (Official Video)".
const text::Regex& bracket_part_re();
const text::Regex& year_text_re();

// The phrases of upload and video noise, in their fixed order.
inline constexpr std::array<std::string_view, 70> kNoisePhraseList = {
    "official music video",
    "official video clip",
    "official lyric video",
    "official lyrics video",
    "official video",
    "official audio",
    "official hd video",
    "official clip",
    "music video",
    "lyric video",
    "lyrics video",
    "video oficial",
    "v\u00EDdeo oficial",
    "videoclip oficial",
    "video clip oficial",
    "video clip",
    "videoclip",
    "video-clip",
    "clip oficial",
    "audio oficial",
    "official",
    "oficial",
    "no oficial",
    "with lyrics",
    "con letra",
    "letra",
    "lyrics",
    "lyric",
    "subtitulos en espa\u00F1ol",
    "subt\u00EDtulos espa\u00F1ol",
    "subtitulos espa\u00F1ol",
    "subtitulado",
    "sub espa\u00F1ol",
    "hd",
    "hq",
    "4k",
    "1080p",
    "720p",
    "high quality audio",
    "high quality",
    "audio",
    "video",
    "v\u00EDdeo",
    "mv",
    "m v",
    "m/v",
    "full hd",
    "remastered",
    "remasterizado",
    "explicit version",
    "explicit",
    "alt version",
    "tiktok song",
    "download link",
    "music video lyrics download link",
    "visualizer",
    "visualiser",
    "topic",
    "vhs",
    "320 kbps",
    "128 kbps",
    "256 kbps",
    "mp3cut net",
    "mp3cut.net",
    "my best",
    "special",
    "full album",
    "album completo",
    "en vivo",
    "live performance",
};

// The noise phrases as one alternation: longest first (stable), escaped, spaces as \s+.
const std::string& noise_phrases();

}  // namespace quorvel::text
