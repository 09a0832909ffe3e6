// Every line of the committed corpus: an input text and its expected fold, artist key, title
// key, album key, track key (input as artist and title) and album key. A change in the Unicode
// data or in any folding step shows up here before it can change stored keys.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/corpus.hpp"
#include "base/text/fold.hpp"
#include "base/text/unicode.hpp"
#include "core/scan/keys.hpp"

namespace {

std::string unescape(const std::string& s) { return quorvel::testing::unescape_corpus_field(s); }

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

// Three passes: the keys as made, then under a key memo twice (made and remembered, then
// given from memory), each against the expected line.
TEST(TextCorpus, EveryLineGivesItsExpectedFoldsAndKeys) {
    const char* path = std::getenv("QUORVEL_TEXT_CORPUS");
    std::ifstream in(path ? path : QUORVEL_SOURCE_DIR "/base/text/tests/data/text_keys.tsv");
    ASSERT_TRUE(in) << "corpus file missing";
    std::vector<std::pair<int, std::vector<std::string>>> lines;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        auto f = split_tabs(line);
        ASSERT_EQ(f.size(), 7u) << "line " << number;
        for (auto& x : f) x = unescape(x);
        lines.emplace_back(number, std::move(f));
    }
    EXPECT_GE(lines.size(), 300u);
    std::optional<quorvel::text::KeyCacheScope> memo;
    for (int pass = 0; pass < 3; ++pass) {
        if (pass == 1) memo.emplace();
        for (const auto& [n, f] : lines) {
            const std::string& t = f[0];
            std::vector<std::string> got = {quorvel::text::fold_text(t),       quorvel::text::match_key(t),
                                            quorvel::text::track_title_key(t), quorvel::text::album_title_key(t),
                                            quorvel::core::track_key(t, t),    quorvel::core::album_key(t, t)};
            static const char* names[] = {"fold_text",       "match_key", "track_title_key",
                                          "album_title_key", "track_key", "album_key"};
            for (size_t k = 0; k < got.size(); ++k)
                EXPECT_EQ(got[k], f[k + 1])
                    << "pass " << pass << " line " << n << " " << names[k] << " of '" << f[0] << "'";
        }
    }
}

// The library rebuild folds a track's search entry field by field: the fold of two texts joined by
// a blank must be the two folds joined by one blank (nothing when a fold is empty), for every
// kind of text of the corpus and the boundaries where context could cross the blank (final
// sigma, marks, apostrophes, cut UTF-8, empty and blank texts).
TEST(TextCorpus, FoldOfJoinedFieldsIsTheJoinOfTheirFolds) {
    const char* path = std::getenv("QUORVEL_TEXT_CORPUS");
    std::ifstream in(path ? path : QUORVEL_SOURCE_DIR "/base/text/tests/data/text_keys.tsv");
    ASSERT_TRUE(in) << "corpus file missing";
    std::vector<std::string> texts = {"",      " ",        "ΟΔΥΣΣΕΥΣ", "Σ",     "σ",     "\u0301abc",       "abc\u0301",
                                      "rock'", "'n' roll", "\xce",     "\xa3x", "AC/DC", "  two  blanks  ", "Ǆemal",
                                      "ﬁne",   "①②"};
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        texts.push_back(unescape(split_tabs(line).at(0)));
    }
    auto join = [](std::string a, const std::string& b) {
        if (a.empty()) return b;
        if (!b.empty()) a.append(" ").append(b);
        return a;
    };
    size_t checked = 0;
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t k = 0; k < 24; ++k) {
            const std::string& a = texts[i];
            const std::string& b = texts[k < 16 ? k : (i * 7 + k * 13) % texts.size()];
            ASSERT_EQ(quorvel::text::fold_text(a + " " + b),
                      join(quorvel::text::fold_text(a), quorvel::text::fold_text(b)))
                << "'" << a << "' + '" << b << "'";
            ++checked;
        }
    EXPECT_GE(checked, 7000u);
}

}  // namespace
