#pragma once
// The built-in patterns and tables of the text code. Each is built once, at its first use
// (safely under concurrent first use), and shared read-only afterwards.
#include <array>
#include <string>
#include <string_view>

#include "meta/text/regex.hpp"

namespace quorvel::meta {

// Patterns with look-around.
const Regex& glued_video_word_re();
const Regex& camel_boundary_re();
const Regex& caps_run_re();
const Regex& ascii_camel_re();

// Patterns without look-around.
const Regex& dash_or_gap_re();
const Regex& video_id_re();
const Regex& apostrophe_re();
const Regex& disc_suffix_re();
const Regex& feat_tail_re();
const Regex& year_only_re();
const Regex& multi_space_re();
const Regex& video_suffix_re();
const Regex& trailing_paren_re();
const Regex& feat_lead_re();
const Regex& dash_split_re();
const Regex& topic_suffix_re();
const Regex& version_word_re();
const Regex& classical_work_re();
const Regex& artist_separator_re();
const Regex& noise_tail_re();
const Regex& trailing_article_re();
const Regex& remaster_suffix_re();
const Regex& karaoke_prefix_re();
const Regex& label_words_re();
const Regex& channel_suffix_re();
const Regex& track_no_prefix_re();
const Regex& file_track_no_re();
const Regex& year_re();
const Regex& bracketed_re();
const Regex& bracket_part_wide_re();
const Regex& spaced_dash_or_gap_re();
const Regex& audio_extension_re();
const Regex& dashed_noise_tail_re();
const Regex& trailing_dash_re();
const Regex& bracket_part_re();
const Regex& year_text_re();

// The phrases of upload and video noise, in their fixed order.
inline constexpr std::array<std::string_view, 70> kNoisePhraseList = {
    "official music video", "official video clip", "official lyric video", "official lyrics video",
    "official video", "official audio", "official hd video", "official clip",
    "music video", "lyric video", "lyrics video", "video oficial", "v\u00EDdeo oficial", "videoclip oficial",
    "video clip oficial", "video clip", "videoclip", "video-clip", "clip oficial", "audio oficial",
    "official", "oficial", "no oficial", "with lyrics", "con letra", "letra", "lyrics", "lyric",
    "subtitulos en espa\u00F1ol", "subt\u00EDtulos espa\u00F1ol", "subtitulos espa\u00F1ol", "subtitulado",
    "sub espa\u00F1ol",
    "hd", "hq", "4k", "1080p", "720p", "high quality audio", "high quality", "audio", "video", "v\u00EDdeo",
    "mv", "m v", "m/v", "full hd",
    "remastered", "remasterizado", "explicit version", "explicit", "alt version", "tiktok song",
    "download link", "music video lyrics download link",
    "visualizer", "visualiser", "topic", "vhs", "320 kbps", "128 kbps", "256 kbps",
    "mp3cut net", "mp3cut.net",
    "my best", "special", "full album", "album completo", "en vivo", "live performance",
};

// The noise phrases as one alternation: longest first (stable), escaped, spaces as \s+.
const std::string& noise_phrases();

// The 32 x 32 orthonormal DCT-II basis: row u, column x = c(u) cos((2x + 1) u pi / 64).
using DctBasis = std::array<std::array<double, 32>, 32>;
const DctBasis& dct_basis();

}  // namespace quorvel::meta
