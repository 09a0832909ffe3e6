// The online half of the context data against a real HTTP server on 127.0.0.1 serving recorded
// answers (data/README.md says where each comes from): the LRCLIB order and threshold, the
// artist pick, the Wikipedia language fallback, the Commons photo and the release groups.
#include <gtest/gtest.h>

#include <map>

#include "base/net/testing/servers.hpp"
#include "meta/sources/context.hpp"
#include "meta/sources/sources.hpp"
#include "meta/sources/tests/fixture.hpp"

using namespace quorvel;
using namespace quorvel::meta;
using quorvel::meta::testing::answer;
using quorvel::meta::testing::answer_text;
using quorvel::meta::testing::parse;
using quorvel::net::testing::LoopServer;

namespace {

constexpr const char* kFredMbid = "4a024fd4-305e-4fea-9d3f-4ec858766e6e";

// Every service on one server: answers by decoded request path (no query), 404 otherwise. The
// Wikipedia editions are told apart by a leading path piece ("/en/api/..."), the two Wikidata
// actions by their "action" ("/w/api.php#wbgetclaims").
struct Services {
    std::map<std::string, std::pair<int, std::string>> answers;
    LoopServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path;
        if (path == "/w/api.php") path += "#" + req.get_param_value("action");
        auto it = answers.find(path);
        if (it == answers.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
    }};
    std::shared_ptr<Sources> sources;

    Services() {
        HttpClientOptions o;
        o.clock = std::make_shared<ManualHttpClock>();  // request windows pass on virtual time
        std::string host = server.url("");
        ServiceHosts hosts;
        hosts.musicbrainz = hosts.lrclib = hosts.wikidata = host;
        hosts.wikipedia = host + "/{lang}";
        sources = Sources::make(http_client_new(std::move(o)), std::nullopt, "US", hosts);
    }
    void serve(const std::string& path, const std::string& file) { answers[path] = {200, answer_text(file)}; }
    std::vector<std::string> targets() {
        std::vector<std::string> t;
        for (const auto& s : server.seen()) t.push_back(s.path);
        return t;
    }
};

// The artist chain for "Fred": the search, the artist's links, the item's sitelinks, the English
// summary, the item's image and the release groups.
struct ChainServices : Services {
    ChainServices() {
        serve("/ws/2/artist", "mb_artist_search_fred.json");
        serve(std::string("/ws/2/artist/") + kFredMbid, "mb_artist_5b11f4ce_url_rels.json");
        serve("/ws/2/release-group", "mb_release_groups_5b11f4ce.json");
        serve("/w/api.php#wbgetentities", "wikidata_sitelinks_Q11649.json");
        serve("/w/api.php#wbgetclaims", "wikidata_claims_p18_Q20189849.json");
        serve("/en/api/rest_v1/page/summary/Nirvana_(band)", "wikipedia_summary_douglas_adams.json");
    }
};

std::string lrc_of(const json::Value& v) { return v.find("syncedLyrics")->as_string(); }

}  // namespace

