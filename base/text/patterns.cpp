/*
 * Compiles each built-in pattern on the first call of its accessor and hands out the same Regex
 * afterwards, and builds the alternation of noise phrases. Two patterns, noise_tail_re and
 * dashed_noise_tail_re, call noise_phrases() while they are being constructed; that text is itself
 * a function-local static, so it is complete before they read it, whichever accessor runs first. A
 * source that does not compile aborts the program at its first use, not at start-up.
 */
#include "base/text/patterns.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/text/unicode.hpp"

namespace quorvel::text {

// The source expression is evaluated once, when the static is initialised, so a source may be a
// string assembled at run time. The returned reference stays valid until static objects are
// destroyed at exit.
#define QV_PATTERN(name, kind, source)             \
    const text::Regex& name() {                    \
        static const text::Regex re(source, kind); \
        return re;                                 \
    }

// The kind does not change how a pattern is compiled or searched; the Regex constructor reads it
// just to choose the wording of its compile error.
constexpr auto A = text::RegexKind::automaton;
constexpr auto L = text::RegexKind::look_around;

// Needs two letters before the glued word and no letter after it: "Songlyrics" matches at
// "lyrics", while "lyrics" alone does not. The look-arounds keep the neighbouring characters out
// of the match, so a replacement leaves them in place.
QV_PATTERN(glued_video_word_re, L,
           R"re((?i)(?<=\p{L}{2})(videoclip|videooficial|officialvideo|lyrics)(?=\s|$|[^\p{L}]))re")
QV_PATTERN(camel_boundary_re, L, R"re((?<=\p{Ll}{2})(?=\p{Lu}))re")
QV_PATTERN(caps_run_re, L, R"re((\p{Lu})(?=(\p{Lu})\p{Ll}{2}))re")
QV_PATTERN(ascii_camel_re, L, R"re((?<=[a-z])(?=[A-Z]))re")

QV_PATTERN(dash_or_gap_re, A, "\\s+[-\u2013\u2014]\\s*|\\s*[-\u2013\u2014]\\s+|\\s{2,}")
QV_PATTERN(video_id_re, A, R"re(\s*\[[A-Za-z0-9_-]{11}\])re")
QV_PATTERN(disc_suffix_re, A, "(?i)[\\s,:\\-\u2013]*\\b(disc|disk|cd|disco)\\s*(\\d+|[ivx]+)\\b\\s*$")
QV_PATTERN(feat_tail_re, A, R"re((?i)\s+(?:feat\.?|ft\.?|featuring|con|with|duo con|dueto con)\s+.*$)re")
QV_PATTERN(year_only_re, A, R"re(^\d{4}$)re")
QV_PATTERN(multi_space_re, A, R"re(\s{3,})re")
QV_PATTERN(
    video_suffix_re, A,
    R"re((?i)\s+(?:official\s+music\s+video|official\s+video|official\s+audio|official\s+lyric\s+video|lyric\s+video|lyrics?|tiktok\s+song|con\s+letra|letra|videoclip|video\s+oficial|audio\s+oficial)\b)re")
QV_PATTERN(trailing_paren_re, A, "^(.+?)\\s*[(\uFF08](.+?)[)\uFF09]\\s*$")
QV_PATTERN(feat_lead_re, A, R"re((?i)^\s*(?:feat\.?|ft\.?|featuring|with|con|duo con|dueto con)\b)re")
QV_PATTERN(dash_split_re, A, "\\s[-\u2013\u2014]|[-\u2013\u2014]\\s")
QV_PATTERN(topic_suffix_re, A, R"re((?i)\s*-\s*topic$)re")
QV_PATTERN(version_word_re, A, R"re((?i)^[\p{L} ]{0,20}\bver(?:\.|sion)?\.?$)re")
QV_PATTERN(classical_work_re, A,
           "(?i)\\b(?:symphon\\w*|sinfon\\w*|concert\\w*|konzert\\w*|concierto|sonat\\w*|suite|ballade|nocturne|"
           "pr[e\u00E9]lud\\w*|etude|[\u00E9e]tude|waltz|vals|walzer|requiem|r[e\u00E9]quiem|overture|ouverture|"
           "obertura|op[e\u00E9]ra|caprice|capricho|impromptu|quartet\\w*|cuarteto|toccata|bolero|firebird|mass|"
           "misa|messe|cantata|oratori\\w*|aria|dance|danza|tanz|piano|violin|cello|orchest\\w*|philharmoni\\w*|"
           "bwv|kv)\\b|\\b(?:op|no|n\u00BA)\\.?\\s*\\d")
QV_PATTERN(artist_separator_re, A,
           R"re((?i)\s*(?:;|/|,|\bfeat\.?|\bft\.?|\bfeaturing\b|\bvs\.?|\bx\b|&|\by\b|\band\b|\bcon\b|\bwith\b)\s*)re")
QV_PATTERN(noise_tail_re, A, "(?i)(?:\\s+|^)(?:" + noise_phrases() + ")\\s*$")
QV_PATTERN(trailing_article_re, A, R"re((?i),\s*(the|los|las|les|la|el|die)\s*$)re")
QV_PATTERN(remaster_suffix_re, A,
           "(?i)\\s+[-\u2013\u2014]\\s+(?:\\d{4}\\s+)?(?:remaster(?:ed)?|remasterizado|single version|radio edit|"
           "album version|mono|stereo|live|edit|single|ep)\\b.*$")
QV_PATTERN(karaoke_prefix_re, A, "(?i)^karaoke\\s*[-\u2013:]\\s*")
QV_PATTERN(
    label_words_re, A,
    R"re((?i)\b(?:vevo|records|recordings|music|musica|entertainment|channel|official|tv|label|productions|warner|sony|universal|emi|pwl)\b)re")
QV_PATTERN(channel_suffix_re, A, R"re((?i)\s*(?:vevo|official|oficial|tv|channel|canal|music|records|\s-\s*topic)$)re")
QV_PATTERN(track_no_prefix_re, A, R"re(^\s*\d{1,2}\s*[-.)]\s+)re")
QV_PATTERN(file_track_no_re, A, R"re(^\d{1,3}\s*[-._)])re")
QV_PATTERN(year_re, A, R"re((\d{4}))re")
QV_PATTERN(bracketed_re, A, R"re([(\[].*?[)\]])re")
QV_PATTERN(bracket_part_wide_re, A, "\\s*[(\\[{\u3010]([^()\\[\\]{}\u3010\u3011]*)[)\\]}\u3011]")
QV_PATTERN(spaced_dash_or_gap_re, A, "\\s+[-\u2013\u2014]\\s+|\\s{2,}")
QV_PATTERN(audio_extension_re, A, R"re((?i)\.(mp3|m4a|flac|ogg|opus|wav|aac|wma)$)re")
QV_PATTERN(dashed_noise_tail_re, A, "(?i)\\s+[-\u2013|]\\s+(?:" + noise_phrases() + ")\\s*$")
QV_PATTERN(trailing_dash_re, A, "\\s+[-\u2013|]\\s*$")
QV_PATTERN(bracket_part_re, A, R"re(\s*[(\[{]([^()\[\]{}]*)[)\]}])re")
QV_PATTERN(year_text_re, A, R"re(^(?:19|20)\d{2}$)re")

#undef QV_PATTERN

const std::string& noise_phrases() {
    // The lambda runs once; later calls return the finished text by reference.
    static const std::string text = [] {
        std::vector<std::string_view> list(kNoisePhraseList.begin(), kNoisePhraseList.end());
        // The stable sort keeps phrases of equal length in list order, "hd" before "hq", so the
        // assembled pattern is the same on every run.
        std::stable_sort(list.begin(), list.end(), [](std::string_view a, std::string_view b) {
            return text::char_count(a) > text::char_count(b);
        });
        // These characters get a backslash so that they stand for themselves: "mp3cut.net" becomes
        // "mp3cut\.net", whose dot matches just a dot. translate_pattern copies such pairs through
        // unchanged.
        constexpr std::string_view special = "\\.+*?()|[]{}^$#&-~";
        std::string out;
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) out += '|';
            for (char c : list[i]) {
                // A phrase matches across one or more white-space characters: "m v" becomes
                // "m\s+v".
                if (c == ' ') {
                    out += "\\s+";
                    continue;
                }
                if (special.find(c) != std::string_view::npos) out += '\\';
                out += c;
            }
        }
        // No group surrounds the result, so a pattern that embeds it has to add (?:...); otherwise
        // the first and last phrases would absorb the rest of that pattern.
        return out;
    }();
    return text;
}

}  // namespace quorvel::text
