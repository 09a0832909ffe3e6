/*
 * Collects every plausible reading of a track and then narrows them to an ordered list without
 * repeats. Rules for the title tag, the plain tags and the file name add readings first; two later
 * passes derive variants from the artist-and-title pairs, each slightly less trusted than its
 * origin. Sorting by trust comes before removing duplicates, so the best-trusted reading of an
 * identity survives. The identity ignores kind, trust and album, while plain equality compares
 * them all.
 */
#include "meta/match/hypotheses.hpp"

#include <algorithm>
#include <string_view>

#include "base/text/clean.hpp"
#include "base/text/patterns.hpp"
#include "base/text/unicode.hpp"
#include "meta/match/text_parts.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

// The cleaned artist, or the text itself when cleaning leaves nothing.
std::string artist_or_self(const std::string& x) { return text::clean_artist(x).value_or(x); }
// The cleaned title, or the text itself when cleaning leaves nothing.
std::string title_or_self(const std::string& x) { return text::clean_raw_title(x).value_or(x); }

bool present(const std::optional<std::string>& s) { return s && !text::is_blank(*s); }

// A "tag-title-split" reading trusted below this (0.85 or 0.7, not 0.95) is one whose part before
// the dash is not the artist tag: the title tag then holds some other name and a title, and the
// reading of the tags as they stand is doubted.
constexpr double kSplitNamesArtist = 0.9;

}  // namespace

Hypothesis pair_hypothesis(std::string artist, std::string title, std::string kind, double trust) {
    Hypothesis h;
    h.artist = std::move(artist);
    h.title = std::move(title);
    h.kind = std::move(kind);
    h.trust = trust;
    return h;
}

Hypothesis free_hypothesis(std::string text, std::string kind, double trust) {
    Hypothesis h;
    h.query = std::move(text);
    h.kind = std::move(kind);
    h.trust = trust;
    return h;
}

// Full equality: the same artist and title under another kind or trust is not found.
bool contains_hypothesis(const std::vector<Hypothesis>& list, const Hypothesis& h) {
    return std::find(list.begin(), list.end(), h) != list.end();
}

