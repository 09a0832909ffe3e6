#include "meta/match/query.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/mutex.hpp"
#include "base/text/clean.hpp"
#include "base/text/file_name.hpp"
#include "base/text/unicode.hpp"
#include "meta/match/hypotheses.hpp"
#include "meta/match/text_parts.hpp"
#include "meta/sources/query_text.hpp"

namespace quorvel::meta {

namespace {

// The word-pattern cache: one compiled pattern per distinct word, never pruned. Its size is
// bounded by the words the program tests (the fixed tables of the matching).
struct WordPatterns {
    Mutex mu;
    std::unordered_map<std::string, std::unique_ptr<text::Regex>> map GUARDED_BY(mu);
};

WordPatterns& word_patterns() {
    static WordPatterns* cache = new WordPatterns;  // lives until the process ends
    return *cache;
}

std::string escape_word(std::string_view word) {
    std::string out;
    out.reserve(word.size() * 2);
    for (char c : word) {
        auto u = static_cast<unsigned char>(c);
        bool ascii_punct =
            u < 0x80 && c != ' ' && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z');
        if (ascii_punct) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

const text::Regex* word_pattern_locked(WordPatterns& cache, std::string_view word) REQUIRES(cache.mu) {
    auto it = cache.map.find(std::string(word));
    if (it != cache.map.end()) return it->second.get();
    auto re = std::make_unique<text::Regex>("\\b" + escape_word(word) + "\\b", text::RegexKind::automaton);
    const text::Regex* p = re.get();
    cache.map.emplace(std::string(word), std::move(re));
    return p;
}

// A compiled pattern is read-only, and matching it from several threads at once is safe, so
// the lock covers only the lookup and the compilation.
const text::Regex* word_pattern(std::string_view word) {
    WordPatterns& cache = word_patterns();
    MutexLock lk(cache.mu);
    return word_pattern_locked(cache, word);
}

// The file name of a track: its own, else the last component of its path.
std::optional<std::string> file_name_of(const TrackInput& t) {
    if (t.file_name) return t.file_name;
    if (t.path) return std::string(last_component(*t.path));
    return std::nullopt;
}

void push_unique(std::vector<std::string>& list, std::string key) {
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
}

}  // namespace

// A word's pattern matches only where the word's own bytes stand (it is the word between two
// boundaries, case and all), so a text without them is passed over without running the pattern.
bool contains_word(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos && word_pattern(word)->is_match(text);
}

std::optional<std::string_view> WordTable::find_in(std::string_view text) const {
    std::call_once(resolved_, [&] {
        WordPatterns& cache = word_patterns();
        MutexLock lk(cache.mu);
        patterns_.reserve(words_.size());
        for (auto w : words_) patterns_.push_back(word_pattern_locked(cache, w));
    });
    for (size_t i = 0; i < words_.size(); ++i)
        if (text.find(words_[i]) != std::string_view::npos && patterns_[i]->is_match(text)) return words_[i];
    return std::nullopt;
}

const WordTable& classical_words() {
    static const WordTable table(kClassicalWords);
    return table;
}

const WordTable& live_words() {
    static const WordTable table(kLiveWords);
    return table;
}

#define QV_PATTERN(name, source)                                         \
    const text::Regex& name() {                                          \
        static const text::Regex re(source, text::RegexKind::automaton); \
        return re;                                                       \
    }

QV_PATTERN(number_ones_re, R"re(\b(?:1 s|1s|number ones?|no 1 s|no 1s)\b|\b(?:19|20)\d\d (?:19|20)\d\d\b)re")
QV_PATTERN(paren_content_re, R"re([(\[]([^()\[\]]+)[)\]])re")
QV_PATTERN(paren_part_re, R"re(\s*[(\[][^()\[\]]*[)\]])re")
QV_PATTERN(version_keyword_re,
           "(?i)remix|mix\\b|live|en vivo|directo|acoustic|acustic|instrumental|karaoke|demo|version|versi\u00F3n|"
           "edit|remaster|cover|tribute|unplugged|session|rehearsal|reprise|dub|extended|radio")
QV_PATTERN(feat_credit_re,
           "(?i)(?:\\bfeat\\.?|\\bft\\.?|\\bfeaturing\\b|\\bwith\\b|\\bduo con\\b|\\bdueto con\\b)\\s+"
           "([^()\\[\\]\\-\u2013]+)")
QV_PATTERN(remix_word_re, R"re(\b(?:remix|remixes|remixed|rmx|club mix|extended mix|dub mix)\b)re")

#undef QV_PATTERN

AlbumQuery build_query(const AlbumInput& input, const std::vector<Hypothesis>& extra) {
    AlbumQuery q;
    const size_t n = input.tracks.size();

    // Mode: one track, or no album text, is a single; so is an album text that is blank.
    q.single = n < 2 || !input.album || text::is_blank(*input.album);

    // Readings of the first track only, also for an album; then the extra ones, exact repeats out.
    std::vector<Hypothesis> list;
    if (n > 0) {
        const TrackInput& first = input.tracks.front();
        list = build_hypotheses(TrackQuery{first.title, first.artist, file_name_of(first)}, input.album_artist);
    }
    list.insert(list.end(), extra.begin(), extra.end());
    for (Hypothesis& h : list)
        if (!contains_hypothesis(q.hypotheses, h)) q.hypotheses.push_back(std::move(h));

    auto add_artist_key = [&](const std::string& x) {
        if (auto c = text::clean_artist(x)) {
            std::string k = text::match_key(*c);
            if (!k.empty()) push_unique(q.artist_keys, std::move(k));
        }
    };
    if (input.album_artist) add_artist_key(*input.album_artist);
    for (const std::string& a : input.artists) add_artist_key(a);

    // The texts the traits are read from; only the first three tracks take part.
    std::vector<std::string> pieces;
    if (input.album) pieces.push_back(*input.album);
    if (input.album_artist) pieces.push_back(*input.album_artist);
    for (const std::string& a : input.artists) pieces.push_back(a);
    for (size_t i = 0; i < n && i < 3; ++i) {
        const TrackInput& t = input.tracks[i];
        if (t.title) pieces.push_back(*t.title);
        if (t.artist) pieces.push_back(*t.artist);
        if (auto f = file_name_of(t)) pieces.push_back(std::move(*f));
    }
    std::string haystack;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) haystack.push_back(' ');
        haystack += pieces[i];
    }
    haystack = text::fold_plain(text::to_lower(text::valid_text(haystack)));

