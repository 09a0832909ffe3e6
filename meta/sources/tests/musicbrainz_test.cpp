// MusicBrainz readers on recorded answers, and the edges those answers lack.
#include <gtest/gtest.h>

#include <limits>

#include "meta/sources/collect.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/sources/tests/fixture.hpp"

using namespace quorvel;
using namespace quorvel::meta;
using quorvel::meta::testing::answer;
using quorvel::meta::testing::parse;

namespace {

// Builds one expected credit as name, join phrase and artist id. Leaving out the id gives nullopt,
// and since whole credit vectors are compared, it must match a credit that was read without an id.
ArtistCredit credit(std::string name, std::string join, std::optional<std::string> id = std::nullopt) {
    return ArtistCredit{std::move(name), std::move(join), std::move(id)};
}

}  // namespace

// One object holds a member for each kind of value, and the table reads it both as an integer and
// as text. That shows where the two readers differ: "+7" gives 7 as an integer but keeps its sign
// as text.
TEST(ReadingRules, TextAndIntegerMembersFollowTheirRules) {
    json::Value v = parse(R"({"s":"7","p":"+7","n":-12,"u":18446744073709551615,"big":9007199254740993,
        "f":2.9,"nf":-2.9,"huge":1e300,"nhuge":-1e300,"tooneg":-9223372036854775809,
        "min":"-9223372036854775808","over":"9223372036854775808","sp":" 7","sign":"+","empty":"",
        "t":true,"nul":null,"arr":[1],"dec":215.4,"whole":2.0,"title":1984})");
    // In both expectations nullopt means that nothing is found. This differs from a found but
    // empty text, as the row "empty" shows.
    struct Case {
        const char* key;
        std::optional<int64_t> as_int;
        std::optional<std::string> as_text;
    };
    // Numbers outside the signed range are expected to stop at these limits, so 1e300 reads as max
    // and -1e300 as min.
    constexpr int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Text counts as an integer
    // when the whole of it is one, so " 7" and "+" give nothing. Booleans, null, arrays and
    // missing members give nothing in either form.
    const Case cases[] = {
        {"s", 7, "7"},
        {"p", 7, "+7"},
        {"n", -12, "-12"},
        {"u", max, "18446744073709551615"},             // above the signed range: saturates, text keeps every digit
        {"big", 9007199254740993, "9007199254740993"},  // above 2^53: exact
        {"f", 2, "2.9"},
        {"nf", -2, "-2.9"},
        {"huge", max, "1e300"},
        {"nhuge", min, "-1e300"},
        {"tooneg", min, std::nullopt},  // below the signed range the answer holds a float
        {"min", min, "-9223372036854775808"},
        {"over", std::nullopt, "9223372036854775808"},  // integer text that overflows is no integer
        {"sp", std::nullopt, " 7"},
        {"sign", std::nullopt, "+"},
        {"empty", std::nullopt, ""},
        {"t", std::nullopt, std::nullopt},
        {"nul", std::nullopt, std::nullopt},
        {"arr", std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt},
        {"dec", 215, "215.4"},
        {"whole", 2, "2.0"},
        {"title", 1984, "1984"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_int(v, c.key), c.as_int) << c.key;
        // The row "tooneg" checks the integer alone. Its nullopt text is a filler, not an expected
        // result, so this exception has to stay as long as the row does.
        if (std::string_view(c.key) != "tooneg") {
            EXPECT_EQ(json_text(v, c.key), c.as_text) << c.key;
        }
    }
    EXPECT_EQ(json_int(parse("[1]"), "0"), std::nullopt);  // no object: nothing is found
    // Numeric text is read as a number, and an integer is widened, so 3 gives 3.0.
    EXPECT_EQ(json_number(parse(R"({"a":"4.5"})"), "a"), 4.5);
    EXPECT_EQ(json_number(parse(R"({"a":3})"), "a"), 3.0);
    // The C function strtod would take "inf", "nan" and a leading space. The reader has to refuse
    // them, so that no infinite or undefined number gets into later sums.
    for (const char* text : {R"({"a":"abc"})", R"({"a":"inf"})", R"({"a":"nan"})", R"({"a":" 1"})", R"({"a":true})"})
        EXPECT_EQ(json_number(parse(text), "a"), std::nullopt) << text;
    // Elements that are not strings are dropped and the rest keep their order. The number 1 is not
    // turned into text here, unlike in json_text.
    EXPECT_EQ(json_string_list(parse(R"({"a":["x",1,"y",null]})"), "a"), (std::vector<std::string>{"x", "y"}));
    // A member of the wrong type reads as an empty list, so a caller can loop over the result
    // without checking the type first.
    EXPECT_TRUE(json_list(parse(R"({"a":5})"), "a").empty());
    // An array is no object, so the result is a null pointer, which a caller has to test before
    // using it.
    EXPECT_EQ(json_object(parse(R"({"a":[1]})"), "a"), nullptr);
}