std::vector<Hypothesis> build_hypotheses(const TrackQuery& q, const std::optional<std::string>& fallback_artist) {
    std::vector<Hypothesis> list;

    const std::optional<std::string>& raw_artist = q.artist ? q.artist : fallback_artist;
    // A junk artist is not dropped; it only shifts the trusts given below.
    const bool junk = text::looks_like_junk_artist(view(raw_artist));
    const std::optional<std::string> artist = text::clean_artist(view(raw_artist));
    const std::optional<std::string> title = text::clean_raw_title(view(q.title));

    // The title tag may hold "Artist - Title".
    if (title) {
        if (auto split = text::split_dash(*title)) {
            const auto& [left, right] = *split;
            double trust = 0.85;
            if (artist) {
                // Similarity above 0.85 means the tag confirms the left part, giving 0.95.
                // Otherwise a normal artist tag contradicts it (0.7), while a junk tag says
                // nothing against it and leaves 0.85, the same as having no artist.
                double s = text_similarity(text::match_key(left), text::match_key(*artist));
                if (!junk && s <= 0.85)
                    trust = 0.7;
                else
                    trust = s > 0.85 ? 0.95 : 0.85;
            }
            list.push_back(pair_hypothesis(artist_or_self(left), title_or_self(right), "tag-title-split", trust));
            list.push_back(pair_hypothesis(artist_or_self(right), title_or_self(left), "tag-title-split-rev", 0.5));
        }
    }

    if (title && artist) {
        // The exact kind comparison matters: the reversed split always has trust 0.5 and would
        // otherwise cast doubt on the tags every time. With a contradicting split at 0.7 the tags
        // drop to 0.6 and rank behind it; with a confirming one at 0.95 they stay at 1.0. The junk
        // test comes last so that 0.4 overrides both.
        double trust = 1.0;
        for (const Hypothesis& h : list)
            if (h.kind == "tag-title-split" && h.trust < kSplitNamesArtist) trust = 0.6;
        if (junk) trust = 0.4;
        list.push_back(pair_hypothesis(*artist, *title, "tags", trust));
    }

    if (q.file) {
        std::string_view name = last_component(*q.file);
        if (auto c = text::clean_raw_title(name)) {
            if (c->find(' ') == std::string::npos && c->find('-') != std::string::npos) {
                // A hyphen-joined slug: "artist-song-title".
                std::string s = *c;
                std::replace(s.begin(), s.end(), '-', ' ');
                std::string s2 = title_or_self(s);
                if (artist) {
                    std::string fa = text::fold_text(*artist);
                    if (!fa.empty()) {
                        std::string fs = text::fold_text(s2);
                        // The space after the prefix keeps an artist from matching half a word.
                        // For artist "kiro", "kiro-night-songs" yields the title "night songs",
                        // but "kirov-night-songs" yields no pair.
                        if (fs.size() > fa.size() && fs.compare(0, fa.size(), fa) == 0 && fs[fa.size()] == ' ') {
                            // Cut from the folded text, so this title carries folded spelling
                            // rather than the file's.
                            std::string rest(text::trim(std::string_view(fs).substr(fa.size() + 1)));
                            list.push_back(pair_hypothesis(*artist, std::move(rest), "filename-slug", 0.75));
                        }
                    }
                }
                // Added even when the slug gave a pair, as a wider search behind it. `s2` is moved
                // from here and must not be read afterwards.
                list.push_back(free_hypothesis(std::move(s2), "filename-free", 0.6));
            } else if (auto split = text::split_dash(*c)) {
                const auto& [left, right] = *split;
                list.push_back(pair_hypothesis(artist_or_self(left), title_or_self(right), "filename", 0.8));
                list.push_back(pair_hypothesis(artist_or_self(right), title_or_self(left), "filename-rev", 0.35));
                list.push_back(
                    free_hypothesis(text::spaced_dash_or_gap_re().replace_all(*c, " "), "filename-free", 0.55));
            } else {
                list.push_back(free_hypothesis(*c, "filename-free", 0.6));
            }
        }
    }

    if (title && !artist) {
        // Without an artist the "tags" rule made nothing. The bare title is searched only if no
        // split of it already supplied a pair.
        bool split =
            std::any_of(list.begin(), list.end(), [](const Hypothesis& h) { return h.kind.starts_with("tag-title"); });
        if (!split) list.push_back(free_hypothesis(*title, "tag-title-free", 0.5));
    }

    // 'Name (Other Name)': a reading with each of the two names. The copy keeps the loop from
    // seeing its own additions.
    const std::vector<Hypothesis> before_alias = list;
    for (const Hypothesis& h : before_alias) {
        if (!present(h.artist) || !present(h.title)) continue;
        auto m = text::trailing_paren_re().find(*h.artist);
        if (!m) continue;
        // Both names get the same trust, so the stable sort below keeps group 2 ahead of group 1.
        for (size_t group : {size_t(2), size_t(1)}) {
            auto part = m->group(*h.artist, group);
            if (!part || text::is_blank(*part) || text::is_noise_text(*part)) continue;
            Hypothesis alias = h;
            alias.artist = std::string(text::trim(*part));
            alias.kind += "-alias";
            alias.trust = h.trust - 0.03;
            list.push_back(std::move(alias));
        }
    }

    // Titles cut before a video phrase ("Song Official Video").
    const std::vector<Hypothesis> before_cut = list;
    // The copy is taken after the alias pass, so aliases are cut too: "tags" at 1.0 gives
    // "tags-alias" at 0.97 and "tags-alias-cut" at 0.92. It also keeps `h` valid, since growing
    // `list` may reallocate it.
    for (const Hypothesis& h : before_cut) {
        if (!present(h.artist) || !present(h.title)) continue;
        if (auto t = text::strip_video_suffix(*h.title)) {
            Hypothesis cut = h;
            cut.title = std::move(*t);
            cut.kind += "-cut";
            cut.trust = h.trust - 0.05;
            list.push_back(std::move(cut));
        }
    }

    std::stable_sort(list.begin(), list.end(),
                     [](const Hypothesis& a, const Hypothesis& b) { return a.trust > b.trust; });

    HypothesisIdentitySet seen;
    std::vector<Hypothesis> out;
    out.reserve(list.size());
    for (Hypothesis& h : list) {
        // The first of an identity wins, and that is the most trusted one thanks to the sort. Tags
        // at 1.0 and a split at 0.95 with equal keys leave only the tags.
        if (!insert_hypothesis_identity(seen, h)) continue;
        bool usable = (present(h.artist) && present(h.title)) || present(h.query);
        if (usable) out.push_back(std::move(h));
    }
    return out;
}

std::string query_text(const Hypothesis& h) {
    // A present query wins even when it is empty; artist and title are then ignored.
    if (h.query) return *h.query;
    std::string out;
    if (h.artist) out = *h.artist;
    if (h.title) {
        if (h.artist) out.push_back(' ');
        out += *h.title;
    }
    return out;
}

bool name_matches(std::string_view target_key, const std::vector<std::string>& target_words,
                  std::string_view candidate_key) {
    if (candidate_key == target_key) return true;
    // Without target words only equal keys match; otherwise the word test below would pass for
    // lack of anything to miss.
    if (target_words.empty()) return false;
    auto words = text::word_list(candidate_key);
    if (words.empty() || words.size() > 4) return false;
    for (auto& w : target_words)
        if (std::find(words.begin(), words.end(), w) == words.end()) return false;
    // For the target "lorena", "dj lorena" passes while "lorena trio" fails, its last word being
    // different.
    return words.back() == target_words.back();
}

bool insert_hypothesis_identity(HypothesisIdentitySet& set, const Hypothesis& h) {
    std::string id = text::match_key(h.artist ? std::optional<std::string_view>(*h.artist) : std::nullopt);
    // The separator keeps field borders apart: without it, artist "ab" with title "c" would equal
    // artist "a" with title "bc".
    id.push_back('\x1F');
    id += text::track_title_key(h.title ? std::optional<std::string_view>(*h.title) : std::nullopt);
    id.push_back('\x1F');
    if (h.query) id += text::fold_text(*h.query);
    return set.seen.insert(std::move(id)).second;
}

}  // namespace quorvel::meta
