// The service requests against a real HTTP server on 127.0.0.1 that serves the recorded answers:
// the exact request each operation sends, and what it makes of the answer.
#include <gtest/gtest.h>

#include <map>

#include "base/testing/temp_dir.hpp"

#include "base/net/testing/servers.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/sources/query_text.hpp"
#include "meta/sources/requests.hpp"
#include "meta/sources/tests/fixture.hpp"

using namespace quorvel;
using namespace quorvel::meta;
using quorvel::meta::testing::answer_text;
using quorvel::net::testing::LoopServer;

namespace {

// One fake service host: answers by request path (without the query), 404 otherwise.
struct FakeServices {
    // Declared before the server, whose handler reads it, so that it is built first and destroyed
    // last. The tests fill it before they send requests.
    std::map<std::string, std::pair<int, std::string>> answers;  // path → status, body
    // The handler keeps the address of this object, so a FakeServices must stay where it was built
    // and must not be copied or moved.
    LoopServer server{[this](const httplib::Request& req, httplib::Response& res) {
        auto it = answers.find(req.path);
        if (it == answers.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
    }};

    // Builds a source set whose requests go to this server. Without a cache folder nothing is
    // given to the client to store answers in, and a later call can pass the same folder to read
    // what an earlier one stored.
    std::shared_ptr<Sources> sources(std::string country = "US", std::optional<std::filesystem::path> cache = {},
                                     bool offline = false) {
        HttpClientOptions o;
        o.clock = std::make_shared<ManualHttpClock>();  // request windows pass on virtual time
        o.cache_dir = std::move(cache);
        o.offline = offline;
        std::string host = server.url("");
        ServiceHosts hosts;
        // Five services share one address and are told apart by path alone. iTunes and Deezer both
        // use "/search", so one FakeServices can hold an answer for just one of them at a time.
        hosts.musicbrainz = hosts.acoustid = hosts.coverartarchive = hosts.itunes = hosts.deezer = host;
        return Sources::make(http_client_new(std::move(o)), std::nullopt, std::move(country), hosts);
    }
    // The requests in the order they arrived, each with its query. A comparison with the full list
    // thus also proves that no other request was sent.
    std::vector<std::string> targets() {
        std::vector<std::string> t;
        for (const auto& s : server.seen()) t.push_back(s.path);
        return t;
    }
};

}  // namespace

TEST(ServiceRequests, MusicBrainzSearchesAndLookup) {
    FakeServices fake;
    fake.answers["/ws/2/recording"] = {200, answer_text("mb_recording_search_isrc_GBAHT1600302.json")};
    fake.answers["/ws/2/release"] = {200, answer_text("mb_release_search_drivers_license.json")};
    fake.answers["/ws/2/release/59211ea4-ffd2-4ad9-9a4e-941d3148024a"] = {200, answer_text("mb_release_59211ea4.json")};
    auto sources = fake.sources();

    // The space and the "&" in the query test the encoding. An unencoded "&" would end the
    // parameter, so the server has to receive "a%20b%26c".
    ReleasesResult recordings = mb_search_recordings(*sources, "a b&c");
    ASSERT_TRUE(recordings);
    EXPECT_EQ(recordings->size(), 3u);
    EXPECT_EQ(recordings->front().tracks.front().isrc, "GBAHT1600302");

    // The pipeline's query text: escaped terms ("&&" is an operator, so three "&" keep one
    // backslash before the first pair).
    EXPECT_EQ(lucene_escape("a&&&b"), "a\\&&&b");
    // Just the search term is escaped. The field name, colon and brackets around it are query
    // syntax and would lose their meaning if they were escaped too.
    ReleasesResult releases = mb_search_releases(*sources, "release:(" + lucene_escape("Drivers License") + ")", 10);
    ASSERT_TRUE(releases);
    EXPECT_EQ(releases->size(), 5u);
    EXPECT_TRUE(releases->front().tracks.empty());

    ReleaseResult release = mb_release(*sources, "59211ea4-ffd2-4ad9-9a4e-941d3148024a");
    // The result has two levels: the outer one tells whether the request worked, the inner one
    // whether there is a release. Both are checked before the release is read.
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->tracks.size(), 2u);

