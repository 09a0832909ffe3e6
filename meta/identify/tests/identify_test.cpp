// Identification against a real HTTP server on 127.0.0.1 serving recorded service answers
// (their image hosts pointed at the server, pictures drawn in the test).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/net/testing/servers.hpp"
#include "meta/art/image.hpp"
#include "meta/art/tests/pictures.hpp"
#include "meta/http/client.hpp"
#include "meta/identify/identify.hpp"
#include "meta/match/explain.hpp"
#include "meta/sources/tests/fixture.hpp"

namespace quorvel::meta {
namespace {

struct FakeServices {
    std::mutex mu;
    std::map<std::string, std::string> answers;  // by path, query left out
    net::testing::LoopServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        auto it = answers.find(req.path);
        if (it == answers.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "application/json");
    }};
    quorvel::testing::TempDir cache;

    std::string url(const std::string& path) { return server.url(path); }
    void set(const std::string& path, std::string body) {
        std::lock_guard lk(mu);
        answers[path] = std::move(body);
    }
    // A recorded answer with an image host replaced by this server.
    std::string recorded(const std::string& name, const std::string& host) {
        return meta::testing::answer_text_at(name, host, url(""));
    }
    std::shared_ptr<Sources> sources(std::optional<std::string> key = std::nullopt) {
        HttpClientOptions o;
        o.cache_dir = cache.path;
        o.clock = std::make_shared<ManualHttpClock>();
        ServiceHosts h;
        h.musicbrainz = h.acoustid = h.coverartarchive = h.itunes = h.deezer = h.wikidata = h.commons = url("");
        return Sources::make(http_client_new(std::move(o)), std::move(key), "US", h);
    }
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        for (const auto& s : server.seen()) out.push_back(s.path);
        return out;
    }
};

std::string picture(uint32_t w, uint32_t h) { return *encode_jpeg(quorvel::testing::scene_image(w, h), 90); }

// "Discovery" by Daft Punk as the library knows it: tags, file names and durations.
AlbumInput discovery() {
    const std::vector<std::pair<std::string, int>> titles = {
        {"One More Time", 320},      {"Aerodynamic", 212},
        {"Digital Love", 301},       {"Harder Better Faster Stronger", 224},
        {"Crescendolls", 211},       {"Nightvision", 104},
        {"Superheroes", 237},        {"High Life", 201},
        {"Something About Us", 232}, {"Voyager", 227},
        {"Veridis Quo", 345},        {"Short Circuit", 206},
        {"Face To Face", 240},       {"Too Long", 600}};
    AlbumInput in;
    in.album = "Discovery";
    in.artists = {"Daft Punk"};
    in.folder = "/music/Daft Punk/Discovery";
    in.track_count = uint32_t(titles.size());
    int n = 0;
    for (const auto& [t, secs] : titles) {
        TrackInput ti;
        ti.title = t;
        ti.artist = "Daft Punk";
        ti.duration_ms = int64_t(secs) * 1000;
        ti.path = in.folder + "/" + std::to_string(++n) + " " + t + ".flac";
        ti.file_name = std::to_string(n) + " " + t + ".flac";
        ti.track_no = n;
        in.tracks.push_back(std::move(ti));
    }
    return in;
}

void serve_discovery(FakeServices& f) {
    const std::string host = "https://cdns-images.dzcdn.net";
    f.set("/search/album", f.recorded("deezer_album_search_daft_punk.json", host));
    f.set("/album/302127", f.recorded("deezer_album_302127.json", host));
    f.set("/images/cover/2e018122cb56986277102d2041a592c8/1000x1000-000000-80-0-0.jpg", picture(1000, 1000));
}

