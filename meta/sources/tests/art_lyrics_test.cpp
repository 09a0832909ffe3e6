// Cover Art Archive images, artwork sizes, LRCLIB results, LRC timing, the Commons address and
// the context records' JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "meta/art/placeholder_url.hpp"
#include "meta/sources/art.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/lyrics.hpp"
#include "meta/sources/tests/fixture.hpp"

using namespace quorvel;
using namespace quorvel::meta;
using quorvel::meta::testing::answer;
using quorvel::meta::testing::parse;

namespace {

// The reference points into the candidate and is good only while that lives. std::get throws when
// the location is not an address, which fails the test.
const std::string& url_of(const ArtCandidate& a) { return std::get<ArtUrl>(a.location).url; }

// Takes the object by value, so the caller's base answer stays as it was and can be varied again
// for the next case.
json::Value with(json::Value v, std::string_view key, json::Value member) {
    v[key] = std::move(member);
    return v;
}

}  // namespace

TEST(CoverArtArchive, ImagesOfRecordedAnswers) {
    std::vector<ArtCandidate> group =
        parse_caa_images(answer("caa_release_group_c31a5e2b.json"), "f268b8bc-2768-426b-901b-c7966e76de29",
                         "c31a5e2b-0bf8-32e0-8aeb-ef4ba9973932", "A \u2014 B", 0.9f);
    ASSERT_EQ(group.size(), 1u);
    // Compares the whole record at once, so a change to any compared member shows up here,
    // including the release and release-group ids passed in by the caller.
    EXPECT_EQ(group[0],
              (ArtCandidate{
                  "coverartarchive", "A \u2014 B (Cover Art Archive)", "f268b8bc-2768-426b-901b-c7966e76de29",
                  "c31a5e2b-0bf8-32e0-8aeb-ef4ba9973932",
                  ArtUrl{"https://coverartarchive.org/release/f268b8bc-2768-426b-901b-c7966e76de29/12750224075.png"},
                  std::nullopt, std::nullopt, 0.9f, ArtKind::Back}));
    // Without ids and with an empty label the image is still read; the title then keeps the space
    // that stands before the service name.
    std::vector<ArtCandidate> release =
        parse_caa_images(answer("caa_release_76df3287.json"), std::nullopt, std::nullopt, "", 0.9f);
    ASSERT_EQ(release.size(), 1u);
    EXPECT_EQ(release[0].kind, ArtKind::Front);
    EXPECT_EQ(release[0].title, " (Cover Art Archive)");
    EXPECT_EQ(url_of(release[0]),
              "https://coverartarchive.org/release/76df3287-6cda-33eb-8e9a-044b5e15ffdd/829521842.jpg");
}

