// The cover fetch, the artist photo and the cover stage against a real HTTP server on
// 127.0.0.1 serving recorded service answers (their image hosts pointed at the server) and
// pictures drawn in the test.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/net/testing/servers.hpp"
#include "meta/art/fetch.hpp"
#include "meta/art/tests/pictures.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/sources.hpp"
#include "meta/sources/tests/fixture.hpp"

namespace quorvel::meta {
namespace {

using quorvel::testing::Rgb;

// Answers by request path (query left out); 404 for anything else.
struct FakeWeb {
    std::mutex mu;
    std::map<std::string, std::pair<int, std::string>> answers;
    net::testing::LoopServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        auto it = answers.find(req.path);
        if (it == answers.end()) {
            res.status = 404;
            return;
        }
        res.status = it->second.first;
        res.set_content(it->second.second, "application/octet-stream");
    }};
    quorvel::testing::TempDir cache;

    void set(const std::string& path, std::string body, int status = 200) {
        std::lock_guard lk(mu);
        answers[path] = {status, std::move(body)};
    }
    std::string url(const std::string& path) { return server.url(path); }
    // A recorded answer with its service's image host replaced by this server (as written and
    // in its JSON-escaped form), so that nothing is fetched from outside.
    std::string recorded(const std::string& name, const std::string& host) {
        std::string text = meta::testing::answer_text_at(name, host, url(""));
        std::string escaped;
        for (char c : host) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
        EXPECT_EQ(text.find(host), std::string::npos);
        EXPECT_EQ(text.find(escaped), std::string::npos);
        return text;
    }
    // The Cover Art Archive reader makes its image addresses https, which this server does not
    // speak: such a picture is put into the client's cache, where the download finds it.
    void cache_image(const std::string& path, const std::string& bytes) {
        std::string https = "https" + url(path).substr(4);
        ASSERT_TRUE(write_cache_entry(cache.path, https, kImageExt, bytes));
    }
    std::shared_ptr<Sources> sources() {
        HttpClientOptions o;
        o.cache_dir = cache.path;
        o.clock = std::make_shared<ManualHttpClock>();
        ServiceHosts h;
        h.musicbrainz = h.acoustid = h.coverartarchive = h.itunes = h.deezer = h.wikidata = h.commons = url("");
        return Sources::make(http_client_new(std::move(o)), std::nullopt, "US", h);
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& s : server.seen()) out.push_back(s.path);
        return out;
    }
};

std::string picture(uint32_t w, uint32_t h) { return *encode_jpeg(quorvel::testing::scene_image(w, h), 90); }
std::string flat_picture(uint32_t side) {
    return *encode_jpeg(quorvel::testing::draw(side, side, [](auto, auto) { return Rgb{90, 90, 90}; }), 90);
}

ArtCandidate remote(std::string source, std::string url, std::optional<uint32_t> w = std::nullopt,
                    std::optional<uint32_t> h = std::nullopt) {
    ArtCandidate c;
    c.source = std::move(source);
    c.title = "t";
    c.location = ArtUrl{std::move(url)};
    c.width = w;
    c.height = h;
    c.trust = 1.0f;
    return c;
}

