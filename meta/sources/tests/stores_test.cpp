// iTunes and Deezer readers and the numbering mappers, on recorded answers.
#include <gtest/gtest.h>

#include <limits>

#include "meta/sources/collect.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/sources/stores.hpp"
#include "meta/sources/tests/fixture.hpp"

using namespace quorvel;
using namespace quorvel::meta;
using quorvel::meta::testing::answer;
using quorvel::meta::testing::parse;

namespace {

// std::get throws std::bad_variant_access when the location holds anything but an ArtUrl, so a
// wrong kind of location fails the test. The result refers into the candidate and must be used
// before that candidate goes away, here within the same full expression.
const std::string& url_of(const ArtCandidate& a) { return std::get<ArtUrl>(a.location).url; }

// Takes the value by copy, so the caller's recorded answer stays unchanged and one base can serve
// many variants. Calls can be nested to change several members at once.
json::Value with(json::Value v, std::string_view key, json::Value member) {
    v[key] = std::move(member);
    return v;
}

// The counterpart of with, also working on a copy. A key the object does not hold leaves it as it
// was, which the last Deezer check relies on.
json::Value without(json::Value v, std::string_view key) {
    v.as_object().erase(std::string(key));
    return v;
}

}  // namespace

// Trust starts at 1 and loses 0.05 for each position, so position 7 gives 1 - 7 * 0.05 = 0.65.
TEST(SearchTrust, FallsWithThePositionDownToAFloor) {
    EXPECT_FLOAT_EQ(hit_trust(0), 1.0f);
    EXPECT_FLOAT_EQ(hit_trust(1), 0.95f);
    EXPECT_FLOAT_EQ(hit_trust(7), 0.65f);
    EXPECT_FLOAT_EQ(hit_trust(13), 0.35f);
    // Position 14 is where the falling line meets the floor: 1 - 14 * 0.05 = 0.3. At position 19
    // the line alone would give 0.05, but the result stays at 0.3.
    EXPECT_FLOAT_EQ(hit_trust(14), 0.3f);
    EXPECT_FLOAT_EQ(hit_trust(19), 0.3f);
    // The largest position must still land on the floor, so the arithmetic may neither wrap around
    // nor go negative.
    EXPECT_FLOAT_EQ(hit_trust(std::numeric_limits<uint64_t>::max()), 0.3f);
}

TEST(ITunes, AlbumSearchAnswer) {
    json::Value a = answer("itunes_album_search_adele.json");
    // The second argument tells which kind of search gave the hits. It decides whether a release
    // carries a track, as the song test below shows by reading one answer both ways.
    std::vector<ReleaseCandidate> r = collect_itunes_results(json_list(a, "results"), "album");
    ASSERT_EQ(r.size(), 1u);
    const ReleaseCandidate& c = r[0];
    EXPECT_EQ(c.source, "itunes");
    // The number from the store gets a prefix for its kind of record, so collection and track
    // identifiers cannot be confused.
    EXPECT_EQ(c.id, "collection:420075073");
    EXPECT_EQ(c.title, "21");
    EXPECT_EQ(c.artist_credit, (std::vector<ArtistCredit>{{"Adele", "", "262836961"}}));
    EXPECT_TRUE(c.secondary_types.empty());
    EXPECT_EQ(c.primary_type, "Album");
    EXPECT_EQ(c.date, "2011-02-22");
    EXPECT_EQ(c.country, "USA");
    EXPECT_EQ(c.format, "Digital Media");
    EXPECT_EQ(c.track_count, 12u);
    EXPECT_EQ(c.genres, (std::vector<std::string>{"Pop"}));
    EXPECT_EQ(c.url, "https://music.apple.com/us/album/21/420075073?uo=4");
    EXPECT_EQ(c.release_group_id, std::nullopt);
    // The first hit has position 0 and so the full trust of 1. The same value appears as the trust
    // of its cover below.
    EXPECT_EQ(c.source_score, 1.0f);
    EXPECT_TRUE(c.tracks.empty());
    // A fatal assertion, because indexing an empty list on the next line would be undefined
    // behaviour.
    ASSERT_EQ(c.art.size(), 1u);
    // The cover's title is put together from the release title, the artist and the year of the
    // date. Its width and height stay absent, unlike the Deezer covers, which carry 1000 by 1000.
    EXPECT_EQ(c.art[0], (ArtCandidate{"itunes", "21 \u2014 Adele (iTunes 2011)", "collection:420075073", std::nullopt,
                                      ArtUrl{"https://is5-ssl.mzstatic.com/image/thumb/Music123/v4/39/50/b3/"
                                             "3950b304-580b-877c-c05b-1ba30a5a8239/source/100x100bb.jpg"},
                                      std::nullopt, std::nullopt, 1.0f, ArtKind::Front}));
}