    // 404: no release and no error; an id that is no MusicBrainz id: no request at all.
    ReleaseResult missing = mb_release(*sources, "00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    ReleaseResult bad = mb_release(*sources, "../../admin?x=1");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(*bad);

    // Five calls leave four requests, since the malformed id is refused before anything is sent.
    // The recording search adds its own limit of 25, and the "+" between the inc values is sent as
    // "%2B".
    EXPECT_EQ(fake.targets(), (std::vector<std::string>{
                                  "/ws/2/recording?query=a%20b%26c&limit=25&fmt=json",
                                  "/ws/2/release?query=release%3A%28Drivers%20License%29&limit=10&fmt=json",
                                  "/ws/2/release/"
                                  "59211ea4-ffd2-4ad9-9a4e-941d3148024a?inc=recordings%2Bartist-credits%2Bmedia%"
                                  "2Brelease-groups%2Blabels%2Bisrcs&fmt=json",
                                  "/ws/2/release/"
                                  "00000000-0000-0000-0000-000000000000?inc=recordings%2Bartist-credits%2Bmedia%"
                                  "2Brelease-groups%2Blabels%2Bisrcs&fmt=json",
                              }));
    for (const auto& s : fake.server.seen()) EXPECT_EQ(s.accept, "application/json");
}

TEST(ServiceRequests, AnswersWithoutTheListAndServiceErrors) {
    FakeServices fake;
    fake.answers["/ws/2/release"] = {200, R"({"releases":5})"};
    fake.answers["/ws/2/recording"] = {200, "not json"};
    fake.answers["/search"] = {401, ""};
    auto sources = fake.sources();
    ReleasesResult five = mb_search_releases(*sources, "x", 10);
    // A list member of the wrong type and a body that is not JSON both count as an answer without
    // hits, not as an error.
    ASSERT_TRUE(five);
    EXPECT_TRUE(five->empty());
    ReleasesResult text = mb_search_recordings(*sources, "x");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->empty());
    ReleasesResult refused = deezer_search(*sources, "x", 10);
    // A refused request is an error, so a caller can tell it from a search that found nothing. The
    // text names the service and the status.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "unavailable: deezer: HTTP 401");
}

TEST(ServiceRequests, CoverArtArchiveReleaseGroup) {
    FakeServices fake;
    const std::string rg = "c31a5e2b-0bf8-32e0-8aeb-ef4ba9973932";
    fake.answers["/release-group/" + rg] = {200, answer_text("caa_release_group_c31a5e2b.json")};
    std::string no_link = answer_text("caa_release_group_c31a5e2b.json");
    // Renaming the first "release" member gives an answer with images but no link to a release. If
    // the recorded text lacked that member, replace would throw and the test would fail at once.
    no_link.replace(no_link.find("\"release\""), std::string("\"release\"").size(), "\"releases\"");
    fake.answers["/release-group/76df3287-6cda-33eb-8e9a-044b5e15ffdd"] = {200, no_link};
    auto sources = fake.sources();

    ArtResult art = caa_release_group(*sources, rg, "Autechre \u2014 Confield");
    ASSERT_TRUE(art);
    ASSERT_EQ(art->size(), 1u);
    EXPECT_EQ((*art)[0].release_id, "f268b8bc-2768-426b-901b-c7966e76de29");
    // The release group id is the one the caller passed in, while the release id comes from the
    // link in the answer.
    EXPECT_EQ((*art)[0].release_group_id, rg);
    EXPECT_EQ((*art)[0].title, "Autechre \u2014 Confield (Cover Art Archive)");
    EXPECT_FLOAT_EQ((*art)[0].trust, 0.9f);
    // std::get throws if the location holds something other than an address. The image itself is
    // not fetched, as the request list at the end shows.
    EXPECT_EQ(std::get<ArtUrl>((*art)[0].location).url,
              "https://coverartarchive.org/release/f268b8bc-2768-426b-901b-c7966e76de29/12750224075.png");

    ArtResult unlinked = caa_release_group(*sources, "76df3287-6cda-33eb-8e9a-044b5e15ffdd", "");
    ASSERT_TRUE(unlinked);
    ASSERT_EQ(unlinked->size(), 1u);
    // Without the link the image is still returned and just its release id is missing.
    EXPECT_EQ((*unlinked)[0].release_id, std::nullopt);

    ArtResult bad = caa_release_group(*sources, "c31a5e2b/../../x", "");
    ASSERT_TRUE(bad);
    // An id of the wrong form gives an empty list and no request, so its "../" never becomes part
    // of a path.
    EXPECT_TRUE(bad->empty());
    EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/release-group/" + rg,
                                                        "/release-group/76df3287-6cda-33eb-8e9a-044b5e15ffdd"}));
}