TEST(MusicBrainzRelease, LookupAnswerGivesTheReleaseWithEveryMedium) {
    json::Value a = answer("mb_release_59211ea4.json");
    // The second argument asks for the track list. The same value is read once more with false at
    // the end of this test.
    std::optional<ReleaseCandidate> r = parse_mb_release(a, true);
    // ASSERT leaves the test here, because the lines below dereference the optional.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, "musicbrainz");
    EXPECT_EQ(r->id, "59211ea4-ffd2-4ad9-9a4e-941d3148024a");
    EXPECT_EQ(r->title, "\u00e6\u00b3o & h\u00b3\u00e6");
    // A join phrase is stored with the name before it, so " & " belongs to the first artist and
    // the last credit has an empty one.
    EXPECT_EQ(r->artist_credit,
              (std::vector<ArtistCredit>{credit("Autechre", " & ", "410c9baf-5469-44f6-9852-826524b80c61"),
                                         credit("The Hafler Trio", "", "146c01d0-d3a2-44c3-acb5-9208bce75e14")}));
    EXPECT_EQ(join_credit_names(r->artist_credit), "Autechre & The Hafler Trio");
    // This lookup was made without release groups.
    EXPECT_EQ(r->release_group_id, std::nullopt);
    EXPECT_EQ(r->first_release_date, std::nullopt);
    EXPECT_EQ(r->primary_type, std::nullopt);
    EXPECT_TRUE(r->secondary_types.empty());
    EXPECT_EQ(r->date, "2003-12-04");
    EXPECT_EQ(r->country, "GB");
    EXPECT_EQ(r->format, "CD + CD");  // two media of one format give it twice
    EXPECT_EQ(r->label, "Phonometrography");
    EXPECT_EQ(r->status, "Official");
    EXPECT_EQ(r->url, "https://musicbrainz.org/release/59211ea4-ffd2-4ad9-9a4e-941d3148024a");
    EXPECT_EQ(r->track_count, 2u);  // no release-level count: the media counts added up
    // A looked-up release has the full score, the same 1.0 that a search hit gets for a score of
    // 100.
    EXPECT_EQ(r->source_score, 1.0f);
    EXPECT_TRUE(r->genres.empty());
    EXPECT_TRUE(r->art.empty());
    ASSERT_EQ(r->tracks.size(), 2u);
    const CandidateTrack& t1 = r->tracks[0];
    EXPECT_EQ(t1.disc, 1u);
    EXPECT_EQ(t1.position, 1u);
    EXPECT_EQ(t1.title, "\u00e6\u00b3o");
    // Lengths are in milliseconds: 974546 is 16 minutes and 14.546 seconds.
    EXPECT_EQ(t1.length_ms, 974546);
    EXPECT_EQ(t1.recording_id, "af87f070-238b-46c1-aa3e-f831ab91fa20");
    EXPECT_EQ(t1.isrc, std::nullopt);
    EXPECT_EQ(t1.artist_credit, r->artist_credit);
    // Each of the two CDs holds one track, so the second entry of the flat track list is on disc
    // 2.
    EXPECT_EQ(r->tracks[1].disc, 2u);
    EXPECT_EQ(r->tracks[1].title, "h\u00b3\u00e6");
    EXPECT_EQ(r->tracks[1].length_ms, 922546);

    // Read as a search element, the same value has no track list.
    EXPECT_TRUE(parse_mb_release(a, false)->tracks.empty());
}