TEST(ContextLyrics, ExactLookupThenSearchWithTheThreshold) {
    const json::Value exact = answer("lrclib_get_i_want_to_live.json");
    const json::Value found = answer("lrclib_search_i_want_to_live.json");
    const std::string get =
        "/api/get?artist_name=Borislav%20Slavov&track_name=I%20Want%20to%20Live&album_name=Baldur%27s%20"
        "Gate%203&duration=233";
    const std::string search = "/api/search?track_name=I%20Want%20to%20Live&artist_name=Borislav%20Slavov";
    struct Case {
        const char* name;
        std::optional<int> get_status;  // nullopt: not served (404)
        bool search_served;
        std::string artist;
        std::optional<std::string> synced;  // the winner's synced text; nullopt: no lyrics
        std::vector<std::string> requests;
    } cases[] = {
        // The recorded lookup scores 1.0 for the same track: taken, no search.
        {"exact match", 200, true, "Borislav Slavov", lrc_of(exact), {get}},
        // No lookup answer: the search decides; its synced candidates tie at 1.0 and the later
        // one in the answer wins.
        {"search after not found",
         std::nullopt,
         true,
         "Borislav Slavov",
         lrc_of(found.as_array().back()),
         {get, search}},
        // Another artist: the lookup scores 0.45 + 0.2 (under 0.75), and so does every search hit.
        {"under the threshold",
         200,
         true,
         "Someone Else",
         std::nullopt,
         {get, "/api/search?track_name=I%20Want%20to%20Live&artist_name=Someone%20Else"}},
        // A refused lookup ends the online lyrics: the search is not tried.
        {"refused lookup", 403, true, "Borislav Slavov", std::nullopt, {get}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Services s;
        if (c.get_status) s.answers["/api/get"] = {*c.get_status, answer_text("lrclib_get_i_want_to_live.json")};
        if (c.search_served) s.serve("/api/search", "lrclib_search_i_want_to_live.json");
        LyricsQuery q{c.artist, "I Want to Live", "Baldur's Gate 3", 233'900};
        std::optional<LyricsResult> got = lrclib_lyrics(*s.sources, q);
        std::vector<std::string> want = c.requests;
        if (c.artist != "Borislav Slavov")
            want[0] =
                "/api/get?artist_name=Someone%20Else&track_name=I%20Want%20to%20Live&album_name=Baldur%27s%20Gate%203"
                "&duration=233";
        EXPECT_EQ(s.targets(), want);
        ASSERT_EQ(got.has_value(), c.synced.has_value());
        if (!got) continue;
        EXPECT_EQ(got->synced, c.synced);
        EXPECT_GE(got->score, kLyricsMinScore);
        EXPECT_EQ(got->source, "LRCLIB (127.0.0.1:" + std::to_string(s.server.port()) + ")");
    }
}

TEST(ContextLyrics, TheLookupSendsTheDurationInWholeSecondsAndLeavesAnEmptyAlbumOut) {
    Services s;
    lrclib_lyrics(*s.sources, {"Borislav Slavov", "I Want to Live", "", 215'900});
    ASSERT_FALSE(s.targets().empty());
    EXPECT_EQ(s.targets()[0], "/api/get?artist_name=Borislav%20Slavov&track_name=I%20Want%20to%20Live&duration=215");
}

TEST(ContextArtist, PickNeedsScoreAndNameAndARealId) {
    // The recorded search for "Fred": the first two score 100 and 99 but are other names; the
    // third, "Fred" at 98, is taken.
    EXPECT_EQ(pick_artist(answer("mb_artist_search_fred.json"), "Fred"), std::optional<std::string>(kFredMbid));
    const std::string id = std::string(R"("id":")") + kFredMbid + R"(")";
    struct Case {
        std::string answer;
        std::optional<std::string> picked;
    } cases[] = {
        {R"({"artists":[{"name":"Fred","score":"95",)" + id + "}]}", kFredMbid},  // a score sent as text
        {R"({"artists":[{"name":"Fred","score":89,)" + id + "}]}", std::nullopt},
        // The first passing artist decides, even without an id.
        {R"({"artists":[{"name":"Fred","score":100},{"name":"Fred","score":100,)" + id + "}]}", std::nullopt},
        // An id that is no MusicBrainz id never reaches a request path.
        {R"({"artists":[{"name":"Fred","score":100,"id":"../release/x"}]})", std::nullopt},
        {R"({"artists":{}})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_artist(parse(c.answer), "Fred"), c.picked) << c.answer;
}

TEST(ContextArtist, BiographyPhotoAndDiscographyFromTheChain) {
    ChainServices s;
    ArtistContext a = artist_context(*s.sources, "Fred", "en");
    EXPECT_EQ(a.artist_mbid, std::optional<std::string>(kFredMbid));
    ASSERT_TRUE(a.bio);
    EXPECT_EQ(a.bio->text, answer("wikipedia_summary_douglas_adams.json").find("extract")->as_string());
    // The recorded summary has no desktop page address: the article address stands in, unencoded.
    EXPECT_EQ(a.bio->url, s.server.url("/en/wiki/Nirvana_(band)"));
    EXPECT_EQ(a.bio->source, "Wikipedia (en), CC BY-SA 4.0");
    EXPECT_EQ(a.bio->lang, "en");
    EXPECT_EQ(a.photo,
              std::optional<std::string>("https://commons.wikimedia.org/wiki/Special:FilePath/"
                                         "Juan_Gris_-_Nature_morte_%C3%A0_la_nappe_%C3%A0_carreaux.jpg?width=600"));
    // Compilations and live albums are left out; the rest by year.
    ASSERT_TRUE(a.release_groups);
    std::vector<std::string> titles;
    for (const auto& g : *a.release_groups) titles.push_back(g.title + " " + std::to_string(g.year.value_or(0)));
    EXPECT_EQ(titles, (std::vector<std::string>{"Bleach 1989", "Nevermind 1991", "In Utero 1993"}));
    EXPECT_EQ(s.targets(),
              (std::vector<std::string>{
                  "/ws/2/artist?query=Fred&limit=3&fmt=json",
                  std::string("/ws/2/artist/") + kFredMbid + "?inc=url-rels&fmt=json",
                  "/w/api.php?action=wbgetentities&ids=Q11649&props=sitelinks&format=json",
                  "/en/api/rest_v1/page/summary/Nirvana_%28band%29",
                  "/w/api.php?action=wbgetclaims&entity=Q11649&property=P18&format=json",
                  std::string("/ws/2/release-group?artist=") + kFredMbid + "&type=album%7Cep&limit=100&fmt=json",
              }));
}

TEST(ContextArtist, TheBiographyFallsBackToEnglish) {
    struct Case {
        const char* ui;
        int base_status;  // of the base language's summary; 0: that edition has no sitelink
        bool bio;
        std::vector<std::string> summaries;
    } cases[] = {
        {"pt-BR", 0, true, {"/en/api/rest_v1/page/summary/Nirvana_%28band%29"}},
        // The Chinese article answers nothing: English is tried next.
        {"zh-TW",
         404,
         true,
         {"/zh/api/rest_v1/page/summary/%E6%B6%85%E6%A7%83%E4%B9%90%E9%98%9F",
          "/en/api/rest_v1/page/summary/Nirvana_%28band%29"}},
        // A refused request stops the biography: no English, but the photo still comes.
        {"zh-TW", 403, false, {"/zh/api/rest_v1/page/summary/%E6%B6%85%E6%A7%83%E4%B9%90%E9%98%9F"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ui) + " " + std::to_string(c.base_status));
        ChainServices s;
        if (c.base_status) s.answers["/zh/api/rest_v1/page/summary/涅槃乐队"] = {c.base_status, "{}"};
        ArtistContext a = artist_context(*s.sources, "Fred", c.ui);
        ASSERT_EQ(a.bio.has_value(), c.bio);
        if (a.bio) {
            EXPECT_EQ(a.bio->lang, "en");
        }
        EXPECT_TRUE(a.photo);
        std::vector<std::string> summaries;
        for (const auto& t : s.targets())
            if (t.find("/page/summary/") != std::string::npos) summaries.push_back(t);
        EXPECT_EQ(summaries, c.summaries);
    }
}

TEST(ContextArtist, AnExtractOfFortyBytesOrFewerIsNoBiography) {
    const std::string zh = "/zh/api/rest_v1/page/summary/涅槃乐队";
    for (size_t n : {40u, 41u}) {
        SCOPED_TRACE(n);
        ChainServices s;
        json::Value summary = json::Value::object();
        summary["extract"] = json::Value(std::string(n, 'x'));
        s.answers[zh] = {200, json::print(summary)};
        ArtistContext a = artist_context(*s.sources, "Fred", "zh-CN");
        ASSERT_TRUE(a.bio);
        EXPECT_EQ(a.bio->lang, n == 40 ? "en" : "zh");
    }
}

TEST(ContextArtist, WhatAFailedStepLeavesEmpty) {
    {
        // No Wikidata link: no biography and no photo, yet the artist and its albums.
        ChainServices s;
        s.answers.erase(std::string("/ws/2/artist/") + kFredMbid);
        ArtistContext a = artist_context(*s.sources, "Fred", "en");
        EXPECT_EQ(a.artist_mbid, std::optional<std::string>(kFredMbid));
        EXPECT_FALSE(a.bio);
        EXPECT_FALSE(a.photo);
        ASSERT_TRUE(a.release_groups);
        EXPECT_EQ(a.release_groups->size(), 3u);
    }
    {
        // The artist search refused: nothing at all, and nothing more asked.
        ChainServices s;
        s.answers["/ws/2/artist"] = {403, ""};
        ArtistContext a = artist_context(*s.sources, "Fred", "en");
        EXPECT_FALSE(a.artist_mbid || a.bio || a.photo || a.release_groups);
        EXPECT_EQ(s.targets().size(), 1u);
    }
    {
        // The release groups fail: the rest stands.
        ChainServices s;
        s.answers["/ws/2/release-group"] = {403, ""};
        ArtistContext a = artist_context(*s.sources, "Fred", "en");
        EXPECT_TRUE(a.artist_mbid && a.bio && a.photo);
        EXPECT_FALSE(a.release_groups);
    }
}

TEST(ContextArtist, EditionsPageNamesAndYearOrder) {
    struct Edition {
        const char* ui;
        std::vector<std::string> editions;
    } editions[] = {
        {"pt-BR", {"pt", "en"}},
        {"zh_TW", {"zh", "en"}},
        {"EN", {"en", "en"}},
        // Norwegian Bokmål's Wikipedia is the "no" edition ("nowiki"): "nbwiki" does not exist.
        {"nb", {"no", "en"}},
    };
    for (const auto& e : editions) EXPECT_EQ(wiki_editions(e.ui), e.editions) << e.ui;
    EXPECT_EQ(wiki_page_name("Night Owls"), "Night_Owls");
    EXPECT_EQ(wiki_page_name("Rise/Fall"), "Rise%2FFall");

    std::vector<ReleaseGroupEntry> groups = {{"a", "A", "Album", 1997},
                                             {"b", "B", "Album", std::nullopt},
                                             {"c", "C", "EP", 1995},
                                             {"d", "D", "Album", 1997}};
    sort_release_groups_by_year(groups);
    std::string order;
    for (const auto& g : groups) order += g.id;
    EXPECT_EQ(order, "cadb");
}
