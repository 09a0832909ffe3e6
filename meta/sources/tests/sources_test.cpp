// The service-key file, the source set and the query-text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "meta/sources/query_text.hpp"
#include "meta/sources/sources.hpp"
#include "meta/text/similarity.hpp"

using namespace quorvel::meta;

namespace {

TEST(ServiceKeys, AcoustidLineOfTheKeyFile) {
    // A null "want" means that the file has no such line, while an empty text means the line is
    // there with no value.
    struct Row {
        const char* text;
        std::optional<std::string> want;
    };
    // The last matching line wins. The name must be in lower case and be followed by "=" on the
    // same line. The first "=" ends the name, so "a=b==" keeps the others, and the trimming also
    // removes the "\r" of Windows line ends.
    const Row rows[] = {
        {"# keys\n  acoustid  =  first \nacoustid= second\t\n", "second"},
        {"ACOUSTID=x\nacoustid: y\n", std::nullopt},
        {"acoustid=\n", ""},
        {"acoustid=a=b==\n", "a=b=="},
        {"[section]\r\nacoustid=win\r\nother=1\r\n", "win"},
        {"acoustid=last line without break", "last line without break"},
        {"", std::nullopt},
        {"acoustid\n=x\n", std::nullopt},
        {"\u00A0acoustid\u3000=\u2003k\u00A0\n", "k"},  // Unicode white space is trimmed too
    };
    for (const Row& row : rows) EXPECT_EQ(parse_acoustid_key(row.text), row.want) << row.text;
}

TEST(ServiceKeys, FileNamedByTheVariableOrTheHomeFolder) {
    quorvel::testing::TempDir tmp;
    const std::string home = (tmp.path / "home").string();
    // Opening a file for writing does not create its folders, so they have to exist first.
    std::filesystem::create_directories(tmp.path / "home" / ".brenholdsystems" / "api");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // key is loaded.
    std::ofstream(tmp.path / "home" / ".brenholdsystems" / "api" / "quorvel.properties") << "acoustid=from-home\n";
    std::ofstream(tmp.path / "keys.properties") << "acoustid = from-variable\n";
    // The byte E9 starts a three-byte sequence in UTF-8, but a line break follows it, so the file
    // is not valid UTF-8.
    std::ofstream(tmp.path / "latin1.properties") << "acoustid=caf\xE9\n";

    const char* old_home = std::getenv("HOME");
    // The text is copied because a later setenv may invalidate the pointer from getenv. After that
    // the pointer is just tested for null.
    const std::string saved_home = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    // A variable set in the tester's own shell would hide the home file, so it is removed first.
    unsetenv("QUORVEL_KEYS");
    EXPECT_EQ(load_api_keys(), "from-home");
    setenv("QUORVEL_KEYS", (tmp.path / "keys.properties").c_str(), 1);
    // The home file still exists here, so the variable takes precedence over it.
    EXPECT_EQ(load_api_keys(), "from-variable");
    // A variable naming a missing file: no key, and the home file is not consulted.
    setenv("QUORVEL_KEYS", (tmp.path / "missing").c_str(), 1);
    EXPECT_EQ(load_api_keys(), std::nullopt);
    setenv("QUORVEL_KEYS", (tmp.path / "latin1.properties").c_str(), 1);
    EXPECT_EQ(load_api_keys(), std::nullopt);  // not UTF-8
    setenv("QUORVEL_KEYS", tmp.path.c_str(), 1);
    EXPECT_EQ(load_api_keys(), std::nullopt);  // a folder
    unsetenv("QUORVEL_KEYS");
    unsetenv("HOME");
    // With neither variable set there is no path to try, and loading then gives no key instead of
    // failing.
    EXPECT_EQ(api_keys_path(), std::nullopt);
    EXPECT_EQ(load_api_keys(), std::nullopt);
    // Looking for a key must not create the file it looks for.
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "missing"));
    // The environment belongs to the whole process, so HOME is put back for the tests that run
    // after this one. If it was not set before, it stays unset.
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(SourceSet, HandlesShareOneClientAndTheWeightsAreTheProgramsTable) {
    quorvel::testing::TempDir tmp;
    auto client = http_client_new(tmp.path / "c", false);
    auto sources = Sources::make(client, std::string("k3y"), "SE");
    const ServiceHandle* handles[] = {&sources->musicbrainz, &sources->acoustid, &sources->coverartarchive,
                                      &sources->itunes,      &sources->deezer,   &sources->lrclib,
                                      &sources->wikidata,    &sources->wikipedia};
    for (const ServiceHandle* h : handles) {
        // The pointers are compared, not the settings: the handles must use the very same client.
        EXPECT_EQ(h->http.get(), client.get());
        EXPECT_TRUE(h->host.starts_with("https://")) << h->host;
    }
    EXPECT_EQ(client.use_count(), 1 + 1 + 8);  // ours, the set's own, one per handle
    EXPECT_EQ(&sources->http(), client.get());
    EXPECT_EQ(sources->store_country(), "SE");
    EXPECT_EQ(sources->acoustid_key(), "k3y");

    const ScoreWeights& w = sources->weights;
    // The order has to match the table below, because the values are compared by index. A new
    // weight needs an entry at the same place in both arrays.
    const double doubles[] = {w.track_title,
                              w.track_artist,
                              w.track_durations,
                              w.track_kind,
                              w.track_original,
                              w.track_album_tag,
                              w.track_agreement,
                              w.album_title,
                              w.album_artist,
                              w.album_tracks,
                              w.album_durations,
                              w.album_year,
                              w.album_kind,
                              w.album_agreement,
                              w.fingerprint,
                              w.cover_per_agreeing_image,
                              w.cover_agreement_cap,
                              w.cover_local_agreement,
                              w.cover_small_penalty,
                              w.cover_not_square_penalty,
                              w.cover_not_front_penalty};
    const double table[] = {28, 24, 10, 14, 10, 12, 14, 25, 22, 10, 20, 4, 4, 15, 35, 6, 10, 10, 8, 25, 40};
    // The message counts from 1, so a failure at index 14 is reported as weight 15, the
    // fingerprint. Exact comparison works because small whole numbers have exact double values.
    for (size_t i = 0; i < std::size(table); ++i) EXPECT_EQ(doubles[i], table[i]) << "weight " << i + 1;
    EXPECT_EQ(w.auto_threshold, 85);
    EXPECT_EQ(w.propose_threshold, 60);

    EXPECT_EQ(sources->cover_memo.size(), 0u);
    EXPECT_EQ(sources->cover_memo.find("a"), std::nullopt);
    // The memo also records failures. No entry means that the cover was not tried yet, while an
    // entry holding null means that it was tried without success, so the two must not be treated
    // alike.
    sources->cover_memo.insert("a", nullptr);  // could not be had
    auto got = sources->cover_memo.find("a");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, nullptr);
}