TEST(MusicBrainzRelease, SearchAnswerGivesOneCandidatePerRelease) {
    json::Value a = answer("mb_release_search_drivers_license.json");
    // The hits are read through a view of the list inside the answer, so the answer is kept in a
    // variable that outlives the call.
    std::vector<ReleaseCandidate> hits = collect_mb_release_hits(json_list(a, "releases"));
    ASSERT_EQ(hits.size(), 5u);
    const ReleaseCandidate& first = hits[0];
    EXPECT_EQ(first.id, "f33dd086-e3dc-47b0-8f35-671f189199e2");
    EXPECT_EQ(first.title, "Drivers License");
    EXPECT_EQ(first.artist_credit,
              (std::vector<ArtistCredit>{credit("Claire Annabeth", "", "15e10530-e563-44da-8834-af567cc234f0")}));
    EXPECT_EQ(first.release_group_id, "bdf9ded2-1fee-457b-9287-bca12a3662ea");
    EXPECT_EQ(first.primary_type, "Single");
    EXPECT_EQ(first.source_score, 1.0f);  // "score": 100
    EXPECT_EQ(first.track_count, 1u);
    EXPECT_EQ(first.format, std::nullopt);  // its medium names no format
    EXPECT_EQ(first.label, std::nullopt);
    EXPECT_EQ(first.date, std::nullopt);
    // The second hit has the label, format and date that the first one lacks. Together they show
    // that the empty fields above come from the answer and not from a reader that skips them.
    EXPECT_EQ(hits[1].label, "Geffen Records");
    EXPECT_EQ(hits[1].format, "CD");
    EXPECT_EQ(hits[1].country, "AT");
    EXPECT_EQ(hits[1].date, "2021-04-02");
    EXPECT_EQ(hits[1].track_count, 3u);
    EXPECT_EQ(join_credit_names(hits[4].artist_credit), "Jennifer Jess & Caleb Hicks");
    // Search hits come without tracks; a caller that needs them has to look the release up by its
    // id.
    for (const ReleaseCandidate& h : hits) EXPECT_TRUE(h.tracks.empty());
}