TEST(CoverFetch, ReducedAddressFallbackAndMemo) {
    FakeWeb web;
    auto sources = web.sources();
    const std::string it = "/it/Music/ab/cd";
    web.set(it + "/600x600bb.jpg", picture(600, 600));  // the reduced 250x250bb answers 404
    web.set("/plain/cover.jpg", picture(250, 250));
    web.set("/plain/junk.jpg", "<html>not a picture</html>");

    // An embedded picture: no request, nothing memoised.
    ArtCandidate embedded;
    embedded.source = "embedded";
    embedded.location = ArtEmbedded{"/m/a.flac", 0};
    EXPECT_FALSE(fetch_cover_image(*sources, embedded));
    EXPECT_EQ(web.server.count(), 0u);
    EXPECT_EQ(sources->cover_memo.size(), 0u);

    // iTunes: the reduced address fails, the candidate's own is fetched.
    auto info = fetch_cover_image(*sources, remote("itunes", web.url(it + "/600x600bb.jpg")));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 600u);
    EXPECT_EQ(web.paths(), (std::vector<std::string>{it + "/250x250bb.jpg", it + "/600x600bb.jpg"}));

    // Declared 1000 x 1000: reported instead of the analysed 250 x 250; one side only: analysed.
    auto declared = fetch_cover_image(*sources, remote("lastfm", web.url("/plain/cover.jpg"), 1000, 1000));
    ASSERT_TRUE(declared);
    EXPECT_EQ(std::pair(declared->width, declared->height), std::pair(1000u, 1000u));
    auto one_side = fetch_cover_image(*sources, remote("lastfm", web.url("/plain/cover.jpg?x"), 1000));
    ASSERT_TRUE(one_side);
    EXPECT_EQ(std::pair(one_side->width, one_side->height), std::pair(250u, 250u));

    // A service without sizes in its addresses: one download; a failure and undecodable bytes are
    // absences, memoised: the second call sends nothing.
    const size_t before = web.server.count();
    EXPECT_FALSE(fetch_cover_image(*sources, remote("lastfm", web.url("/plain/missing.jpg"))));
    EXPECT_FALSE(fetch_cover_image(*sources, remote("lastfm", web.url("/plain/junk.jpg"))));
    EXPECT_EQ(web.server.count(), before + 2);
    EXPECT_FALSE(fetch_cover_image(*sources, remote("lastfm", web.url("/plain/missing.jpg"))));
    EXPECT_FALSE(fetch_cover_image(*sources, remote("lastfm", web.url("/plain/junk.jpg"))));
    EXPECT_TRUE(fetch_cover_image(*sources, remote("itunes", web.url(it + "/600x600bb.jpg"))));
    EXPECT_EQ(web.server.count(), before + 2);
}

constexpr const char* kArtistId = "056e4f3e-d505-4dad-8ec1-d04f521cbb56";

// A MusicBrainz artist lookup with its URL relations, in the service's shape.
std::string mb_artist(const std::string& name, const std::string& type, bool wikidata = true) {
    std::string rels = R"([{"type":"official homepage","url":{"resource":"https://www.example.org/"}})";
    if (wikidata) rels += R"(,{"type":"wikidata","url":{"resource":"https://www.wikidata.org/wiki/Q185828"}})";
    rels += "]";
    return R"({"id":")" + std::string(kArtistId) + R"(","name":")" + name + R"(","type":")" + type +
           R"(","relations":)" + rels + "}";
}
// A Wikidata claims answer for the image property, in the service's shape.
std::string p18(const std::string& file) {
    return R"({"claims":{"P18":[{"mainsnak":{"snaktype":"value","property":"P18","datavalue":{"value":")" + file +
           R"(","type":"string"},"datatype":"commonsMedia"},"type":"statement","rank":"normal"}]}})";
}

struct PhotoCase {
    ReleaseCandidate release;
    std::vector<Hypothesis> hypotheses;
    ArtistPhotoQuery query() const { return {hypotheses, std::nullopt, false}; }
};

PhotoCase daft_punk() {
    PhotoCase c;
    c.release.source = "musicbrainz";
    c.release.id = "r";
    c.release.artist_credit = {{"Daft Punk", "", std::string(kArtistId)}};
    Hypothesis h;
    h.artist = "Daft Punk";
    h.title = "One More Time";
    h.trust = 0.9;
    c.hypotheses = {h};
    return c;
}