    q.classical = classical_words().any_in(haystack);
    if (!q.classical && q.single && n > 0) {
        const auto& d = input.tracks.front().duration_ms;
        q.classical = d && *d > 720000;
    }

    if (q.single && n > 0) {
        const TrackInput& first = input.tracks.front();
        std::optional<std::string> stem;
        if (auto f = file_name_of(first)) {
            stem = std::string(text::split_last_dot(*f).first);
        }
        // The raw title tag and the file stem, those present, in that order.
        for (const std::string& text : collect_strings(first.title, stem)) {
            const std::string s = text::valid_text(text);
            size_t pos = 0;
            while (pos <= s.size()) {
                auto r = feat_credit_re().search(s, pos);
                if (!r || !*r) break;
                const text::RegexMatch& m = **r;
                pos = m.end() > m.begin() ? m.end() : m.end() + 1;
                auto p = m.group(s, 1);
                if (!p) continue;
                auto c = text::clean_raw_title(text::trim(*p));
                if (!c || text::is_blank(*c) || text::is_noise_text(*c)) continue;
                std::string k = text::match_key(*c);
                if (text::char_count(k) >= 3) push_unique(q.featured, std::move(k));
            }
        }
    }

    q.album_match_key = text::album_title_key(view(input.album));
    q.durations.reserve(n);
    for (const TrackInput& t : input.tracks) q.durations.push_back(t.duration_ms);
    if (input.year && *input.year >= 0) q.year = static_cast<uint32_t>(*input.year);
    q.track_count =
        input.track_count ? input.track_count : (n >= 1 ? std::optional<uint32_t>(uint32_t(n)) : std::nullopt);
    q.karaoke = haystack.find("karaoke") != std::string::npos;
    q.live = live_words().any_in(haystack);

    q.input.artists = input.artists;
    q.input.tracks = input.tracks;
    q.input.album = input.album;
    q.input.album_artist = input.album_artist;
    q.input.release_id = input.release_id;
    q.input.folder = input.folder;
    q.input.year = input.year;
    q.input.track_count = input.track_count;
    q.input.various = input.various;
    q.input.single = input.single;
    return q;
}

}  // namespace quorvel::meta