TEST(MusicBrainzRelease, EdgesOfTheLookupAnswer) {
    // Missing id or title: no record, whatever else is there.
    EXPECT_FALSE(parse_mb_release(parse(R"({"title":"x","media":[]})"), true));
    EXPECT_FALSE(parse_mb_release(parse(R"({"id":"x"})"), true));
    // An answer that is an array instead of an object is treated like a record without an id: no
    // release and no failure.
    EXPECT_FALSE(parse_mb_release(parse(R"([1,2])"), true));

    // One made-up release gathers the odd shapes. Its first medium has four track elements, one of
    // them a bare number, the second has nothing but a count, and the third has a position and one
    // track.
    json::Value v = parse(R"({"id":"r","title":1984,"score":"85","track-count":0,
        "label-info":[{"label":null},{"label":{"name":"Second"}}],
        "media":[{"format":"A","track-count":10,"tracks":[
                   {"position":"7","title":"p7"},
                   {"position":"A1","recording":{"title":"from recording","length":"1000","id":"rec",
                                                 "isrcs":["I1","I2"],"artist-credit":[{"name":"R"}]}},
                   {"artist-credit":[],"length":null,"recording":{"length":5,"isrcs":[]}},
                   17]},
                 {"track-count":2},
                 {"format":"B","position":3,"tracks":[{"title":"last"}]}]})");
    std::optional<ReleaseCandidate> r = parse_mb_release(v, true);
    ASSERT_TRUE(r);
    // The title is the number 1984 in the answer and is read by the text rule, so it does not
    // count as missing.
    EXPECT_EQ(r->title, "1984");
    // The score may also come as text: "85" is read as 85 and divided by 100. The comparison
    // allows for float rounding, as 0.85 has no exact binary form.
    EXPECT_FLOAT_EQ(r->source_score, 0.85f);
    // Adding up the media would give 10 + 2 = 12. The 0 shows that the sum is used when the
    // release-level count is missing, not when it is zero.
    EXPECT_EQ(r->track_count, 0u);      // a release-level 0 is present
    EXPECT_EQ(r->label, std::nullopt);  // only the first label entry is read
    // The second medium has no format and is left out of the joined text, so no empty part stands
    // between the two separators.
    EXPECT_EQ(r->format, "A + B");
    // Four elements from the first medium, none from the second and one from the third.
    ASSERT_EQ(r->tracks.size(), 5u);
    // A position given as text is read as an integer and wins over the running index, which would
    // be 1 here.
    EXPECT_EQ(r->tracks[0].position, 7u);
    EXPECT_EQ(r->tracks[1].position, 2u);  // "A1" is no integer: the running index
    // The track has no title of its own, so the recording's is taken. The length, the recording id
    // and the credit of this track come from the recording too.
    EXPECT_EQ(r->tracks[1].title, "from recording");
    EXPECT_EQ(r->tracks[1].length_ms, 1000);
    // Of several codes the first one is kept.
    EXPECT_EQ(r->tracks[1].isrc, "I1");
    EXPECT_EQ(r->tracks[1].recording_id, "rec");
    EXPECT_EQ(r->tracks[1].artist_credit, (std::vector<ArtistCredit>{credit("R", "")}));
    // The running index counts the elements of the medium. The earlier position "7" does not move
    // it, so the third element gets 3 and not 8.
    EXPECT_EQ(r->tracks[2].position, 3u);
    EXPECT_EQ(r->tracks[2].length_ms, 5);  // a null length falls back to the recording's
    EXPECT_EQ(r->tracks[2].isrc, std::nullopt);
    EXPECT_EQ(r->tracks[3].title, "");  // an element that is no object still gives a track
    EXPECT_EQ(r->tracks[3].position, 4u);
    // The medium gives position 3 and is also third in the list. The medium without tracks before
    // it therefore does not shift the disc number.
    EXPECT_EQ(r->tracks[4].disc, 3u);
    EXPECT_EQ(r->tracks[0].disc, 1u);

    // Counts only on the media add up; none anywhere gives no count. Huge counts saturate before
    // the low 32 bits are kept.
    EXPECT_EQ(parse_mb_release(parse(R"({"id":"r","title":"t","media":[{"track-count":10},{"track-count":2}]})"), false)
                  ->track_count,
              12u);
    EXPECT_EQ(parse_mb_release(parse(R"({"id":"r","title":"t","media":[{},{}]})"), false)->track_count, std::nullopt);
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1. It is far below the signed 64-bit limit
    // and does not saturate first.
    EXPECT_EQ(parse_mb_release(parse(R"({"id":"r","title":"t","track-count":4294967297})"), false)->track_count, 1u);
}