TEST(QueryText, LuceneEscape) {
    struct Row {
        const char* in;
        const char* want;
    };
    // Single "&" and "|" stay as they are, and a pair gets one backslash in front: in "a&&&b" the
    // first two form the pair and the third is plain. The text is split at spaces and joined with
    // single ones, so a tab inside a piece survives.
    const Row rows[] = {
        {"AC/DC", "AC\\/DC"},
        {"Why? (Live): Yes!", "Why\\? \\(Live\\)\\: Yes\\!"},
        {"Rock'n'Roll, Vol. 1 & 2", "Rock'n'Roll, Vol. 1 & 2"},
        {"a && b", "a \\&& b"},
        {"a&&&b", "a\\&&&b"},
        {"x || y | z", "x \\|| y | z"},
        {"back\\slash", "back\\\\slash"},
        {"+-!(){}[]^\"~*?:\\/", "\\+\\-\\!\\(\\)\\{\\}\\[\\]\\^\\\"\\~\\*\\?\\:\\\\\\/"},
        {"  lead  and trail  ", "lead and trail"},
        {"tab\tinside", "tab\tinside"},
        {"a \t b", "a b"},  // a piece of white space alone goes
        {"", ""},
        {"    ", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(lucene_escape(row.in), row.want) << row.in;
}

TEST(QueryText, LucenePhrase) {
    struct Row {
        const char* in;
        const char* want;
    };
    // A quote or backslash becomes a space, since it could end or alter the phrase, and other
    // operators stay as they are. The spaces are not merged, so "say", "hi" and "now" end up two
    // apart, but the ends are trimmed.
    const Row rows[] = {
        {"Don\"t Stop", "\"Don t Stop\""},
        {"say \"hi\" now", "\"say  hi  now\""},
        {"a\\b", "\"a b\""},
        {"What?: (Live)", "\"What?: (Live)\""},
        {"  padded\u00A0", "\"padded\""},
        {"", "\"\""},
        {"   ", "\"\""},
    };
    for (const Row& row : rows) EXPECT_EQ(lucene_phrase(row.in), row.want) << row.in;
}

TEST(QueryText, WordsAndStrings) {
    using V = std::vector<std::string_view>;
    // The split is at the separator character alone, which is a space by default. A tab or a
    // no-break space stays inside its word, and runs of separators give no empty words.
    EXPECT_EQ(split_words("  a  b\tc \u00A0d "), (V{"a", "b\tc", "\u00A0d"}));
    EXPECT_EQ(split_words("   "), V{});
    EXPECT_EQ(split_words("  red   fox "), (V{"red", "fox"}));
    EXPECT_EQ(split_words("//a//b/", '/'), (V{"a", "b"}));
    EXPECT_EQ(split_words(""), V{});
    const std::string text = "one two";
    // The second word starts 4 bytes into the text, after "one ". Because the words point into the
    // text, it has to outlive them.
    EXPECT_EQ(split_words(text)[1].data(), text.data() + 4);  // a view into the text

    using S = std::vector<std::string>;
    // Values keep their order and just the absent ones are skipped. An empty text is a value and
    // is kept.
    EXPECT_EQ(collect_strings(std::string("t"), std::string("f")), (S{"t", "f"}));
    EXPECT_EQ(collect_strings(std::nullopt, std::string("f")), (S{"f"}));
    EXPECT_EQ(collect_strings(std::string(""), std::nullopt), (S{""}));
    EXPECT_EQ(collect_strings(std::nullopt, std::nullopt), S{});
    EXPECT_EQ(collect_strings({std::nullopt, "a", std::nullopt, "b"}), (S{"a", "b"}));
}

}  // namespace