TEST(ITunes, SongSearchAnswerCarriesItsTrack) {
    json::Value a = answer("itunes_song_search_weezer.json");
    std::vector<ReleaseCandidate> r = collect_itunes_results(json_list(a, "results"), "song");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, "collection:1440878798");
    EXPECT_EQ(r[0].title, "Weezer");
    EXPECT_EQ(r[0].date, "1994-01-01");
    ASSERT_EQ(r[0].tracks.size(), 1u);
    EXPECT_EQ(
        r[0].tracks[0],
        (CandidateTrack{159587, "Buddy Holly", {{"Weezer", "", "115234"}}, "track:1440879325", std::nullopt, 1, 4}));
    EXPECT_EQ(r[0].art[0].title, "Weezer \u2014 Weezer (iTunes 1994)");
    // The same hit read for an album search has no track.
    EXPECT_TRUE(collect_itunes_results(json_list(a, "results"), "album")[0].tracks.empty());
}

TEST(ITunes, LookupKeepsOnlyTrackEntriesAndNumberingCountsDroppedHits) {
    json::Value collection = json_list(answer("itunes_album_search_adele.json"), "results")[0];
    json::Value track = json_list(answer("itunes_song_search_weezer.json"), "results")[0];
    // One entry of each sort: a collection, a complete track and a track without its name. Only
    // the second survives, so a lookup answer can be passed in whole without filtering it first.
    std::vector<json::Value> lookup = {collection, track, without(track, "trackName")};
    std::vector<CandidateTrack> tracks = collect_itunes_tracks(lookup);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].title, "Buddy Holly");

    // The middle hit has no identifier and is dropped, but it still uses up its position. The last
    // hit therefore keeps position 2 and scores 1 - 2 * 0.05 = 0.9, not the 0.95 it would get if
    // the survivors were renumbered.
    std::vector<json::Value> hits = {collection, without(collection, "collectionId"), collection};
    std::vector<ReleaseCandidate> r = collect_itunes_results(hits, "album");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FLOAT_EQ(r[1].source_score, 0.9f);
    EXPECT_FLOAT_EQ(r[1].art[0].trust, 0.9f);
    // A song hit without a track name still yields its release, with no track.
    std::vector<ReleaseCandidate> s =
        collect_itunes_results(std::vector<json::Value>{without(track, "trackName")}, "song");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(s[0].tracks.empty());
}