TEST(MusicBrainzRelease, CreditItemsAndJoinedNames) {
    // An element with an empty name is kept with its join phrase, and a missing name is taken from
    // the artist object. An element with neither name, or one that is no object, is dropped.
    std::vector<ArtistCredit> c = parse_artist_credit(json_list(parse(R"({"a":[
        {"name":"","joinphrase":" x "},{"artist":{"name":"From artist","id":"i"}},{"joinphrase":"y"},7]})"),
                                                                "a"));
    EXPECT_EQ(c, (std::vector<ArtistCredit>{credit("", " x "), credit("From artist", "", "i")}));

    struct Case {
        std::vector<ArtistCredit> credits;
        const char* joined;
    };
    // Where a credit other than the last has an empty join phrase, ", " is put in. The finished
    // text is then trimmed at both ends, Unicode white space included: "  A " and "B" give "A ,
    // B", with the inner space left alone.
    const Case cases[] = {
        {{credit("Lorena", " feat. "), credit("Kiro", "")}, "Lorena feat. Kiro"},
        {{credit("A", ""), credit("B", ""), credit("C", "")}, "A, B, C"},
        {{credit("Lorena", " & ")}, "Lorena &"},
        {{credit("  A ", ""), credit("B\u00a0", "\u3000")}, "A , B"},
        {{}, ""},
    };
    for (const Case& k : cases) EXPECT_EQ(join_credit_names(k.credits), k.joined) << k.joined;
}

TEST(MusicBrainzRecording, SearchAnswerGivesOneCandidatePerRelease) {
    json::Value a = answer("mb_recording_search_isrc_GBAHT1600302.json");
    // Each recording gives one candidate per release it appears on, and the candidate describes
    // that release. The recording itself becomes the candidate's single track.
    std::vector<ReleaseCandidate> c = collect_mb_recordings(json_list(a, "recordings"));
    ASSERT_EQ(c.size(), 3u);
    const ReleaseCandidate& compilation = c[0];
    EXPECT_EQ(compilation.id, "15705c91-0d9e-41e8-bfb9-98a72c1f14cb");
    EXPECT_EQ(compilation.title, "100 Greatest TikTok Songs & Viral Hits");
    // The release keeps its own credit, while its track below is credited to the artist of the
    // recording.
    EXPECT_EQ(join_credit_names(compilation.artist_credit), "Various Artists");
    EXPECT_EQ(compilation.secondary_types, (std::vector<std::string>{"Compilation"}));  // "explicit" is no label
    EXPECT_EQ(compilation.release_group_id, "67462809-b4ad-42ae-8a3e-00755e19d280");
    EXPECT_EQ(compilation.primary_type, "Album");
    EXPECT_EQ(compilation.status, "Official");
    EXPECT_EQ(compilation.format, "Digital Media");
    // The count is that of the whole release, although the track list holds just the one track
    // that was found.
    EXPECT_EQ(compilation.track_count, 100u);
    EXPECT_EQ(compilation.first_release_date, "2016-08-26");  // the recording's
    EXPECT_EQ(compilation.date, std::nullopt);
    EXPECT_EQ(compilation.url, "https://musicbrainz.org/release/15705c91-0d9e-41e8-bfb9-98a72c1f14cb");
    EXPECT_EQ(compilation.source_score, 0.0f);  // this answer carries no score
    ASSERT_EQ(compilation.tracks.size(), 1u);
    const CandidateTrack& t = compilation.tracks[0];
    EXPECT_EQ(t.disc, 1u);
    EXPECT_EQ(t.position, 52u);
    EXPECT_EQ(t.title, "Blow Your Mind (Mwah)");
    EXPECT_EQ(t.length_ms, 178583);
    EXPECT_EQ(t.recording_id, "026fa041-3917-4c73-9079-ed16e36f20f8");
    EXPECT_EQ(t.isrc, "GBAHT1600302");
    EXPECT_EQ(t.artist_credit,
              (std::vector<ArtistCredit>{credit("Dua Lipa", "", "6f1a58bf-9b1b-49cf-a44a-6cefad7ae04f")}));
    EXPECT_EQ(c[2].date, "");  // present and empty, as sent
    EXPECT_EQ(c[2].country, "CA");
    EXPECT_EQ(c[2].status, "Promotion");
    EXPECT_EQ(c[2].primary_type, "Single");
    EXPECT_EQ(c[2].tracks[0].position, 1u);
    // This length differs from the 178583 of the first candidate, so lengths are not copied from
    // one candidate to the next.
    EXPECT_EQ(c[2].tracks[0].length_ms, 179000);
}

