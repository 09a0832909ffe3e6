#include <gtest/gtest.h>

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