TEST(ArtistPhoto, CommonsThenDeezerForConfirmedArtists) {
    FakeWeb web;
    web.set(std::string("/ws/2/artist/") + kArtistId, mb_artist("Daft Punk", "Group"));
    web.set("/w/api.php", p18("Daft Punk in 2013.jpg"));
    web.set("/wiki/Special:FilePath/Daft_Punk_in_2013.jpg", picture(400, 300));
    web.set("/search/artist", web.recorded("deezer_artist_search_daft_punk.json", "https://e-cdns-images.dzcdn.net"));
    web.set("/images/artist/f2bc007e9133c946ac3c3907ddc5d2ea/250x250-000000-80-0-0.jpg", picture(250, 250));
    const PhotoCase c = daft_punk();
    const ReleaseScore ranked[] = {{&c.release, 90, 0.95f}};

    {
        auto sources = web.sources();
        std::vector<std::string> trace;
        auto photo = artist_photo(ranked, *sources, c.query(), trace);
        ASSERT_TRUE(photo);
        EXPECT_EQ(photo->first.source, "wikimedia");
        EXPECT_EQ(photo->first.title, "Daft Punk (Wikimedia Commons: Daft Punk in 2013.jpg)");
        EXPECT_EQ(photo->first.kind, ArtKind::ArtistPhoto);
        EXPECT_EQ(photo->first.trust, 0.9f);
        EXPECT_EQ(trace, (std::vector<std::string>{"fallback candidate: Daft Punk (Some(\"Group\")) accepted=true"}));
        const auto p = web.paths();
        ASSERT_EQ(p.size(), 3u);
        EXPECT_EQ(p[0], std::string("/ws/2/artist/") + kArtistId + "?inc=url-rels&fmt=json");
        EXPECT_EQ(p[1], "/w/api.php?action=wbgetclaims&entity=Q185828&property=P18&format=json");
        EXPECT_EQ(p[2], "/wiki/Special:FilePath/Daft_Punk_in_2013.jpg?width=250");
    }
    // The Commons photo is a placeholder: Deezer's artist with the confirmed key.
    web.set("/wiki/Special:FilePath/Daft_Punk_in_2013.jpg", flat_picture(300));
    {
        quorvel::testing::TempDir fresh;
        HttpClientOptions o;
        o.cache_dir = fresh.path;
        o.clock = std::make_shared<ManualHttpClock>();
        ServiceHosts h;
        h.musicbrainz = h.deezer = h.wikidata = h.commons = web.url("");
        auto sources = Sources::make(http_client_new(std::move(o)), std::nullopt, "US", h);
        std::vector<std::string> trace;
        auto photo = artist_photo(ranked, *sources, c.query(), trace);
        ASSERT_TRUE(photo);
        EXPECT_EQ(photo->first.source, "deezer");
        EXPECT_EQ(photo->first.title, "Daft Punk (Deezer)");
        EXPECT_EQ(photo->first.width, 1000u);
        EXPECT_EQ(photo->first.trust, 0.8f);
        EXPECT_EQ(web.paths().back(), "/images/artist/f2bc007e9133c946ac3c3907ddc5d2ea/250x250-000000-80-0-0.jpg");
    }
}