TEST(MusicBrainzRecording, LookupAnswerWithoutMediaOrScore) {
    // This function takes one recording object, whereas collect_mb_recordings takes the list from
    // a search answer.
    std::vector<ReleaseCandidate> c = parse_mb_recordings(answer("mb_recording_b9ad642e.json"));
    ASSERT_EQ(c.size(), 3u);
    for (const ReleaseCandidate& r : c) {
        EXPECT_EQ(r.source_score, 0.0f);
        ASSERT_EQ(r.tracks.size(), 1u);
        EXPECT_EQ(r.tracks[0].disc, 1u);
        // Position 0 means that the place on the release is not known. Real positions start at 1,
        // so the 0 cannot be mistaken for one, while the disc falls back to 1.
        EXPECT_EQ(r.tracks[0].position, 0u);
        EXPECT_EQ(r.tracks[0].title, "LAST ANGEL");
        EXPECT_EQ(r.tracks[0].length_ms, 230240);
        EXPECT_EQ(r.tracks[0].isrc, "JPB600760301");
        EXPECT_EQ(join_credit_names(r.tracks[0].artist_credit),
                  "\u5016\u7530\u4f86\u672a feat. \u6771\u65b9\u795e\u8d77");
        EXPECT_EQ(r.format, std::nullopt);
        // The date belongs to the recording, so the three releases share it, even the one whose
        // own date is in 2008.
        EXPECT_EQ(r.first_release_date, "2007-11-07");
    }
    EXPECT_EQ(c[0].title, "LAST ANGEL");
    EXPECT_EQ(join_credit_names(c[0].artist_credit), "\u5016\u7530\u4f86\u672a feat. \u6771\u65b9\u795e\u8d77");
    EXPECT_EQ(join_credit_names(c[2].artist_credit), "Koda Kumi");  // the release's own credit
    EXPECT_EQ(c[2].title, "Kingdom");
    EXPECT_EQ(c[2].date, "2008-01-30");
}