TEST(Identify, TheTraceOfOneAlbum) {
    FakeServices f;
    serve_discovery(f);
    auto sources = f.sources();
    Identification id = identify_album(*sources, discovery(), IdentifyOptions{});

    ASSERT_FALSE(id.releases.empty());
    EXPECT_EQ(id.releases.front().candidate.id, "album:302127");
    EXPECT_EQ(id.release_state, ArtDecision::Proposed);  // 84: one below the accept threshold
    EXPECT_EQ(id.cover.state, ArtDecision::Proposed);
    ASSERT_TRUE(id.cover.chosen);
    EXPECT_EQ(id.cover.chosen->candidate.source, "deezer");
    EXPECT_FALSE(id.track_fix);  // corrections are for singles only

    // No MusicBrainz or iTunes answer (404: nothing, and no line), the Deezer album looked up.
    EXPECT_EQ(
        id.trace,
        (std::vector<std::string>{
            "mode=album hypotheses=tags:Daft Punk/One More Time@1.00 | filename-free:/\u00ab1 One More Time\u00bb@0.60",
            "releases: 8, best: 84: Discovery \u2014 Daft Punk (deezer): album 100 %, artist 100 %, durations 100 %, "
            "edition Album 100 %",
            "artwork: Proposed 84 deezer Discovery \u2014 Daft Punk (Deezer 2001)",
        }));

    // The three searches went out together, then the Deezer lookup of the best Deezer album; no
    // iTunes lookup without an iTunes album, no release lookup without MusicBrainz releases.
    std::vector<std::string> seen = f.seen();
    auto has = [&](std::string_view prefix) {
        return std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return s.starts_with(prefix); });
    };
    EXPECT_TRUE(has(
        "/ws/2/release?query=%2Brelease%3A%28%22Discovery%22%29%20%2Bartist%3A%28%22Daft%20Punk%22%29%20tracks%3A14"));
    EXPECT_TRUE(has("/search?term=Daft%20Punk%20Discovery&entity=album&limit=8&country=US"));
    EXPECT_TRUE(has("/search/album?q=Daft%20Punk%20Discovery&limit=8"));
    EXPECT_TRUE(has("/album/302127"));
    EXPECT_FALSE(has("/lookup"));
}

TEST(Identify, OfflineAsksNothingAndKeepsTheOwnPicture) {
    FakeServices f;
    auto sources = f.sources("a-key");
    AlbumInput in = discovery();
    LocalArt own;
    own.candidate.source = "folder";
    own.candidate.title = "cover.jpg";
    own.candidate.location = ArtFile{"/music/Daft Punk/Discovery/cover.jpg"};
    own.candidate.trust = 1.0f;
    const std::string bytes = picture(600, 600);
    own.bytes = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    in.local_art.push_back(own);

    Identification id = identify_album(*sources, in, IdentifyOptions{.online = false});
    ASSERT_EQ(id.trace.size(), 1u);
    EXPECT_TRUE(id.trace[0].starts_with("mode=album hypotheses="));
    EXPECT_TRUE(id.releases.empty());
    EXPECT_FALSE(id.track_fix);
    EXPECT_EQ(id.release_state, ArtDecision::None);
    EXPECT_EQ(id.cover.state, ArtDecision::Local);
    EXPECT_EQ(id.analyses.count("file:/music/Daft Punk/Discovery/cover.jpg"), 1u);
    EXPECT_TRUE(f.seen().empty());
}