TEST(ArtistPhoto, WhoIsAskedAndWhoIsNot) {
    FakeWeb web;
    PhotoCase c = daft_punk();
    struct Case {
        const char* what;
        std::string type;
        std::optional<float> title;
        std::string release_source;
        double trust;
        std::vector<std::string> trace;
        size_t requests;
    } cases[] = {
        {"no well-titled candidate", "Group", 0.84f, "musicbrainz", 0.9, {}, 0},
        {"only Deezer candidates", "Group", 0.95f, "deezer", 0.9, {}, 0},
        {"hypothesis trusted 0.74", "Group", 0.95f, "musicbrainz", 0.74, {}, 0},
        {"an artist of another type",
         "Orchestra",
         0.95f,
         "musicbrainz",
         0.9,
         {"fallback candidate: Daft Punk (Some(\"Orchestra\")) accepted=false"},
         2},  // then Deezer
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        web.set(std::string("/ws/2/artist/") + kArtistId, mb_artist("Daft Punk", k.type));
        c.release.source = k.release_source;
        c.hypotheses[0].trust = k.trust;
        const ReleaseScore ranked[] = {{&c.release, 90, k.title}};
        auto sources = web.sources();
        const size_t before = web.server.count();
        std::vector<std::string> trace;
        EXPECT_FALSE(artist_photo(ranked, *sources, c.query(), trace));  // Deezer answers 404 here
        EXPECT_EQ(trace, k.trace);
        EXPECT_EQ(web.server.count() - before, k.requests);
    }
    // Credits A, A, B, A, C, D: the identifiers A, B, A are looked up (the second A answers
    // from the client's negative cache), C and D never; then Deezer.
    {
        const std::string ids[] = {"00000000-0000-4000-8000-00000000000a", "00000000-0000-4000-8000-00000000000b",
                                   "00000000-0000-4000-8000-00000000000c", "00000000-0000-4000-8000-00000000000d"};
        PhotoCase many = daft_punk();
        many.release.artist_credit.clear();
        for (int i : {0, 0, 1, 0, 2, 3}) many.release.artist_credit.push_back({"Daft Punk", " & ", ids[i]});
        const ReleaseScore ranked[] = {{&many.release, 90, 0.9f}};
        FakeWeb empty;
        auto sources = empty.sources();
        std::vector<std::string> trace;
        EXPECT_FALSE(artist_photo(ranked, *sources, many.query(), trace));
        EXPECT_EQ(empty.paths(), (std::vector<std::string>{"/ws/2/artist/" + ids[0] + "?inc=url-rels&fmt=json",
                                                           "/ws/2/artist/" + ids[1] + "?inc=url-rels&fmt=json",
                                                           "/search/artist?q=Daft%20Punk&limit=10"}));
    }
    // Names: trusted artists with titles, then the cleaned album artist; two at most.
    Hypothesis a, b, blank_title, d;
    a.artist = "A", a.title = "x", a.trust = 0.8;
    b.artist = "B", b.title = "y", b.trust = 0.75;
    blank_title.artist = "C", blank_title.title = "  ", blank_title.trust = 1;
    d.artist = "A", d.title = "z", d.trust = 1;
    const std::vector<Hypothesis> hs = {blank_title, a, d, b};
    EXPECT_EQ(artist_photo_names({hs, std::string("Album Artist"), false}), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(artist_photo_names({std::span<const Hypothesis>(hs).first(2), std::string("Album Artist"), false}),
              (std::vector<std::string>{"A", "Album Artist"}));
}

// The cover stage: what it asks the Cover Art Archive, what it downloads, what it decides.
struct Stage {
    FakeWeb web;
    std::shared_ptr<Sources> sources = web.sources();
    ReleaseCandidate mb, itunes;
    Stage() {
        mb.source = "musicbrainz";
        mb.id = "76df3287-6cda-33eb-8e9a-044b5e15ffdd";
        mb.title = "Album";
        mb.artist_credit = {{"Artist", "", std::nullopt}};
        mb.release_group_id = "c31a5e2b-0000-4000-8000-000000000001";
        itunes.source = "itunes";
        itunes.id = "collection:1";
        itunes.art = {remote("itunes", web.url("/it/a/100x100bb.jpg"), 1000, 1000)};
        itunes.art[0].release_id = "collection:1";
        web.set("/release/76df3287-6cda-33eb-8e9a-044b5e15ffdd",
                web.recorded("caa_release_76df3287.json", "http://coverartarchive.org"));
        web.cache_image("/release/76df3287-6cda-33eb-8e9a-044b5e15ffdd/829521842-250.jpg", picture(250, 250));
        web.set("/it/a/250x250bb.jpg", picture(250, 250));
    }
    CoverDecision run(std::span<const ReleaseScore> ranked, CoverAnalyses& analyses, std::vector<std::string>& trace,
                      CoverStageOptions options = {}, bool single = false) {
        return choose_album_cover(*sources, options, {}, single, ranked, {}, analyses, trace);
    }
};

TEST(CoverStage, AgreeingPicturesOfTwoSourcesAreApplied) {
    Stage s;
    const ReleaseScore ranked[] = {{&s.mb, 90, 1.0f}, {&s.itunes, 80, 1.0f}};
    CoverAnalyses analyses;
    std::vector<std::string> trace;
    const CoverDecision d = s.run(ranked, analyses, trace);
    EXPECT_EQ(d.state, ArtDecision::AutoApplied);
    ASSERT_TRUE(d.chosen);
    EXPECT_EQ(d.chosen->candidate.source, "coverartarchive");
    EXPECT_EQ(art_factor(*d.chosen, "imageAgreement"), 1.0f);
    EXPECT_EQ(d.ranked.size(), 2u);
    EXPECT_EQ(analyses.size(), 2u);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0], "artwork: AutoApplied " + std::to_string(d.chosen->score) + " coverartarchive " +
                            d.chosen->candidate.title);
    // The release had a front picture: no release-group request.
    for (const auto& p : s.web.paths()) EXPECT_EQ(p.find("/release-group/"), std::string::npos) << p;
}