TEST(MusicBrainzRecording, VersionLabelsFromTheDisambiguation) {
    struct Case {
        const char* disambiguation;
        std::vector<std::string> labels;
    };
    // Letter case is ignored and words count, not mere substrings: "alive" gives no "Live". Some
    // longer forms such as "demos" and "remixed" do match, but "mixed" alone does not. With
    // several matches the labels come in a fixed order, as in "live remix".
    const Case cases[] = {
        {"Live at Wembley, 1986", {"Live"}},
        {"alive", {}},
        {"en vivo en Madrid", {"Live"}},
        {"EN DIRECTO", {"Live"}},
        {"demo version", {"Demo"}},
        {"demos", {"Demo"}},
        {"2009 remaster", {}},
        {"radio mix", {"Remix"}},
        {"remixed", {"Remix"}},
        {"mixed", {}},
        {"instrumental", {"Karaoke"}},
        {"re-recorded 2004", {"Re-recording"}},
        {"regrabación", {"Re-recording"}},
        {"live remix", {"Live", "Remix"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(version_labels(c.disambiguation), c.labels) << c.disambiguation;

    // The raw string needs the delimiter "js" because the title "Song (Live)" contains a closing
    // bracket followed by a quote, which would end a plain raw string.
    std::vector<ReleaseCandidate> r = parse_mb_recordings(parse(R"js({"id":"rec","title":"Song (Live)","score":90,
        "disambiguation":"Live","first-release-date":"1990","length":100,"artist-credit":[{"name":"Rec"}],
        "releases":[{"id":"a","title":"A","release-group":{"secondary-types":["Compilation"]},
                     "artist-credit":[{"name":"Rel"}],
                     "media":[{"position":2,"format":"CD","track":[{"number":"A2","position":2,"title":"T"}]}]},
                    {"id":"b"},
                    {"id":"c","title":"C","media":[{"track":[{"number":"7","position":3}]}]},
                    {"id":"d","title":"D","media":[]}]})js"));
    ASSERT_EQ(r.size(), 3u);
    // The types of the release group come first and the label from the disambiguation is added
    // after them.
    EXPECT_EQ(r[0].secondary_types, (std::vector<std::string>{"Compilation", "Live"}));
    EXPECT_FLOAT_EQ(r[0].source_score, 0.9f);
    EXPECT_EQ(r[0].tracks[0].position, 2u);  // "A2": the track's position
    EXPECT_EQ(r[0].tracks[0].disc, 2u);
    EXPECT_EQ(r[0].tracks[0].title, "T");
    EXPECT_EQ(join_credit_names(r[0].tracks[0].artist_credit), "Rec");  // always the recording's
    EXPECT_EQ(join_credit_names(r[0].artist_credit), "Rel");
    EXPECT_EQ(r[1].id, "c");  // "b" has no title
    // The printed number "7" is an integer and wins over the position 3. In the first release "A2"
    // is none, so the position is used there.
    EXPECT_EQ(r[1].tracks[0].position, 7u);
    // A track without a title takes the recording's.
    EXPECT_EQ(r[1].tracks[0].title, "Song (Live)");
    // Release "c" has no credit of its own, so it takes the recording's, while "a" above keeps
    // "Rel".
    EXPECT_EQ(join_credit_names(r[1].artist_credit), "Rec");
    // An empty media list is treated like a missing one: disc 1, position 0 and the recording's
    // length.
    EXPECT_EQ(r[2].tracks[0].disc, 1u);
    EXPECT_EQ(r[2].tracks[0].position, 0u);
    EXPECT_EQ(r[2].tracks[0].length_ms, 100);
    // A candidate stands for a release, so a recording without releases gives none.
    EXPECT_TRUE(parse_mb_recordings(parse(R"({"id":"rec"})")).empty());
    // Here the release is complete but the recording has neither id nor title, and that alone
    // leaves the result empty.
    EXPECT_TRUE(parse_mb_recordings(parse(R"({"releases":[{"id":"a","title":"A"}]})")).empty());
    // A title holding "Live" without a disambiguation gives no label.
    EXPECT_TRUE(parse_mb_recordings(parse(R"({"id":"r","title":"Live","releases":[{"id":"a","title":"A"}]})"))[0]
                    .secondary_types.empty());
}

TEST(MusicBrainzReleaseGroup, DiscographyKeepsGroupsWithoutSecondaryTypes) {
    json::Value search = answer("mb_release_group_search_tenance.json");
    json::Value lookup = answer("mb_release_group_c9fdb94c.json");
    // This list is the test's own copy, so further groups can be added to the ones from the
    // search.
    std::vector<json::Value> groups = json_array(search, "release-groups");
    groups.push_back(lookup);  // "DJ-mix", "Mixtape/Street"
    groups.push_back(parse(R"({"id":"e","title":"Empty types","secondary-types":[]})"));
    groups.push_back(parse(R"({"id":"n","title":"No array","secondary-types":"Live"})"));
    groups.push_back(parse(R"({"title":"No id"})"));
    std::vector<ReleaseGroupEntry> d = collect_discography(groups);
    // The group with secondary types and the one without an id are dropped. A "secondary-types"
    // member that is no array counts as having no types, so "n" stays.
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], (ReleaseGroupEntry{"70664047-2545-4e46-b75f-4556f2a7b83e", "Main Tenance", "Single", 1998}));
    // A missing primary type becomes an empty text, but a missing year stays nullopt.
    EXPECT_EQ(d[1], (ReleaseGroupEntry{"e", "Empty types", "", std::nullopt}));
    EXPECT_EQ(d[2].id, "n");
    // The group left out above is read in full here, so the filter sits in collect_discography and
    // not in the reader.
    EXPECT_EQ(parse_release_group(lookup),
              (ReleaseGroupEntry{"c9fdb94c-4975-4ed6-a96f-ef6d80bb7738", "The Lost Tape", "Album", 2012}));
}