TEST(CoverArtArchive, ApprovalAndKindRules) {
    struct Case {
        const char* image;
        std::optional<ArtKind> kind;  // nothing: no candidate
    };
    // Only the boolean false rejects an image, not the text "false". A "Front" entry in the types
    // wins over a back flag, and type names must match in case. Among several types the unknown
    // "Medium" is passed over for "Booklet". An image of 7 still gives a candidate, but a missing
    // one does not.
    const Case cases[] = {
        {R"({"approved":false,"image":"x","front":true})", std::nullopt},
        {R"({"approved":"false","image":"x","front":true})", ArtKind::Front},
        {R"({"front":true})", std::nullopt},
        {R"({"front":false,"back":true,"types":["Front"],"image":"x"})", ArtKind::Front},
        {R"({"types":["front"],"image":"x"})", ArtKind::Other},
        {R"({"back":true,"image":"x"})", ArtKind::Back},
        {R"({"types":["Booklet","Back"],"image":"x"})", ArtKind::Back},
        {R"({"types":["Medium","Booklet"],"image":"x"})", ArtKind::Booklet},
        {R"({"types":["Medium"],"image":7})", ArtKind::Other},
        {R"("image")", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<ArtCandidate> a = parse_caa_image(parse(c.image), std::nullopt, std::nullopt, "t", 0.9f);
        // Presence is compared first, so a candidate that should not exist fails here; the kind is
        // compared only when both sides have one.
        EXPECT_EQ(a.has_value(), c.kind.has_value()) << c.image;
        if (a && c.kind) {
            EXPECT_EQ(a->kind, *c.kind) << c.image;
        }
    }
    EXPECT_EQ(url_of(*parse_caa_image(parse(R"({"image":"http://a/http://b"})"), std::nullopt, std::nullopt, "", 0)),
              "https://a/https://b");
    // An "images" member that is no list, or none at all, counts as no images and not as an error.
    EXPECT_TRUE(parse_caa_images(parse(R"({"images":5})"), std::nullopt, std::nullopt, "", 0).empty());
    EXPECT_TRUE(parse_caa_images(parse(R"({})"), std::nullopt, std::nullopt, "", 0).empty());
}

TEST(ArtworkSizes, RewritingPerService) {
    const std::string caa = "https://coverartarchive.org/release/f268b8bc-2768-426b-901b-c7966e76de29/12750224075";
    const std::string itunes =
        "https://is5-ssl.mzstatic.com/image/thumb/Music123/v4/39/50/b3/3950b304-580b-877c-c05b-1ba30a5a8239/source";
    const std::string deezer = "https://cdns-images.dzcdn.net/images/cover/2e018122cb56986277102d2041a592c8";
    struct Case {
        const char* source;
        std::string url;
        uint32_t size;
        std::string expected;
    };
    // The archive has steps of 250, 500 and 1200: a request is rounded up to the next one, so 251
    // gives 500, and above 1200 the address without a size is used. A size already in the address
    // is removed first. Wikimedia widths are held between 250 and 1600, so 100 becomes 250 and
    // 5000 becomes 1600. Addresses of an unexpected shape, and sources that are unknown or in
    // another letter case, come back unchanged.
    const Case cases[] = {
        {"coverartarchive", caa + ".png", 250, caa + "-250.jpg"},
        {"coverartarchive", caa + ".png", 251, caa + "-500.jpg"},
        {"coverartarchive", caa + ".png", 500, caa + "-500.jpg"},
        {"coverartarchive", caa + ".png", 501, caa + "-1200.jpg"},
        {"coverartarchive", caa + ".png", 1200, caa + "-1200.jpg"},
        {"coverartarchive", caa + ".png", 1201, caa + ".png"},
        {"coverartarchive", caa + "-250.jpg", 1200, caa + "-1200.jpg"},
        {"coverartarchive", caa + "-500.JPEG", 2000, caa + ".JPEG"},
        {"coverartarchive", caa + ".webp", 250, caa + ".webp"},
        {"itunes", itunes + "/100x100bb.jpg", 1400, itunes + "/1400x1400bb.jpg"},
        {"itunes", itunes + "/60x60bb.png", 600, itunes + "/600x600bb.jpg"},
        {"itunes", itunes + "/artwork.jpg", 600, itunes + "/artwork.jpg"},
        {"deezer", deezer + "/1000x1000-000000-80-0-0.jpg", 500, deezer + "/500x500-000000-80-0-0.jpg"},
        {"deezer", deezer + "/cover.jpg", 500, deezer + "/cover.jpg"},
        {"wikimedia", "https://c/x.jpg?width=600", 100, "https://c/x.jpg?width=250"},
        {"wikimedia", "https://c/x.jpg?width=600&y=1", 5000, "https://c/x.jpg?width=1600&y=1"},
        {"wikimedia", "https://c/x.jpg", 500, "https://c/x.jpg"},
        {"discogs", itunes + "/100x100bb.jpg", 600, itunes + "/100x100bb.jpg"},
        {"ITUNES", itunes + "/100x100bb.jpg", 600, itunes + "/100x100bb.jpg"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(upgrade_art_url(c.source, c.url, c.size), c.expected) << c.source << " " << c.url << " " << c.size;
}

TEST(ArtCandidates, LabelsAndPlaceholders) {
    EXPECT_EQ(source_label(ArtUrl{"https://a/b.jpg"}), "https://a/b.jpg");
    // The number after "#" is the index of the picture inside the audio file.
    EXPECT_EQ(source_label(ArtEmbedded{"/music/a.flac", 0}), "embedded:/music/a.flac#0");
    EXPECT_EQ(source_label(ArtFile{"/music/cover.jpg"}), "file:/music/cover.jpg");
    // The single size argument is expected as both width and height of the candidate.
    ArtCandidate a = new_art_candidate("deezer", "https://p", ArtKind::ArtistPhoto, 1000u, std::string("r"), "T", 0.8f);
    EXPECT_EQ(a, (ArtCandidate{"deezer", "T", "r", std::nullopt, ArtUrl{"https://p"}, 1000u, 1000u, 0.8f,
                               ArtKind::ArtistPhoto}));
    ArtCandidate b = a;
    // Trust takes part in equality without a tolerance, so even this small difference makes two
    // candidates unequal.
    b.trust = 0.80001f;
    EXPECT_NE(a, b);
    // The address has nothing between "cover/" and the next slash, where a real Deezer cover has
    // its hash, as in the last case of this test.
    EXPECT_TRUE(is_placeholder_url("https://e-cdns-images.dzcdn.net/images/cover//1000x1000-000000-80-0-0.jpg"));
    EXPECT_TRUE(is_placeholder_url("https://x/2a96cbd8b46e442fc41c2b86b821562f.png"));
    // The word "Placeholder" in a file name is not enough to make an address a placeholder.
    EXPECT_FALSE(is_placeholder_url("https://x/Placeholder.jpg"));
    EXPECT_FALSE(is_placeholder_url(
        "https://e-cdns-images.dzcdn.net/images/cover/2e018122cb56986277102d2041a592c8/1000x1000-000000-80-0-0.jpg"));
}

TEST(Lrclib, RecordedExactAnswerAndItsLines) {
    json::Value a = answer("lrclib_get_i_want_to_live.json");
    std::optional<LyricsResult> r = parse_lrclib(a, "Borislav Slavov", "I Want to Live", 233);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, "LRCLIB (lrclib.net)");
    EXPECT_FALSE(r->instrumental);
    ASSERT_TRUE(r->synced && r->plain);
    EXPECT_EQ(*r->synced, *json_text(a, "syncedLyrics"));
    EXPECT_NEAR(r->score, 1.0, 1e-12);

    std::vector<LyricLine> lines = parse_lrc(*r->synced);
    // One lyric line per line of text: this holds because each line of this answer, the empty ones
    // included, carries exactly one stamp.
    EXPECT_EQ(lines.size(), size_t(std::count(r->synced->begin(), r->synced->end(), '\n') + 1));
    EXPECT_EQ(lines.front(), (LyricLine{"I feel your breath upon my neck", 17120}));
    EXPECT_EQ(lines[6], (LyricLine{"", 49720}));  // "[00:49.72] "
    EXPECT_EQ(lines.back(), (LyricLine{"", 205720}));
    EXPECT_TRUE(
        std::is_sorted(lines.begin(), lines.end(), [](const LyricLine& x, const LyricLine& y) { return x.ms < y.ms; }));
}

TEST(Lrclib, RecordedSearchAnswerRanksSyncedMatchesFirst) {
    json::Value a = answer("lrclib_search_i_want_to_live.json");
    ASSERT_TRUE(a.is_array());
    std::vector<LyricsResult> results;
    for (const json::Value& e : a.as_array())
        if (auto r = parse_lrclib(e, "Borislav Slavov", "I Want to Live", 233)) results.push_back(*r);
    ASSERT_EQ(results.size(), 20u);  // the two instrumental entries without texts count too
    // max_element returns the first of equal maxima, so position 0 means that no later result
    // ranks higher, not that none is equal.
    auto best = std::max_element(results.begin(), results.end(),
                                 [](const LyricsResult& x, const LyricsResult& y) { return compare_lyrics(x, y) < 0; });
    EXPECT_EQ(best - results.begin(), 0);
    EXPECT_NEAR(best->score, 1.0, 1e-12);
    // id 9920915: plain lyrics only, duration 1 s (no bonus).
    EXPECT_FALSE(results[1].synced);
    // 0.8 is the score of a full match of artist and title; a close duration adds 0.2, and one
    // within ten seconds adds 0.1.
    EXPECT_NEAR(results[1].score, 0.8, 1e-12);
    EXPECT_TRUE(std::is_lt(compare_lyrics(results[1], results[13])));
    EXPECT_NEAR(results[13].score, 0.9, 1e-12);  // 239 s: within 10 s
    EXPECT_TRUE(results[16].instrumental);       // "I Want to Live - Instrumental Version"
    EXPECT_FALSE(results[16].synced || results[16].plain);
}

TEST(Lrclib, ScoreAndPresenceRules) {
    json::Value base = answer("lrclib_get_i_want_to_live.json");
    // Changes only the duration of the recorded answer, so differences between the scores come
    // from the duration rule alone. The result is used unchecked, as the recorded answer has
    // lyrics and therefore gives a value.
    auto score = [&](json::Value duration, std::optional<int64_t> known) {
        return parse_lrclib(with(base, "duration", std::move(duration)), "Borislav Slavov", "I Want to Live", known)
            ->score;
    };
    // The four known durations differ from 215.4 by 2.4, 8.4, 10.4 and 15.4 seconds, which gives
    // 1.0, 0.9, 0.8 and 0.8.
    EXPECT_NEAR(score(215.4, 213), 1.0, 1e-12);
    EXPECT_NEAR(score(215.4, 207), 0.9, 1e-12);
    EXPECT_NEAR(score(215.4, 205), 0.8, 1e-12);
    EXPECT_NEAR(score(215.4, 200), 0.8, 1e-12);
    // An unknown duration gets the middle score of 0.9, so it ranks below a close match but above
    // a clear mismatch. A duration that is null or no number is treated the same, while the text
    // "215.0" is read as a number.
    EXPECT_NEAR(score(215.4, std::nullopt), 0.9, 1e-12);
    EXPECT_NEAR(score("215.0", 213), 1.0, 1e-12);
    EXPECT_NEAR(score("abc", 213), 0.9, 1e-12);
    EXPECT_NEAR(score(nullptr, 213), 0.9, 1e-12);
    // Both values are at the far ends of their types; the difference must come out as a plain
    // mismatch and not overflow.
    EXPECT_NEAR(score(1e308, std::numeric_limits<int64_t>::min()), 0.8, 1e-12);

    json::Value empty = parse(R"({"syncedLyrics":"   ","plainLyrics":null,"instrumental":false})");
    // A text of spaces counts as absent, so this entry has neither lyrics nor the instrumental
    // mark and gives nothing.
    EXPECT_FALSE(parse_lrclib(empty, "a", "b", 1));
    std::optional<LyricsResult> instrumental = parse_lrclib(with(empty, "instrumental", true), "a", "b", 1);
    ASSERT_TRUE(instrumental);
    EXPECT_TRUE(instrumental->instrumental);
    EXPECT_FALSE(instrumental->synced || instrumental->plain);
    // Only the boolean true marks an instrumental; the text "true" does not, and without lyrics
    // the entry is rejected again.
    EXPECT_FALSE(parse_lrclib(with(empty, "instrumental", "true"), "a", "b", 1));
    EXPECT_FALSE(parse_lrclib(parse("[1]"), "a", "b", 1));

    // Synced lyrics win at 0.6 against plain ones at 0.95: having timing is compared before the
    // score.
    LyricsResult synced{"s", "[00:01]x", std::nullopt, 0.6, false};
    LyricsResult plain{"s", std::nullopt, "x", 0.95, false};
    EXPECT_TRUE(std::is_gt(compare_lyrics(synced, plain)));
    EXPECT_TRUE(std::is_lt(compare_lyrics(plain, synced)));
    EXPECT_TRUE(std::is_eq(compare_lyrics(plain, plain)));
}

TEST(LrcTiming, StampsOffsetsAndWordStamps) {
    struct Case {
        std::string text;
        std::vector<LyricLine> lines;
    };
    // Fractions are read by place, so ".3" is 300 ms and ".34" is 340 ms. An offset is subtracted:
    // +500 moves 1000 to 500, -250 moves it to 1250, and +2000 stops at 0. A line with several
    // stamps is repeated for each, word stamps are cut out of the text, and lines of equal time
    // keep their order in the text. Seconds may exceed 59, so "[00:75.00]" is 75000.
    const Case cases[] = {
        {"[00:12.34]Hello", {{"Hello", 12340}}},
        {"[00:12.3]", {{"", 12300}}},
        {"[00:12.345]", {{"", 12345}}},
        {"[00:12:50]", {{"", 12500}}},
        {"[00:12]", {{"", 12000}}},
        {"[00:12.00][01:05.00]Chorus", {{"Chorus", 12000}, {"Chorus", 65000}}},
        {"[offset:+500]\n[00:01.00]Hi", {{"Hi", 500}}},
        {"[OFFSET: -250]\n[00:01.00]Hi", {{"Hi", 1250}}},
        {"[offset:+2000]\n[00:01.00]Hi", {{"Hi", 0}}},
        {"[00:10.00]<00:10.00>Hel<00:10.50>lo", {{"Hello", 10000}}},
        {"[00:20]b\n[00:10]a\n[00:10]c", {{"a", 10000}, {"c", 10000}, {"b", 20000}}},
        {"[00:01]one\r\n[00:02]two\r\n", {{"one", 1000}, {"two", 2000}}},
        {"[00:75.00]x", {{"x", 75000}}},
        {"[1:2.3]x", {{"x", 62300}}},
        {"[999:99.999]x", {{"x", 59940000 + 99000 + 999}}},
        // Not stamps: too many digits, a bad fraction, digits that are not ASCII, tags.
        {"[0000:12]x\n[00:123]x\n[00:12.1234]x\n[00:12.]x\n[ar:Someone]\n[offset:+10]", {}},
        {"[\u0660\u0660:\u0661\u0662]x\n[00:1\uff12]x\n[\uff10\uff10:12]x", {}},
        {"text [00:05] middle", {{"text  middle", 5000}}},
        // An offset that does not fit in 64 bits counts as none; one at the bottom of the range
        // pushes times to the top instead of wrapping.
        {"[offset:99999999999999999999]\n[00:01]x", {{"x", 1000}}},
        {"[offset:-9223372036854775808]\n[00:01]x", {{"x", std::numeric_limits<int64_t>::max()}}},
        {"[offset:\u3000+7]\n[00:01]x", {{"x", 993}}},
        {"", {}},
        {"\n\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_lrc(c.text), c.lines) << c.text;
    // A line of 20,000 stamps and a 100 kB text would repeat the text 2 GB over: the lines stop
    // at the text budget instead.
    std::string hostile;
    // Every stamp repeats the whole text behind it: 20,000 times 100,000 bytes is 2,000,000,000
    // bytes from an input of about 240 kB.
    for (int i = 0; i < 20000; ++i) hostile += "[00:01]";
    hostile += std::string(100000, 'x');
    std::vector<LyricLine> bounded = parse_lrc(hostile);
    size_t bytes = 0;
    for (const LyricLine& l : bounded) bytes += l.text.size();
    // The count is the budget divided by the length of one text, rounded down: a line that would
    // pass the budget is left out whole, not cut short.
    EXPECT_EQ(bounded.size(), kLrcTextBudget / 100000);
    EXPECT_LE(bytes, kLrcTextBudget);
    EXPECT_EQ(bounded.front(), (LyricLine{std::string(100000, 'x'), 1000}));
    // Bytes that are not UTF-8 (a sidecar file) do not stop the reading.
    EXPECT_EQ(parse_lrc("[00:01]\xff\xfe ok\n\xe2\x85"), (std::vector<LyricLine>{{"\ufffd\ufffd ok", 1000}}));
}

TEST(Commons, FileAddress) {
    // Spaces become underscores and are not written as "%20".
    EXPECT_EQ(commons_file_url("Lorena en concierto 2019.jpg", 600),
              "https://commons.wikimedia.org/wiki/Special:FilePath/Lorena_en_concierto_2019.jpg?width=600");
    // Letters outside ASCII are escaped byte by byte in UTF-8, so one "ö" gives "%C3%B6";
    // parentheses are escaped too.
    EXPECT_EQ(commons_file_url("M\u00f6rna (live).jpg", 1000),
              "https://commons.wikimedia.org/wiki/Special:FilePath/M%C3%B6rna_%28live%29.jpg?width=1000");
    // The slash must be escaped, or the rest of the name would become a further path segment. The
    // percent sign is escaped as well, so "%d" in a name is not taken for an escape; "_" and "~"
    // stay.
    EXPECT_EQ(commons_file_url("a_b~c%d\te/f", 600),
              "https://commons.wikimedia.org/wiki/Special:FilePath/a_b~c%25d%09e%2Ff?width=600");
    // An empty name is not rejected here: the result is an address with nothing after the last
    // slash.
    EXPECT_EQ(commons_file_url("", 600), "https://commons.wikimedia.org/wiki/Special:FilePath/?width=600");
}

TEST(ContextRecords, JsonFormsKeepTheirMemberOrder) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. The expected text needs the "js" delimiter because it contains a closing
    // parenthesis followed by a quote, which would end a plain raw string. Absent texts are
    // written as null and not left out.
    EXPECT_EQ((json::write(LyricsResult{"LRCLIB (lrclib.net)", std::nullopt, std::nullopt, 0.9, true})),
              R"js({"synced":null,"plain":null,"instrumental":true,"source":"LRCLIB (lrclib.net)","score":0.9})js");
    EXPECT_EQ(
        (json::write(LyricsResult{"s", "[00:01]a\n", "a \"b\"", 1.0 / 3.0, false})),
        R"({"synced":"[00:01]a\n","plain":"a \"b\"","instrumental":false,"source":"s","score":0.3333333333333333})");
    // "ms" is written before "text", although the record's initializer has them the other way
    // round.
    EXPECT_EQ((json::write(LyricLine{"", 0})), R"({"ms":0,"text":""})");
    EXPECT_EQ((json::write(std::vector<LyricLine>{{"a", 1}, {"b", 2}})),
              R"([{"ms":1,"text":"a"},{"ms":2,"text":"b"}])");
    EXPECT_EQ((json::write(ArtistBio{"Bio", "https://w/a", "Wikipedia", "es"})),
              R"({"text":"Bio","url":"https://w/a","source":"Wikipedia","lang":"es"})");
}
