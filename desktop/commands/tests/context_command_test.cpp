// The context command over a real library file with the metadata services on a server on
// 127.0.0.1 serving recorded answers: the lyrics order, the network and artist gates, and the
// discography marked against the user's own albums.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "base/net/testing/servers.hpp"
#include "desktop/commands/tests/commands_fixture.hpp"
#include "meta/sources/sources.hpp"
#include "meta/sources/tests/fixture.hpp"

using namespace quorvel;
using namespace quorvel::desktop::test;
using quorvel::meta::testing::answer;
using quorvel::meta::testing::answer_text;
using quorvel::net::testing::LoopServer;

namespace {

// LRCLIB's lookup and the artist chain of "Fred" (meta/sources/tests/data/README.md).
struct Online {
    std::map<std::string, std::string> answers = {
        {"/api/get", answer_text("lrclib_get_i_want_to_live.json")},
        {"/ws/2/artist", answer_text("mb_artist_search_fred.json")},
        {"/ws/2/artist/4a024fd4-305e-4fea-9d3f-4ec858766e6e", answer_text("mb_artist_5b11f4ce_url_rels.json")},
        {"/ws/2/release-group", answer_text("mb_release_groups_5b11f4ce.json")},
        {"/w/api.php#wbgetentities", answer_text("wikidata_sitelinks_Q11649.json")},
        {"/w/api.php#wbgetclaims", answer_text("wikidata_claims_p18_Q20189849.json")},
        {"/en/api/rest_v1/page/summary/Nirvana_(band)", answer_text("wikipedia_summary_douglas_adams.json")},
    };
    LoopServer server{[this](const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path;
        if (path == "/w/api.php") path += "#" + req.get_param_value("action");
        auto it = answers.find(path);
        if (it == answers.end()) {
            res.status = 404;
            return;
        }
        res.set_content(it->second, "application/json");
    }};

    void attach(desktop::AppState& st) {
        meta::HttpClientOptions o;
        o.clock = std::make_shared<meta::ManualHttpClock>();
        meta::ServiceHosts hosts;
        hosts.musicbrainz = hosts.lrclib = hosts.wikidata = server.url("");
        hosts.wikipedia = server.url("/{lang}");
        st.sources = meta::Sources::make(meta::http_client_new(std::move(o)), std::nullopt, "US", hosts);
    }
    // Request paths (query left out) seen since the last call.
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        auto seen = server.seen();
        for (size_t i = done_; i < seen.size(); ++i) out.push_back(seen[i].path.substr(0, seen[i].path.find('?')));
        done_ = seen.size();
        return out;
    }
    size_t done_ = 0;
};

json::Value context_of(Lib& lib, int64_t id) { return lib.ok("context", R"({"track":)" + std::to_string(id) + "}"); }

}  // namespace

