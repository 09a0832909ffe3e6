#include <gtest/gtest.h>

#include <random>
#include <string>

#include "meta/text/similarity.hpp"

using namespace quorvel::meta;

namespace {

TEST(Similarity, JaroWinklerExamples) {
    EXPECT_NEAR(jaro_winkler("martha", "marhta"), 0.9611, 5e-5);
    EXPECT_NEAR(jaro_winkler("abcxyz", "abwvut"), 0.6444, 5e-5);
    EXPECT_EQ(jaro_winkler("ab", "ba"), 0.0);
    EXPECT_EQ(jaro_winkler("", ""), 1.0);
    EXPECT_EQ(jaro_winkler("", "a"), 0.0);
    EXPECT_NEAR(jaro_winkler("lane", "lone"), 0.85, 1e-12);
    // Characters, not bytes.
    EXPECT_NEAR(jaro_winkler("\u00E9t\u00E9", "\u00E9t\u00E0"), jaro_winkler("ete", "eta"), 1e-15);
}

// ASCII texts are compared byte by byte, through position masks when the second fits 64
// characters; other texts by decoded characters. Renaming every letter to a character outside
// ASCII changes none of the arithmetic, so the answer must be the same bit for bit: random
// words over a few letters (many matches, transpositions) of 0 to 80 characters cross every
// path and the 64-character edge on either side. Single words are near (similarity 1) exactly
// when both have 4 characters or more and the measure reaches 0.92, whatever their lengths.
TEST(Similarity, EveryWayOfComparingGivesTheSameAnswer) {
    std::mt19937 rng(41);
    const std::string letters = "abcde";
    const std::string wide[] = {"\u00E1", "\u00DF", "\u0436", "\u4E2D", "\U0001F3B5"};
    auto word = [&](size_t n) {
        std::string w;
        for (size_t i = 0; i < n; ++i) w.push_back(letters[rng() % letters.size()]);
        return w;
    };
    auto widen = [&](const std::string& w) {
        std::string out;
        for (char c : w) out += wide[letters.find(c)];
        return out;
    };
    size_t near = 0;
    for (int i = 0; i < 20000; ++i) {
        const size_t la = rng() % 81, lb = i % 3 == 0 ? la + rng() % 3 : rng() % 81;
        std::string a = word(la), b = word(lb);
        if (i % 5 == 0 && la >= 2) b = a.substr(0, la - 1 - rng() % 2) + word(rng() % 3);  // near copies
        const double jw = jaro_winkler(a, b);
        ASSERT_EQ(jw, jaro_winkler(widen(a), widen(b))) << a << " / " << b;
        const bool expect_near = a == b || (a.size() >= 4 && b.size() >= 4 && jw >= 0.92);
        ASSERT_EQ(word_similarity(a, b), (a.empty() && b.empty()) || expect_near ? 1.0 : 0.0) << a << " / " << b;
        near += expect_near;
    }
    EXPECT_GT(near, 1000u);
}

TEST(Similarity, TextSimilarityExamples) {
    EXPECT_EQ(text_similarity("ABC", "abc"), 0.0);
    EXPECT_NEAR(text_similarity("hello world", "world hello"), 0.8012, 5e-5);
    EXPECT_EQ(text_similarity("the pines", "thepines"), 0.97);
    EXPECT_EQ(text_similarity("   ", " "), 0.97);
    EXPECT_NEAR(text_similarity("martha", "marhta"), 0.9844, 5e-5);
    EXPECT_NEAR(text_similarity("summer", "summer in town"), 0.6543, 5e-5);
    EXPECT_EQ(text_similarity("", "x"), 0.0);
    EXPECT_EQ(text_similarity("same", "same"), 1.0);
    EXPECT_EQ(text_similarity("ab cd", "abcd"), 0.97);
}

TEST(Similarity, WordMeasuresExamples) {
    EXPECT_EQ(word_similarity("lane", "lone"), 0.0);
    EXPECT_EQ(word_similarity("", ""), 1.0);
    EXPECT_EQ(word_similarity("a", ""), 0.0);
    EXPECT_EQ(artist_match("lorena", "lorena feat kiro"), 1.0);
    EXPECT_NEAR(artist_match("lorena feat kiro", "lorena"), 1.0 / 3.0, 1e-15);
    EXPECT_EQ(artist_match("night owls", "nightowls feat kiro"), 0.95);
    EXPECT_EQ(artist_match("ab cd", "abcd"), 0.0);
    EXPECT_EQ(word_coverage("echo echo", {"echo"}), 0.5);
    EXPECT_EQ(word_coverage("one more day", {"one more", "day two"}), 1.0);
    EXPECT_EQ(word_coverage("", {"x"}), 0.0);
    EXPECT_EQ(word_coverage("x", {}), 0.0);
    // The first fitting word wins, even where a later one is equal.
    EXPECT_EQ(word_similarity("summers summer", "summer summers"), 1.0);
}

}  // namespace