TEST(ITunes, EdgesOfTheCollectionReader) {
    json::Value c = json_list(answer("itunes_album_search_adele.json"), "results")[0];
    struct Kind {
        const char* name;
        const char* kind;
    };
    // The kind comes from the end of the name: exactly " - Single" or " - EP", with the spaces and
    // the capitals. A bare "EP" or a lower-case "- single" stays an Album, while " - Single"
    // counts even with nothing before it.
    for (const Kind& k :
         {Kind{"Blue - Single", "Single"}, Kind{"Blue - EP", "EP"}, Kind{"EP", "Album"}, Kind{"Live at Home", "Album"},
          Kind{"Blue - single", "Album"}, Kind{"A - EP", "EP"}, Kind{" - Single", "Single"}, Kind{"Single", "Album"}}) {
        std::optional<ReleaseCandidate> r = parse_itunes_album(with(c, "collectionName", k.name), {}, 1.0f);
        EXPECT_EQ(r->primary_type, k.kind) << k.name;
        // The suffix only sets the kind; it is not cut from the title.
        EXPECT_EQ(r->title, k.name);
    }
    // The whole name is compared without regard to case, so capitals still mark a compilation but
    // a longer name that merely begins with the same words does not.
    EXPECT_EQ(parse_itunes_album(with(c, "collectionArtistName", "VARIOUS ARTISTS"), {}, 1.0f)->secondary_types,
              (std::vector<std::string>{"Compilation"}));
    EXPECT_TRUE(parse_itunes_album(with(c, "collectionArtistName", "Various Artists & Friends"), {}, 1.0f)
                    ->secondary_types.empty());
    // The collection's own artist name takes precedence over the hit's artistName in the credit.
    EXPECT_EQ(
        join_credit_names(parse_itunes_album(with(c, "collectionArtistName", "Collection"), {}, 1.0f)->artist_credit),
        "Collection");
    // The artist and the collection name are required here: without either one there is no release
    // at all, rather than one with blanks.
    EXPECT_FALSE(parse_itunes_album(without(c, "artistName"), {}, 1.0f));
    EXPECT_FALSE(parse_itunes_album(without(c, "collectionName"), {}, 1.0f));
    // The identifier need not be a number; text is placed after the prefix as it stands.
    EXPECT_EQ(parse_itunes_album(with(c, "collectionId", "abc"), {}, 1.0f)->id, "collection:abc");

    // A missing date does not reject the release. The date is absent and the year in the cover's
    // title is left blank, with the space before it kept.
    std::optional<ReleaseCandidate> undated = parse_itunes_album(without(c, "releaseDate"), {}, 1.0f);
    EXPECT_EQ(undated->date, std::nullopt);
    EXPECT_EQ(undated->art[0].title, "21 \u2014 Adele (iTunes )");
    EXPECT_EQ(parse_itunes_album(with(c, "releaseDate", "2011-02-22T08:00:00Z"), {}, 1.0f)->date, "2011-02-22");
    // The text before the T has eight two-byte letters and two hyphens, which is 18 bytes but ten
    // characters. A cut after ten bytes would fall inside the fifth letter and leave broken UTF-8.
    EXPECT_EQ(
        parse_itunes_album(with(c, "releaseDate", "\u00e9\u00e9\u00e9\u00e9-\u00e9\u00e9-\u00e9\u00e9T"), {}, 1.0f)
            ->date,
        "\u00e9\u00e9\u00e9\u00e9-\u00e9\u00e9-\u00e9\u00e9");  // ten characters, not ten bytes
    // A date shorter than ten characters is kept whole, so a bare year passes through.
    EXPECT_EQ(parse_itunes_album(with(c, "releaseDate", "2011"), {}, 1.0f)->date, "2011");
    EXPECT_TRUE(parse_itunes_album(without(without(c, "artworkUrl100"), "artworkUrl60"), {}, 1.0f)->art.empty());
    // The smaller picture is the fallback when the larger one is absent. With neither, the release
    // is kept and just has no art.
    EXPECT_EQ(url_of(parse_itunes_album(without(c, "artworkUrl100"), {}, 1.0f)->art[0]),
              "https://is5-ssl.mzstatic.com/image/thumb/Music123/v4/39/50/b3/3950b304-580b-877c-c05b-1ba30a5a8239/"
              "source/60x60bb.jpg");

    json::Value t = json_list(answer("itunes_song_search_weezer.json"), "results")[0];
    std::optional<CandidateTrack> bare =
        parse_itunes_track(without(without(without(t, "trackNumber"), "discNumber"), "artistName"));
    // A missing track number reads as 0, while a missing disc number reads as 1. A missing artist
    // leaves the credit empty and, unlike for an album, does not reject the track.
    EXPECT_EQ(bare->position, 0u);
    EXPECT_EQ(bare->disc, 1u);
    EXPECT_TRUE(bare->artist_credit.empty());
}