TEST(ContextCommand, LyricsOrderGatesAndOwnedAlbums) {
    Lib lib;
    Online net;
    net.attach(*lib.st);
    const std::vector<std::string> artist_chain = {"/ws/2/artist", "/ws/2/artist/4a024fd4-305e-4fea-9d3f-4ec858766e6e",
                                                   "/w/api.php",   "/en/api/rest_v1/page/summary/Nirvana_%28band%29",
                                                   "/w/api.php",   "/ws/2/release-group"};

    // No row: the empty record, nothing asked.
    EXPECT_EQ(*lib.call("context", R"({"track":999})"),
              R"({"bio":null,"discography":[],"lyrics":null,"lines":[],"artist_mbid":null,"photo":null})");

    // No local lyrics: LRCLIB's lookup (200 s against its 233 s: 0.45 + 0.35, over 0.75) gives
    // the synced text and its lines. No artist of the search is called Borislav Slavov.
    int64_t online = lib.track({.title = "I Want to Live", .artist = "Borislav Slavov", .album = "Baldur's Gate 3"});
    auto a = context_of(lib, online);
    const std::string synced = answer("lrclib_get_i_want_to_live.json").find("syncedLyrics")->as_string();
    EXPECT_EQ(a.find("lyrics")->find("synced")->as_string(), synced);
    EXPECT_EQ(a.find("lyrics")->find("source")->as_string(),
              "LRCLIB (127.0.0.1:" + std::to_string(net.server.port()) + ")");
    EXPECT_EQ(json::print(a.find("lines")->as_array().front()),
              R"({"ms":17120,"text":"I feel your breath upon my neck"})");
    EXPECT_TRUE(a.find("bio")->is_null() && a.find("artist_mbid")->is_null());
    EXPECT_EQ(json::print(*a.find("discography")), "[]");
    EXPECT_EQ(net.taken(), (std::vector<std::string>{"/api/get", "/ws/2/artist"}));

    // Stored lyrics: no lyrics request; the artist's data; the album the user has (by another
    // spelling of the artist) is marked.
    int64_t fred = lib.track({.title = "Barbershop", .artist = "Fred", .lyrics = "la la"});
    lib.run(
        "INSERT INTO albums(gkey, akey, title, artist, year, single, added_at) "
        "VALUES('g1','a1','Nevermind','FRED',1991,0,1)");
    auto b = context_of(lib, fred);
    EXPECT_EQ(b.find("lyrics")->find("source")->as_string(), "tags");
    EXPECT_EQ(b.find("artist_mbid")->as_string(), "4a024fd4-305e-4fea-9d3f-4ec858766e6e");
    EXPECT_EQ(b.find("bio")->find("source")->as_string(), "Wikipedia (en), CC BY-SA 4.0");
    EXPECT_EQ(b.find("photo")->as_string(),
              "https://commons.wikimedia.org/wiki/Special:FilePath/"
              "Juan_Gris_-_Nature_morte_%C3%A0_la_nappe_%C3%A0_carreaux.jpg?width=600");
    EXPECT_EQ(
        json::print(*b.find("discography")),
        R"([{"id":"f1afec0b-26dd-3db5-9aa1-c91229a74a24","kind":"Album","owned":false,"title":"Bleach","year":1989},)"
        R"({"id":"1b022e01-4da6-387b-8658-8678046e4cef","kind":"Album","owned":true,"title":"Nevermind","year":1991},)"
        R"({"id":"2a0981fb-9593-3019-864b-ce934d97a16e","kind":"Album","owned":false,"title":"In Utero","year":1993}])");
    EXPECT_EQ(net.taken(), artist_chain);

    // A lyrics file beside the music file wins over the stored lyrics.
    { std::ofstream(lib.dir / "fred.lrc") << "[00:01.00]Uno"; }
    int64_t sidecar = lib.track({.path = (lib.dir / "fred.flac").string(), .artist = "Fred", .lyrics = "la la"});
    auto c = context_of(lib, sidecar);
    EXPECT_EQ(c.find("lyrics")->find("source")->as_string(), "LRC");
    EXPECT_EQ(json::print(*c.find("lines")), R"([{"ms":1000,"text":"Uno"}])");
    EXPECT_EQ(net.taken(), artist_chain);

    // No artist text: local lyrics only, no request of any kind.
    int64_t nameless = lib.track({.artist = ""});
    EXPECT_EQ(*lib.call("context", R"({"track":)" + std::to_string(nameless) + "}"),
              R"({"bio":null,"discography":[],"lyrics":null,"lines":[],"artist_mbid":null,"photo":null})");
    EXPECT_TRUE(net.taken().empty());

    // The network set to "never": what is local, nothing else, not even the owned albums.
    {
        auto lk = lib.st->settings.lock();
        lk->network = "never";
    }
    auto d = context_of(lib, fred);
    EXPECT_EQ(d.find("lyrics")->find("plain")->as_string(), "la la");
    EXPECT_EQ(json::print(*d.find("discography")), "[]");
    EXPECT_TRUE(d.find("bio")->is_null());
    EXPECT_TRUE(net.taken().empty());
}

TEST(ContextCommand, CallsWaitingOnASlowServiceLeaveTheViewsFree) {
    Lib lib;
    // LRCLIB holds every lookup until the test lets go (also when an assertion ends it early,
    // or the server could not stop).
    struct Gate {
        std::promise<void> p;
        std::once_flag once;
        void release() {
            std::call_once(once, [&] { p.set_value(); });
        }
        ~Gate() { release(); }
    } gate;
    std::shared_future<void> open = gate.p.get_future().share();
    LoopServer slow([open](const httplib::Request&, httplib::Response& res) {
        open.wait();
        res.status = 404;
    });
    {
        meta::HttpClientOptions o;
        o.clock = std::make_shared<meta::ManualHttpClock>();
        meta::ServiceHosts hosts;
        hosts.musicbrainz = hosts.lrclib = hosts.wikidata = slow.url("");
        hosts.wikipedia = slow.url("/{lang}");
        lib.st->sources = meta::Sources::make(meta::http_client_new(std::move(o)), std::nullopt, "US", hosts);
    }
    // More calls in flight than there are view workers: a user skipping through songs.
    constexpr int kCalls = 5;
    std::atomic<int> answered{0};
    for (int i = 0; i < kCalls; ++i) {
        int64_t id = lib.track({.title = "Song " + std::to_string(i), .artist = "Someone"});
        ASSERT_TRUE(desktop::invoke_handler(lib.st, {"main", "context", R"({"track":)" + std::to_string(id) + "}"},
                                            [&](desktop::CommandResult) { ++answered; }));
    }
    ASSERT_TRUE(wait_until([&] { return slow.count() >= 4; }, std::chrono::seconds(30)));

    // The library views still answer while those calls wait.
    auto stats = std::async(std::launch::async, [&] { return lib.call("library_stats"); });
    bool free = stats.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    gate.release();
    EXPECT_TRUE(free) << "a view waited behind context calls";
    EXPECT_TRUE(wait_until([&] { return answered == kCalls; }, std::chrono::seconds(120)));
    stats.wait();
}