// The fingerprint stage runs only while the best score stays below the accept threshold; the
// service key never reaches the trace, and an answer that is not "ok" is a failed request.
TEST(Identify, FingerprintStageBelowTheAcceptThresholdOnly) {
    FakeServices f;
    serve_discovery(f);
    const std::string key = "s3cret-Key-42";
    int best = 0;
    {
        auto sources = f.sources(key);
        best = identify_album(*sources, discovery(), IdentifyOptions{.fingerprint = false}).releases.front().score;
    }
    for (int threshold : {best, best + 1}) {
        SCOPED_TRACE(threshold);
        auto sources = f.sources(key);
        sources->weights.auto_threshold = threshold;
        std::atomic<int> calls{0};
        sources->set_fingerprint([&](const std::optional<std::string>& path) -> std::optional<Fingerprint> {
            ++calls;
            if (!path) return std::nullopt;
            return Fingerprint{"AQAAfake", 320.0};
        });
        f.set("/v2/lookup", R"({"status":"error","error":{"code":4,"message":"invalid API key"}})");
        Identification id = identify_album(*sources, discovery(), IdentifyOptions{});
        const bool ran = threshold > best;
        EXPECT_EQ(calls.load(), ran ? 3 : 0);  // three tracks of an album
        const auto acoustid_lines = std::count_if(id.trace.begin(), id.trace.end(), [](const std::string& l) {
            return l == "fail acoustid: unavailable: acoustid: invalid API key";
        });
        EXPECT_EQ(acoustid_lines, ran ? 3 : 0);
        EXPECT_EQ(std::count(id.trace.begin(), id.trace.end(), "acoustid: 0 matches"), ran ? 1 : 0);
        for (const std::string& line : id.trace) EXPECT_EQ(line.find(key), std::string::npos) << line;
    }

    // An "ok" answer: its recordings of score 0.8 and more are looked up once each, three at most.
    auto sources = f.sources(key);
    sources->weights.auto_threshold = 101;
    sources->set_fingerprint([](const std::optional<std::string>&) {
        return std::optional<Fingerprint>({"AQAAfake", 1.0});
    });
    f.set("/v2/lookup", R"({"status":"ok","results":[
        {"score":0.95,"recordings":[{"id":"11111111-1111-1111-1111-111111111111","title":"A"},
                                    {"id":"11111111-1111-1111-1111-111111111111"}]},
        {"score":0.79,"recordings":[{"id":"22222222-2222-2222-2222-222222222222"}]},
        {"score":0.8,"recordings":[{"id":"33333333-3333-3333-3333-333333333333"},{"id":"../../etc"},
                                   {"id":"44444444-4444-4444-4444-444444444444"},{"id":5}]},
        {"recordings":[{"id":"66666666-6666-6666-6666-666666666666"}]}]})");
    Identification id = identify_album(*sources, discovery(), IdentifyOptions{});
    EXPECT_EQ(std::count(id.trace.begin(), id.trace.end(), "acoustid: 18 matches"), 1);  // 6 per track
    std::vector<std::string> looked;
    for (const std::string& s : f.seen())
        if (s.starts_with("/ws/2/recording/")) looked.push_back(s.substr(16, s.find('?') - 16));
    // 1111 and 3333 taken; "../../etc" taken third but never sent; 2222 too low, 4444 a fourth.
    EXPECT_EQ(looked, (std::vector<std::string>{"11111111-1111-1111-1111-111111111111",
                                                "33333333-3333-3333-3333-333333333333"}));
    for (const std::string& s : f.seen())
        if (s.starts_with("/v2/lookup")) {
            EXPECT_NE(s.find("client=" + key), std::string::npos);
        }  // sent, not traced
}

// The MusicBrainz album search: a compilation's strict query names no artist, and fewer than
// three releases bring the loose query, whose new releases follow the strict ones.
TEST(Identify, MusicBrainzAlbumSearchStrictThenLoose) {
    FakeServices f;
    f.set("/ws/2/release", meta::testing::answer_text("mb_release_search_drivers_license.json"));
    auto sources = f.sources();
    AlbumInput in;
    in.album = "Sour \"Deluxe\" \\ (2021 Remaster)";
    in.album_artist = "Various Artists";
    in.various = true;
    in.track_count = 12;
    ReleasesResult r = mb_album_search(*sources, in, 10);
    ASSERT_TRUE(r);
    std::vector<std::string> seen = f.seen();
    ASSERT_EQ(seen.size(), 1u);  // the recorded answer holds five releases: no loose query
    EXPECT_TRUE(
        seen[0].starts_with("/ws/2/release?query=%2Brelease%3A%28%22Sour%20%20Deluxe%22%29%20tracks%3A12&limit=10"))
        << seen[0];

    AlbumInput none;
    none.album = " ";
    EXPECT_TRUE(mb_album_search(*sources, none, 10)->empty());
    EXPECT_EQ(f.seen().size(), 1u);
    EXPECT_TRUE(deezer_album_search(*sources, "  ", 8)->empty());
    EXPECT_EQ(f.seen().size(), 1u);
}

}  // namespace
}  // namespace quorvel::meta