TEST(Deezer, AlbumLookupAnswerWithItsTracks) {
    json::Value a = answer("deezer_album_302127.json");
    std::vector<CandidateTrack> tracks = collect_deezer_tracks(json_list(*json_object(a, "tracks"), "data"));
    ASSERT_EQ(tracks.size(), 14u);
    // Without a position in the entry, the place in the list counted from 1 is used.
    for (size_t i = 0; i < tracks.size(); ++i) EXPECT_EQ(tracks[i].position, i + 1);  // no "track_position"
    EXPECT_EQ(tracks[0], (CandidateTrack{
                             320000, "One More Time", {{"Daft Punk", "", "27"}}, "track:3135553", std::nullopt, 1, 1}));
    EXPECT_EQ(tracks[13].title, "Too Long");
    // Deezer gives durations in seconds, so 600 becomes 600000 milliseconds.
    EXPECT_EQ(tracks[13].length_ms, 600000);

    // The reader takes the artist, the tracks and the score from its caller, since a lookup and a
    // search hit supply them differently. The score of 0.8 comes back both as the release's score
    // and as the cover's trust.
    std::optional<ReleaseCandidate> r = parse_deezer_album(a, json_object(a, "artist"), tracks, 0.8f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, "deezer");
    EXPECT_EQ(r->id, "album:302127");
    EXPECT_EQ(r->title, "Discovery");
    EXPECT_EQ(r->artist_credit, (std::vector<ArtistCredit>{{"Daft Punk", "", "27"}}));
    EXPECT_EQ(r->primary_type, "Album");
    EXPECT_TRUE(r->secondary_types.empty());
    EXPECT_EQ(r->genres, (std::vector<std::string>{"Dance"}));
    EXPECT_EQ(r->date, "2001-03-07");
    EXPECT_EQ(r->format, "Digital Media");
    EXPECT_EQ(r->url, "https://www.deezer.com/album/302127");
    EXPECT_EQ(r->track_count, 14u);
    EXPECT_EQ(r->tracks, tracks);
    EXPECT_FLOAT_EQ(r->source_score, 0.8f);
    ASSERT_EQ(r->art.size(), 1u);
    EXPECT_EQ(r->art[0],
              (ArtCandidate{"deezer", "Discovery \u2014 Daft Punk (Deezer 2001)", "album:302127", std::nullopt,
                            ArtUrl{"https://cdns-images.dzcdn.net/images/cover/2e018122cb56986277102d2041a592c8/"
                                   "1000x1000-000000-80-0-0.jpg"},
                            1000u, 1000u, 0.8f, ArtKind::Front}));
}

TEST(Deezer, SearchAnswers) {
    json::Value albums = answer("deezer_album_search_daft_punk.json");
    std::vector<ReleaseCandidate> a = collect_deezer_album_hits(json_list(albums, "data"));
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(a[0].id, "album:302127");
    // The eighth hit has position 7, hence 1 - 7 * 0.05 = 0.65.
    EXPECT_FLOAT_EQ(a[7].source_score, 0.65f);
    EXPECT_EQ(a[7].title, "Around the World");
    EXPECT_EQ(a[7].primary_type, "EP");
    EXPECT_EQ(a[1].title, "TRON: Legacy - The Complete Edition (Original Motion Picture Soundtrack)");
    // These album hits carry no date, so the year in the cover's title is blank, as for an undated
    // iTunes release.
    EXPECT_EQ(a[0].date, std::nullopt);
    EXPECT_EQ(a[0].art[0].title, "Discovery \u2014 Daft Punk (Deezer )");
    EXPECT_EQ(a[0].art[0].width, 1000u);
    EXPECT_TRUE(a[0].tracks.empty());

    json::Value songs = answer("deezer_track_search_eminem.json");
    std::vector<ReleaseCandidate> t = collect_deezer_track_hits(json_list(songs, "data"));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].id, "album:103248");
    EXPECT_EQ(t[0].title, "The Eminem Show");
    EXPECT_EQ(t[0].artist_credit, (std::vector<ArtistCredit>{{"Eminem", "", "13"}}));
    ASSERT_EQ(t[0].tracks.size(), 1u);
    EXPECT_EQ(t[0].tracks[0],
              (CandidateTrack{290000, "Without Me", {{"Eminem", "", "13"}}, "track:916424", std::nullopt, 1, 1}));
    // A track hit tells of one track only, so the album's total stays unknown instead of being
    // taken as 1.
    EXPECT_EQ(t[0].track_count, std::nullopt);
    EXPECT_FLOAT_EQ(t[1].source_score, 0.95f);
    EXPECT_EQ(t[1].tracks[0].title, "Not Afraid");

    json::Value artists = answer("deezer_artist_search_daft_punk.json");
    std::vector<DeezerArtist> p = collect_deezer_artists(json_list(artists, "data"));
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0], (DeezerArtist{"Daft Punk",
                                  "https://e-cdns-images.dzcdn.net/images/artist/f2bc007e9133c946ac3c3907ddc5d2ea/"
                                  "1000x1000-000000-80-0-0.jpg",
                                  4117751}));
    EXPECT_EQ(p[1], (DeezerArtist{"Daft Punk - Stardust", std::nullopt, 4046}));  // "/images/artist//": no picture
    EXPECT_EQ(p[4].name, "Daft Punk's Karaoke Band");
}