TEST(ServiceRequests, ItunesAndDeezerSearches) {
    FakeServices fake;
    fake.answers["/search"] = {200, answer_text("itunes_album_search_adele.json")};
    auto sources = fake.sources();
    ReleasesResult albums = itunes_search(*sources, "adele 21", "album", 8);
    ASSERT_TRUE(albums);
    ASSERT_EQ(albums->size(), 1u);
    // The id carries the kind of record as a prefix before the number.
    EXPECT_EQ(albums->front().id, "collection:420075073");
    // A blank term is answered with an empty list before a request is made, so the list below has
    // one entry.
    ReleasesResult blank = itunes_search(*sources, "   ", "album", 8);
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->empty());
    EXPECT_EQ(fake.targets(), (std::vector<std::string>{"/search?term=adele%2021&entity=album&limit=8&country=US"}));

    // A second server is needed because "/search" can hold one answer. The iTunes call below gets
    // Deezer's answer, so the test checks just that it succeeds and which address it used.
    FakeServices plain;
    plain.answers["/search"] = {200, answer_text("deezer_track_search_eminem.json")};
    // With an empty country the "country" parameter is left out instead of being sent empty.
    auto no_country = plain.sources("");
    ASSERT_TRUE(itunes_search(*no_country, " Buddy Holly", "song", 10));
    ReleasesResult songs = deezer_search(*no_country, "eminem", 10);
    ASSERT_TRUE(songs);
    ASSERT_EQ(songs->size(), 2u);
    EXPECT_EQ(songs->front().tracks.front().title, "Without Me");
    // A tab and a no-break space count as blank too, so Unicode white space is covered by this
    // check.
    ReleasesResult none = deezer_search(*no_country, "\t\u00a0", 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The space before "Buddy" is sent as it was given: a term is tested for being blank but not
    // trimmed.
    EXPECT_EQ(plain.targets(), (std::vector<std::string>{"/search?term=%20Buddy%20Holly&entity=song&limit=10",
                                                         "/search?q=eminem&limit=10"}));
}

TEST(ServiceRequests, AcoustidAddressAndKeyFreeCache) {
    // In a query "+" can be read as a space, so the "+", "/" and "=" of a fingerprint have to be
    // percent-encoded.
    EXPECT_EQ(acoustid_lookup_url("https://api.acoustid.org", "k3y", 213, "AQAD+/="),
              "https://api.acoustid.org/v2/lookup?client=k3y&meta=recordings&duration=213&fingerprint=AQAD%2B%2F%3D");
    // An empty key drops the "client" parameter altogether.
    EXPECT_EQ(acoustid_lookup_url("https://api.acoustid.org", "", 7, "F"),
              "https://api.acoustid.org/v2/lookup?meta=recordings&duration=7&fingerprint=F");

    // The lookup as the identification fetches it: the address with the key, cached under the
    // address with "KEY", so that a later run with another key (offline here) finds the answer.
    quorvel::testing::TempDir tmp;
    FakeServices fake;
    fake.answers["/v2/lookup"] = {200, answer_text("acoustid_lookup_adele_hello.json")};
    auto online = fake.sources("US", tmp.path);
    // The first address is the one requested and the second the one the answer is stored under.
    // They differ in the key alone, which keeps the real key out of the cache address.
    JsonResult first = get_json_keyed(online->http(), "acoustid", acoustid_lookup_url(*online, "s3cret", 295, "AQADtE"),
                                      acoustid_lookup_url(*online, "KEY", 295, "AQADtE"));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(json_text(**first, "status"), "ok");
    // This is a view into the answer, so "first" has to stay alive while the results are read.
    std::span<const json::Value> results = json_list(**first, "results");
    ASSERT_EQ(results.size(), 1u);
    const json::Value& best = results.front();
    EXPECT_DOUBLE_EQ(json_number(best, "score").value_or(0), 0.864649);
    EXPECT_EQ(json_list(best, "recordings").size(), 2u);
    // The server saw the real key and not the placeholder.
    EXPECT_EQ(fake.targets(),
              (std::vector<std::string>{"/v2/lookup?client=s3cret&meta=recordings&duration=295&fingerprint=AQADtE"}));

    // The same server object is used again because the cache address begins with its host. Another
    // host would make another address, and the stored answer would not be found.
    auto offline = fake.sources("US", tmp.path, true);
    JsonResult again =
        get_json_keyed(offline->http(), "acoustid", acoustid_lookup_url(*offline, "other", 295, "AQADtE"),
                       acoustid_lookup_url(*offline, "KEY", 295, "AQADtE"));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, **first);
    // The count is still 1, so the second answer came from the cache folder.
    EXPECT_EQ(fake.server.count(), 1u);
}