TEST(CoverStage, ReleaseGroupsAskedOnlyWhenNeededAndFailuresTraced) {
    Stage s;
    s.web.set("/release/76df3287-6cda-33eb-8e9a-044b5e15ffdd", "", 401);
    s.web.set("/release-group/c31a5e2b-0000-4000-8000-000000000001",
              s.web.recorded("caa_release_group_c31a5e2b.json", "http://coverartarchive.org"));
    const ReleaseScore ranked[] = {{&s.mb, 70, 1.0f}};
    CoverAnalyses analyses;
    std::vector<std::string> trace;
    const CoverDecision d = s.run(ranked, analyses, trace);
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[0], "fail caa: unavailable: coverartarchive: HTTP 401");
    EXPECT_EQ(trace.back(), "artwork: NotFound ");  // a back cover only: never downloaded
    EXPECT_EQ(d.ranked.size(), 1u);
    EXPECT_TRUE(art_factor(d.ranked[0], "unverified"));

    // A single: the first 3 distinct release groups of the near-best releases, nothing else.
    std::vector<ReleaseCandidate> singles(5, s.mb);
    const char* groups[] = {"c31a5e2b-0000-4000-8000-000000000001", "c31a5e2b-0000-4000-8000-000000000001",
                            "c31a5e2b-0000-4000-8000-000000000002", "c31a5e2b-0000-4000-8000-000000000003",
                            "c31a5e2b-0000-4000-8000-000000000004"};
    std::vector<ReleaseScore> ranked5;
    for (size_t i = 0; i < 5; ++i) {
        singles[i].release_group_id = groups[i];
        ranked5.push_back({&singles[i], 80, 1.0f});
    }
    Stage fresh;
    trace.clear();
    fresh.run(ranked5, analyses, trace, {}, true);
    std::vector<std::string> asked;
    for (const std::string& p : fresh.web.paths())
        if (p.find("/release") == 0) asked.push_back(p);
    EXPECT_EQ(asked, (std::vector<std::string>{"/release-group/c31a5e2b-0000-4000-8000-000000000001",
                                               "/release-group/c31a5e2b-0000-4000-8000-000000000002",
                                               "/release-group/c31a5e2b-0000-4000-8000-000000000003"}));
}

TEST(CoverStage, DownloadLimitAndConfirmedProposal) {
    Stage s;
    // iTunes at 76 and the Cover Art Archive at 74, agreeing: 82 and 80, the preferred source
    // within 3 points is proposed. The fallback finds no artist (no names), so the proposal with
    // one agreeing source and a score of 80 is confirmed for display.
    const ReleaseScore ranked[] = {{&s.itunes, 76, 1.0f}, {&s.mb, 74, 1.0f}};
    CoverAnalyses analyses;
    std::vector<std::string> trace;
    CoverStageOptions options;
    options.artist_fallback = true;
    const CoverDecision d = s.run(ranked, analyses, trace, options);
    ASSERT_TRUE(d.chosen);
    EXPECT_EQ(d.state, ArtDecision::Proposed);
    EXPECT_EQ(d.chosen->candidate.source, "coverartarchive");
    EXPECT_EQ(d.chosen->score, 80);
    EXPECT_EQ(art_factor(*d.chosen, "displayable"), 1.0f);
    EXPECT_EQ(trace.back(), "confirmed proposal displayed while proposed");
    EXPECT_FALSE(d.fallback);

    // One download allowed: the other picture is ranked without analysis.
    Stage t;
    options.max_covers = 1;
    options.artist_fallback = false;
    analyses.clear();
    trace.clear();
    const CoverDecision e = t.run(ranked, analyses, trace, options);
    EXPECT_EQ(analyses.size(), 1u);
    ASSERT_EQ(e.ranked.size(), 2u);
    EXPECT_EQ(art_factor(e.ranked[0], "unverified").has_value() + art_factor(e.ranked[1], "unverified").has_value(), 1);
}

}  // namespace
}  // namespace quorvel::meta