TEST(Deezer, EdgesOfTheAlbumAndTrackReaders) {
    json::Value base = json_list(answer("deezer_album_search_daft_punk.json"), "data")[0];
    // This points into base, which must therefore stay alive and unchanged; the variants below are
    // all made from copies.
    const json::Value* artist = json_object(base, "artist");
    struct Kind {
        // A JSON value rather than text, so that the table can also hold a null record type.
        json::Value record_type;
        const char* artist;
        const char* kind;
        bool compilation;
    };
    // Record types match in lower case only, so "EP" falls back to Album, as null does. A
    // compilation is marked either by "compile" or by the artist name in any case, and it does not
    // replace the primary type: the third row is both a Single and a compilation.
    const Kind kinds[] = {
        {"ep", "Daft Punk", "EP", false},
        {"compile", "Daft Punk", "Album", true},
        {"single", "Various Artists", "Single", true},
        {"EP", "Daft Punk", "Album", false},
        {nullptr, "various artists", "Album", true},
    };
    for (const Kind& k : kinds) {
        json::Value album = with(base, "record_type", k.record_type);
        json::Value who = with(*artist, "name", k.artist);
        std::optional<ReleaseCandidate> r = parse_deezer_album(album, &who, {}, 1.0f);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->primary_type, k.kind) << k.artist;
        EXPECT_EQ(r->secondary_types.size(), k.compilation ? 1u : 0u) << k.artist;
    }
    // The artist must be present and must be an object; a plain name in its place gives no release
    // either.
    EXPECT_FALSE(deezer_album_result_release(0, without(base, "artist")));
    EXPECT_FALSE(deezer_album_result_release(0, with(base, "artist", "Daft Punk")));
    EXPECT_FALSE(parse_deezer_album(base, nullptr, {}, 1.0f));

    // A placeholder "cover_xl" is not replaced by a real "cover_big".
    json::Value placeholder =
        with(base, "cover_xl", "https://e-cdns-images.dzcdn.net/images/cover//1000x1000-000000-80-0-0.jpg");
    EXPECT_TRUE(deezer_album_result_release(0, placeholder)->art.empty());
    // The smaller cover is used only when "cover_xl" is missing altogether.
    EXPECT_EQ(
        url_of(deezer_album_result_release(0, without(base, "cover_xl"))->art[0]),
        "https://e-cdns-images.dzcdn.net/images/cover/2e018122cb56986277102d2041a592c8/500x500-000000-80-0-0.jpg");
    EXPECT_EQ(deezer_album_result_release(0, without(base, "cover_xl"))->art[0].width, 1000u);
    EXPECT_TRUE(deezer_album_result_release(0, without(without(base, "cover_xl"), "cover_big"))->art.empty());
    // Genres without a "data" list read as none, and an entry without a name is skipped while its
    // neighbours are kept.
    EXPECT_TRUE(deezer_album_result_release(0, with(base, "genres", parse(R"({"x":[]})")))->genres.empty());
    EXPECT_EQ(
        deezer_album_result_release(0, with(base, "genres", parse(R"({"data":[{"id":1},{"name":"Pop"}]})")))->genres,
        (std::vector<std::string>{"Pop"}));

    json::Value hit = json_list(answer("deezer_track_search_eminem.json"), "data")[0];
    // The release is built from the album inside the track hit, so a hit without one yields
    // nothing.
    EXPECT_FALSE(deezer_track_result_release(0, without(hit, "album")));
    // A position given in the hit wins over the one worked out from its place.
    EXPECT_EQ(deezer_track_result_release(0, with(hit, "track_position", 5))->tracks[0].position, 5u);
    std::optional<CandidateTrack> t =
        parse_deezer_track(with(with(hit, "duration", parse("9223372036854775807")), "disk_number", 2), 6);
    EXPECT_EQ(t->length_ms, std::numeric_limits<int64_t>::max());  // seconds times 1000 saturates
    EXPECT_EQ(t->disc, 2u);
    // With no position in the hit, the index 6 passed above gives 7.
    EXPECT_EQ(t->position, 7u);
    // An absent duration stays absent rather than becoming 0, and a negative one is multiplied
    // like any other: -5 gives -5000.
    EXPECT_EQ(parse_deezer_track(without(hit, "duration"), 0)->length_ms, std::nullopt);
    EXPECT_EQ(parse_deezer_track(with(hit, "duration", -5), 0)->length_ms, -5000);
    EXPECT_FALSE(parse_deezer_track(without(hit, "title"), 0));
    EXPECT_EQ(parse_deezer_artist(without(parse(R"({"name":"A"})"), "x"))->fans, 0);
}
