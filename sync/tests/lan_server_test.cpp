/*
 * Runs signed and unsigned HTTP requests against a live LAN server and compares status, body,
 * headers and library rows with exact expectations. A server test changes settings or library rows
 * through the fixture, sends a request, then reads the answer and, where the request should write,
 * the database through the test's own connection. An ordinary request passes the on/off switch,
 * then the signature check, then its route; hello and pairing answer without a signature. The
 * later tests call the pairing check, the time parser, the window test and the header reader
 * directly, with times and headers that would be awkward to produce over a socket.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "base/time.hpp"
#include "core/library/user_ops.hpp"
#include "sync/keys/pair_link.hpp"
#include "sync/keys/seal.hpp"
#include "sync/lan/pairing.hpp"
#include "sync/lan/registry.hpp"
#include "sync/lan/routes.hpp"
#include "sync/records/hello.hpp"
#include "sync/records/sealed.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/tests/lan_fixture.hpp"

using namespace quorvel;
using namespace quorvel::sync;
using namespace quorvel::sync::lan;
using namespace quorvel::sync::lan::testing;

namespace {

// GoogleTest builds a new object for each TEST_F, so each test has its own library, settings,
// pairing session and server. The default listen address has port 0, which lets the system choose
// a free port; tests must therefore ask server->port() and never assume a number.
struct LanServerTest : ::testing::Test, LanServerFixture {
    void SetUp() override { start(); }
};

TEST_F(LanServerTest, RouterAnswersUnknownPathsAndUnservedMethodsBehindTheCheck) {
    auto c = client();
    // Unknown path: 401 without a header, 404 with one (and the proof).
    auto r = c.Get("/lan/v3/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "unauthorized");
    // The header is kept in a variable because the server's proof is computed over its exact text.
    // Signing again for the comparison could fall in a later second and give another value.
    const std::string auth = auth_value(key, "GET", "/lan/v3/hello");
    r = c.Get("/lan/v3/hello", {{"x-qvl-auth", auth}});
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->get_header_value("x-qvl-proof"), lan_server_proof(lan_key(key), auth));
    // A trailing slash is another path.
    EXPECT_EQ(c.Get("/lan/v1/hello/")->status, 401);
    EXPECT_EQ(signed_request("GET", "/lan/v1/hello/")->status, 404);

    // An empty allow stands for no Allow header at all, since get_header_value returns an empty
    // string for a header that is absent.
    struct Case {
        const char* method;
        const char* path;
        bool sign;
        int status;
        const char* allow;
    };
    // The two DELETE rows on the state path differ only in the signature: with it the caller
    // learns the allowed methods (405), without it just 401. The pair and hello paths tell an
    // unsigned caller about their methods, because they need no signature.
    for (const Case& k :
         {Case{"GET", "/lan/v2/pair", false, 405, "POST"}, Case{"DELETE", "/lan/v1/state", true, 405, "GET,HEAD,POST"},
          Case{"DELETE", "/lan/v1/state", false, 401, ""}, Case{"OPTIONS", "/lan/v1/catalog", true, 405, "GET,HEAD"},
          Case{"POST", "/lan/v1/hello", false, 405, "GET,HEAD"}}) {
        // The unsigned branch knows GET and POST and sends everything else as DELETE, while
        // signed_request sends what it doesn't know as OPTIONS. A row with a further method needs
        // its own branch, or it would test another method than it names.
        auto res = k.sign ? signed_request(k.method, k.path) : [&] {
            if (std::string(k.method) == "GET") return c.Get(k.path);
            if (std::string(k.method) == "POST") return c.Post(k.path, "", "application/json");
            return c.Delete(k.path);
        }();
        ASSERT_TRUE(res) << k.method << " " << k.path;
        EXPECT_EQ(res->status, k.status) << k.method << " " << k.path;
        EXPECT_EQ(res->get_header_value("Allow"), k.allow) << k.method << " " << k.path;
        // A proof comes with the 405 only where the request was signed, so an unsigned 405 from
        // pair or hello must not carry one.
        EXPECT_EQ(res->has_header("x-qvl-proof"), k.sign && k.status != 401) << k.method << " " << k.path;
    }
    // HEAD is served by GET without the body.
    auto head = c.Head("/lan/v1/hello");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
}

TEST_F(LanServerTest, BodyLimitAcceptsTheLimitAndRefusesOneMore) {
    // A body of spaces and "[]" is valid JSON of any length. A pairing request comes from a
    // device not yet trusted and is a few hundred bytes: its limit is far below the others'. (The
    // state's own limit, far above, is tested with the connections.)
    for (const char* path : {"/lan/v1/nowplaying", "/lan/v2/pair"}) {
        const size_t limit = std::string(path) == "/lan/v2/pair" ? kPairBodyLimit : kDefaultBodyLimit;
        // The limit less 2 spaces plus the two characters of "[]" gives exactly the limit. One
        // more space below keeps the JSON valid, so length alone can explain the change from 422
        // to 413.
        std::string at_limit(limit - 2, ' ');
        at_limit += "[]";
        auto r = signed_request("POST", path, at_limit);
        ASSERT_TRUE(r) << path;
        // Both routes read an array as the wrong shape.
        EXPECT_EQ(r->status, 422) << path;
        r = signed_request("POST", path, at_limit + " ");
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 413) << path;
        EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
        // Both requests carry a valid signature, yet only the now-playing route proves itself:
        // pairing stands outside the signature check, so its refusals have no proof either.
        EXPECT_EQ(r->has_header("x-qvl-proof"), std::string(path) == "/lan/v1/nowplaying");
    }
}

TEST_F(LanServerTest, JsonBodiesAreRefusedByTheirShape) {
    auto c = client();
    const std::string target = "/lan/v1/state";
    // One signature serves all four posts. It covers device, time, method and target but not the
    // body or the content type, so these can vary freely while the time stays inside the window.
    httplib::Headers h{{"x-qvl-auth", auth_value(key, "POST", target)}};
    // The refusals follow the order of reading: the content type first (415, although the body is
    // a good empty list), then the syntax (400), then the shape (422). The last post shows that a
    // "+json" subtype with a parameter counts as JSON and that an empty list is a valid exchange.
    EXPECT_EQ(c.Post(target, h, "[]", "text/plain")->status, 415);
    EXPECT_EQ(c.Post(target, h, "[", "application/json")->status, 400);
    EXPECT_EQ(c.Post(target, h, "{\"l\":1}", "application/json")->status, 422);
    EXPECT_EQ(c.Post(target, h, "[]", "application/vnd.thing+json; charset=utf-8")->status, 200);
}

TEST_F(LanServerTest, SwitchedOffServerAnswersOffToEverything) {
    set([](LanSettings& s) { s.lan_enabled = false; });
    auto c = client();
    // With the server on, these five would get different answers: the unknown path 401, the DELETE
    // 405, the signed request 200. The same 503 for all of them shows that the switch is looked at
    // before routing and before the signature.
    std::vector<httplib::Result> answers;
    answers.push_back(c.Get("/lan/v1/hello"));
    answers.push_back(c.Post("/lan/v2/pair", "{}", "application/json"));
    answers.push_back(c.Get("/nowhere"));
    answers.push_back(c.Delete("/lan/v1/hello"));
    answers.push_back(signed_request("GET", "/lan/v1/state"));
    for (auto& r : answers) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, "off");
        EXPECT_FALSE(r->has_header("x-qvl-proof"));
    }
    set([](LanSettings& s) { s.lan_enabled = true; });
    // The same server and the same client object work again after the switch is turned back, so
    // the setting is read for each request and no restart is needed.
    EXPECT_EQ(c.Get("/lan/v1/hello")->status, 200);
}

TEST_F(LanServerTest, OnlyFreshCodesOfTheGroupAreAdmitted) {
    const std::string target = "/lan/v1/state";
    const Key32 lan = lan_key(key);
    const std::string dev = kPeerId;
    // Makes a code for any second and method, so a case can pair a correct code with a header or
    // request that doesn't match it.
    auto code = [&](int64_t at, const std::string& method = "GET") {
        return lan_request_mac(lan, kPeerId, at, method, target);
    };
    // Takes the time as text, apart from the code, so that the text can be malformed while the
    // code stays right for the real second. The first parameter is ignored.
    auto at = [&](int64_t, const std::string& time_text, const std::string& c) {
        return dev + "." + time_text + "." + c;
    };
    // Shifts the time text and the code together. The code is then correct for the shifted second,
    // and only the distance from the server's clock can decide: 120 passes, 121 is refused.
    auto plain = [&](int64_t t, int64_t shift) { return at(t, std::to_string(t + shift), code(t + shift)); };
    // Each header is made from the second the request is sent in.
    struct Case {
        // The header is a function of the sending second, not a fixed string, because a repeated
        // attempt must be built from a new time.
        std::string what;
        std::function<std::string(int64_t)> header;
        std::string target;
        int status;
    };
    // The plus sign passes because the code is made over the parsed number, so "+1700000000" and
    // "1700000000" match the same code. The lowest and highest 64-bit times carry codes that are
    // correct for them, which leaves the window to refuse them; a difference computed with
    // overflow could let them in. The query case signs the bare path and sends "?x=1" after it, so
    // the code no longer fits the target.
    std::vector<Case> cases = {
        {"fresh", [&](int64_t t) { return plain(t, 0); }, target, 200},
        {"120 s old", [&](int64_t t) { return plain(t, -120); }, target, 200},
        {"120 s ahead", [&](int64_t t) { return plain(t, 120); }, target, 200},
        {"plus sign", [&](int64_t t) { return at(t, "+" + std::to_string(t), code(t)); }, target, 200},
        {"replayed 121 s later", [&](int64_t t) { return plain(t, -121); }, target, 401},
        {"121 s ahead", [&](int64_t t) { return plain(t, 121); }, target, 401},
        {"unsigned", [&](int64_t) { return std::string(); }, target, 401},
        {"forged code", [&](int64_t t) { return at(t, std::to_string(t), std::string(43, 'A')); }, target, 401},
        {"code one short", [&](int64_t t) { return at(t, std::to_string(t), code(t).substr(1)); }, target, 401},
        {"wrong group",
         [&](int64_t t) {
             return at(t, std::to_string(t), lan_request_mac(lan_key(test_key(9)), kPeerId, t, "GET", target));
         },
         target, 401},
        {"other method", [&](int64_t t) { return at(t, std::to_string(t), code(t, "POST")); }, target, 401},
        {"query not signed", [&](int64_t t) { return plain(t, 0); }, target + "?x=1", 401},
        {"lone sign", [&](int64_t t) { return at(t, "-", code(t)); }, target, 401},
        {"empty time", [&](int64_t t) { return at(t, "", code(t)); }, target, 401},
        {"trailing space in time", [&](int64_t t) { return at(t, std::to_string(t) + " ", code(t)); }, target, 401},
        {"four fields", [&](int64_t t) { return plain(t, 0) + ".x"; }, target, 401},
        {"two fields", [&](int64_t t) { return dev + "." + std::to_string(t); }, target, 401},
        {"time beyond 64 bits", [&](int64_t t) { return at(t, "99999999999999999999", code(t)); }, target, 401},
        {"lowest 64-bit time", [&](int64_t t) { return at(t, "-9223372036854775808", code(INT64_MIN)); }, target, 401},
        {"highest 64-bit time", [&](int64_t t) { return at(t, "9223372036854775807", code(INT64_MAX)); }, target, 401},
        {"control byte", [&](int64_t t) { return plain(t, 0) + "\x01"; }, target, 401},
    };
    int admitted = 0, refused = 0;
    for (const Case& k : cases) {
        // A request that straddles a second boundary is sent again (the window is exact to the second).
        for (int attempt = 0;; ++attempt) {
            // The second is taken before the request and compared again after it. If the clock
            // moves from t to t+1 in between, the header that is 120 s old may be judged as 121 s
            // old and be refused for no fault of the server.
            const int64_t t = now_s();
            const std::string header = k.header(t);
            auto c = client();
            httplib::Headers h;
            // An empty string means that the header is left out, not sent with an empty value.
            if (!header.empty()) h.emplace("x-qvl-auth", header);
            auto r = c.Get(k.target, h);
            ASSERT_TRUE(r) << k.what;
            // Up to five repeats are allowed; the sixth attempt is judged even if it crosses a
            // second, so a slow machine can't loop forever.
            if (now_s() != t && attempt < 5) continue;
            EXPECT_EQ(r->status, k.status) << k.what;
            if (r->status == 200) {
                ++admitted;
                // The proof is made over the header exactly as sent, so for the plus sign case the
                // "+" is part of its input.
                EXPECT_EQ(r->get_header_value("x-qvl-proof"), lan_server_proof(lan, header)) << k.what;
            } else {
                ++refused;
                EXPECT_EQ(r->body, "unauthorized") << k.what;
                EXPECT_FALSE(r->has_header("x-qvl-proof")) << k.what;
            }
            break;
        }
    }
    std::printf("[ lan auth ] %d admitted, %d refused (forged, stale, unsigned, wrong group, malformed)\n", admitted,
                refused);
    // Of the 21 cases 4 are admitted and 17 refused. The fixed number must change along with the
    // table whenever a refused case is added or removed.
    EXPECT_EQ(refused, 17);
}

TEST_F(LanServerTest, QueriesAreSignedWithTheTargetAsSent) {
    // The signature is made over the text with "%2F" still escaped. A server that decoded it to
    // "/" before checking would compute another code and refuse the request.
    const std::string target = "/lan/v1/state?a=%2F&b=1";
    EXPECT_EQ(signed_request("GET", target)->status, 200);
    // Two requests in one second with the same code are both admitted: there is no replay memory.
    const std::string auth = auth_value(key, "GET", "/lan/v1/state");
    auto c = client();
    EXPECT_EQ(c.Get("/lan/v1/state", {{"x-qvl-auth", auth}})->status, 200);
    EXPECT_EQ(c.Get("/lan/v1/state", {{"x-qvl-auth", auth}})->status, 200);
}

TEST_F(LanServerTest, ForgottenDevicesAreRefusedAndKnownOnesSeen) {
    lib.exec(
        "INSERT INTO paired_devices(id, name, platform, paired_at, last_seen) "
        "VALUES('a1b2c3d4e5f60718','Sala','linux',1,1)");
    ASSERT_EQ(signed_request("GET", "/lan/v1/state")->status, 200);
    // The row was inserted with last_seen 1, so any greater value proves that the admitted request
    // updated it.
    EXPECT_GT(lib.count("SELECT last_seen FROM paired_devices WHERE id='a1b2c3d4e5f60718'"), 1);
    // An unknown device with a right code is admitted and nothing is recorded for it.
    EXPECT_EQ(signed_request("GET", "/lan/v1/state", "", nullptr, "0000000000000001")->status, 200);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM paired_devices"), 1);

    lib.exec("UPDATE paired_devices SET blocked=1");
    // The code is still right for the group key, so the 403 comes from the blocked flag; a bad
    // signature would give 401.
    auto r = signed_request("GET", "/lan/v1/state");
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "{\"error\":\"forgotten\"}");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(r->has_header("x-qvl-proof"));

    // When the blocked flag cannot be read the request is refused, not admitted.
    lib.exec("ALTER TABLE paired_devices RENAME TO paired_devices_gone");
    // The same unknown device was admitted above while the table was readable, so the refusal here
    // can only come from the failed lookup.
    EXPECT_EQ(signed_request("GET", "/lan/v1/state", "", nullptr, "0000000000000001")->status, 403);
    lib.exec("ALTER TABLE paired_devices_gone RENAME TO paired_devices");
}

TEST_F(LanServerTest, HelloNamesTheDeviceAndItsGroupWithoutAProof) {
    auto r = client().Get("/lan/v1/hello?x=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The body is compared as one string, which fixes the order of the members as well as their
    // values. The query in the target doesn't matter to the route.
    EXPECT_EQ(r->body,
              "{\"app\":\"quorvel\",\"v\":\"0.3.9\",\"device\":\"5e7e5e7e5e7e5e7e\",\"name\":\"Cocina\",\"group\":\"" +
                  group_id(key) + "\",\"proto\":3,\"platform\":\"linux\"}");
    EXPECT_FALSE(r->has_header("x-qvl-proof"));
    // A changed name shows at once.
    set([](LanSettings& s) { s.device_name = "Salón"; });
    EXPECT_EQ(read_hello(client().Get("/lan/v1/hello")->body)->name, "Salón");
}

TEST_F(LanServerTest, StateExchangeMergesWhatOpensAndAnswersTheMergedExport) {
    lib.add_track("/music/a.flac", "t1aaaaaaaaaaaaaaaaaaaaaaaa");
    // The peer's rating, sealed under the group key; a second item under another group's key.
    TracksDoc td;
    td.t["t1aaaaaaaaaaaaaaaaaaaaaaaa"].rating = RatingReg{4, "1700000000000.0000.a1b2c3d4"};
    DocMap mine{{track_doc_key("t1aaaaaaaaaaaaaaaaaaaaaaaa"), td}};
    auto items = seal_docs(key, mine);
    TracksDoc other;
    // The foreign rating has a later stamp than the peer's (1800000000000 against 1700000000000),
    // so a 4 in the library can't be explained by the foreign one being older. It is left out
    // because it doesn't open under the group key.
    other.t["t1aaaaaaaaaaaaaaaaaaaaaaaa"].rating = RatingReg{1, "1800000000000.0000.a1b2c3d4"};
    auto foreign = seal_docs(test_key(9), DocMap{{track_doc_key("t1aaaaaaaaaaaaaaaaaaaaaaaa"), other}});
    items.insert(items.end(), foreign.begin(), foreign.end());

    // Both items travel in one list and the answer is still 200: an item that doesn't open is
    // passed over and doesn't spoil the rest of the exchange.
    auto r = signed_request("POST", "/lan/v1/state", serialize_sealed_list(items));
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(lib.count("SELECT rating FROM user_track WHERE tkey='t1aaaaaaaaaaaaaaaaaaaaaaaa'"), 4);
    // The answer is the export after the merge, sealed under the group key.
    auto answer = open_sealed_docs(key, read_sealed_list(r->body).value());
    auto* tracks = std::get_if<TracksDoc>(&answer.at(track_doc_key("t1aaaaaaaaaaaaaaaaaaaaaaaa")));
    ASSERT_NE(tracks, nullptr);
    EXPECT_EQ(tracks->t.at("t1aaaaaaaaaaaaaaaaaaaaaaaa").rating->v, 4);
    // GET gives the same documents.
    auto got = open_sealed_docs(key, read_sealed_list(signed_request("GET", "/lan/v1/state")->body).value());
    // The documents are compared after opening, so the test doesn't depend on two sealings of the
    // same content giving the same bytes.
    EXPECT_EQ(got, answer);
    // A tracks document on the now-playing route changes nothing.
    EXPECT_EQ(
        signed_request("POST", "/lan/v1/nowplaying", serialize_sealed(seal_docs(key, DocMap{{"ut-00", other}})[0]))
            ->status,
        204);
    // This document was sealed under the right group key and would have opened. The rating stays 4
    // because the route takes no tracks, though it still answers 204.
    EXPECT_EQ(lib.count("SELECT rating FROM user_track WHERE tkey='t1aaaaaaaaaaaaaaaaaaaaaaaa'"), 4);
}

TEST_F(LanServerTest, NowPlayingReachesTheShellAndIsListedForOthers) {
    std::vector<NowPlaying> seen;
    // The callback is run by the server while it handles a request, possibly on another thread
    // than the test's, so both sides take this lock before touching the list.
    std::mutex seen_mu;
    *state.on_now_playing = [&](NowPlaying np) {
        std::lock_guard lk(seen_mu);
        seen.push_back(std::move(np));
    };
    NowPlaying np;
    np.device = kPeerId;
    np.device_name = "Sala";
    np.platform = "linux";
    np.queue = {"t1aaaaaaaaaaaaaaaaaaaaaaaa"};
    np.playing = true;
    np.at = now_ms();
    np.title = "Canción <b>";
    auto sealed = seal_docs(key, DocMap{{"np-" + np.device, NowPlayingDoc{np}}});
    auto r = signed_request("POST", "/lan/v1/nowplaying", serialize_sealed(sealed[0]));
    ASSERT_EQ(r->status, 204);
    {
        std::lock_guard lk(seen_mu);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], np);
    }
    // The peer's own record is not given back to it; another device sees it.
    auto own = open_sealed_docs(key, read_sealed_list(signed_request("GET", "/lan/v1/nowplaying")->body).value());
    EXPECT_FALSE(own.contains("np-" + std::string(kPeerId)));
    auto others = open_sealed_docs(
        key,
        read_sealed_list(signed_request("GET", "/lan/v1/nowplaying", "", nullptr, "0000000000000001")->body).value());
    ASSERT_TRUE(others.contains("np-" + std::string(kPeerId)));
    EXPECT_EQ(std::get<NowPlayingDoc>(others.at("np-" + std::string(kPeerId))).np.title, "Canción <b>");
}

TEST_F(LanServerTest, CatalogueListsReadableTracksWhileFilesAreServed) {
    lib.add_track("/music/a.flac", "t1aaaaaaaaaaaaaaaaaaaaaaaa", "Uno");
    lib.add_track("/music/b.flac", "t1bbbbbbbbbbbbbbbbbbbbbbbb", "Dos");
    // A track without a codec counts as not readable and must be missing from the catalogue, which
    // is why one item is expected from two tracks.
    lib.exec("UPDATE tracks SET codec=NULL WHERE title='Dos'");
    auto r = signed_request("GET", "/lan/v1/catalog");
    ASSERT_EQ(r->status, 200);
    auto items = read_catalog(r->body).value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "Uno");
    EXPECT_EQ(items[0].akey, "");
    EXPECT_FALSE(items[0].track);

    set([](LanSettings& s) { s.serve_files = false; });
    r = signed_request("GET", "/lan/v1/catalog");
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "");
    // This 403 has an empty body and a proof, unlike the one for a forgotten device, which has a
    // JSON error and no proof. A client can tell the two apart by that.
    EXPECT_TRUE(r->has_header("x-qvl-proof"));
    EXPECT_EQ(signed_request("GET", "/lan/v1/state")->status, 200);
}

// --- pairing ---

PairRequest request_for(const Secret16& secret, const std::string& device = kPeerId) {
    // The proof is computed for the device id given here, so a request with an odd id still has a
    // matching proof and can only be refused for the id itself.
    PairRequest r;
    r.device = device;
    r.name = "Sala";
    r.platform = "linux";
    r.proof = pair_client_proof(secret, device, kServerId);
    return r;
}

Secret16 secret_of(const std::string& link) { return parse_pair_link(link).value().secret; }

TEST_F(LanServerTest, PairingHandsTheKeyToTheDeviceThatWasShownTheLink) {
    std::vector<FileEvent> events;
    *state.on_file_event = [&](FileEvent e) { events.push_back(std::move(e)); };
    auto offer = pairing_start(state, {"127.0.0.1"}, server->port());
    // A session lasts 600 s; asking for more than 590 s leaves ten seconds for a slow run between
    // the start and this line.
    EXPECT_GT(offer.expires, now_ms() + 590'000);
    const Secret16 secret = secret_of(offer.link);
    auto c = client();
    auto r = c.Post("/lan/v2/pair", write_pair_request(request_for(secret)), "application/json");
    ASSERT_EQ(r->status, 200) << r->body;
    auto res = read_pair_response(r->body).value();
    EXPECT_EQ(res.device, kServerId);
    EXPECT_EQ(res.name, "Cocina");
    EXPECT_EQ(res.mode, "lan");
    EXPECT_EQ(res.key.size(), 80u);
    // The server proves that it knows the link's secret too, with its own id first and the peer's
    // second. The new device can check this before it accepts the key.
    EXPECT_EQ(res.proof, pair_server_proof(secret, kServerId, kPeerId));
    // The group key travels sealed under a key derived from the link's secret, so opening it needs
    // nothing but the link.
    auto opened = unseal(pair_key(secret), res.key);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), key.begin(), key.end()));
    // The usual proof depends on the group key, which the device doesn't hold yet; the proof
    // inside the response takes its place.
    EXPECT_FALSE(r->has_header("x-qvl-proof"));
    EXPECT_EQ(lib.text("SELECT name || '|' || platform || '|' || blocked FROM paired_devices"), "Sala|linux|0");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(write_file_event(events[0]), "{\"kind\":\"paired\",\"device\":\"a1b2c3d4e5f60718\",\"name\":\"Sala\"}");
    // The session admits one pairing.
    r = c.Post("/lan/v2/pair", write_pair_request(request_for(secret)), "application/json");
    EXPECT_EQ(r->status, 410);
    EXPECT_EQ(r->body, "{\"error\":\"expired\"}");

    // A forgotten device that pairs again is admitted again.
    lib.exec("UPDATE paired_devices SET blocked=1");
    ASSERT_EQ(signed_request("GET", "/lan/v1/state")->status, 403);
    // A second offer is needed because the first session was used up by its one success. The new
    // pairing clears the block, so the signed request after it passes again.
    const Secret16 again = secret_of(pairing_start(state, {"127.0.0.1"}, server->port()).link);
    EXPECT_EQ(c.Post("/lan/v2/pair", write_pair_request(request_for(again)), "application/json")->status, 200);
    EXPECT_EQ(signed_request("GET", "/lan/v1/state")->status, 200);
}

TEST_F(LanServerTest, FiveWrongProofsEndTheSessionAndMalformedRequestsDoNotCount) {
    // Starting a second offer replaces the first, so the first link's secret is a well-formed but
    // wrong one for the requests below.
    const Secret16 old = secret_of(pairing_start(state, {"127.0.0.1"}, server->port()).link);
    const Secret16 secret = secret_of(pairing_start(state, {"127.0.0.1"}, server->port()).link);
    auto c = client();
    auto post = [&](const PairRequest& r) { return c.Post("/lan/v2/pair", write_pair_request(r), "application/json"); };
    PairRequest upper = request_for(secret, "A11A8242A972E442");
    PairRequest long_name = request_for(secret);
    long_name.name = std::string(201, 'n');
    // These two go first on purpose. If they counted as tries, three wrong proofs would bring the
    // total to five and the fourth would already get 410 instead of 401. The id is refused for its
    // capitals, the name for being 201 characters long.
    for (const PairRequest& bad : {upper, long_name}) {
        auto r = post(bad);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "{\"error\":\"bad_request\"}");
    }
    PairRequest wrong = request_for(old);  // the replaced link's proof
    for (int i = 0; i < 5; ++i) {
        auto r = post(wrong);
        EXPECT_EQ(r->status, 401) << i;
        EXPECT_EQ(r->body, "{\"error\":\"bad_proof\"}");
    }
    // The proof is right this time, but the five failures have ended the session, so knowing the
    // secret no longer helps.
    EXPECT_EQ(post(request_for(secret))->status, 410);
}

// Calls the check directly with a made-up clock, so the age limit can be tested to the millisecond
// without waiting or running a server.
TEST(PairCheck, SessionAgeProofSpacingAndLimits) {
    const Secret16 secret = random_bytes16();
    const Key32 key = test_key(3);
    auto check = [&](std::optional<PairSession>& slot, PairRequest r, int64_t now) {
        return pair_check(slot, r, key, kServerId, "Cocina", "lan", now);
    };
    // Gives a new session opened at 1'000'000 with no tries. The checks change the session they
    // are given, so each case starts from its own.
    auto session = [&] { return std::optional<PairSession>(PairSession{secret, 1'000'000, 0, false}); };
    auto req = request_for(secret);

    auto s = session();
    EXPECT_TRUE(std::holds_alternative<PairResponse>(check(s, req, 1'000'000 + 599'999)));
    s = session();
    // The age must stay below 600'000 ms: 599'999 still pairs and exactly 600'000 is expired, even
    // with a correct proof.
    EXPECT_EQ(std::get<PairRefusal>(check(s, req, 1'000'000 + 600'000)), PairRefusal::expired);
    std::optional<PairSession> none;
    EXPECT_EQ(std::get<PairRefusal>(check(none, req, 1)), PairRefusal::expired);

    auto spaced = req;
    // White space around the proof is ignored, as may be left by copying it or by a line end.
    spaced.proof = "  " + req.proof + "\r\n";
    s = session();
    EXPECT_TRUE(std::holds_alternative<PairResponse>(check(s, spaced, 1'000'001)));

    auto last_wrong = req;
    // Changes just the last character, and to one that surely differs, so a comparison that
    // stopped early would wrongly accept it. Unlike a malformed request it costs a try.
    last_wrong.proof.back() = last_wrong.proof.back() == 'A' ? 'B' : 'A';
    s = session();
    EXPECT_EQ(std::get<PairRefusal>(check(s, last_wrong, 1'000'001)), PairRefusal::bad_proof);
    EXPECT_EQ(s->tries, 1u);

    auto edge = req;
    edge.name = std::string(200, 'n');
    edge.platform = std::string(40, 'p');
    s = session();
    EXPECT_TRUE(std::holds_alternative<PairResponse>(check(s, edge, 1'000'001)));
    // Names may have 200 characters and platforms 40; the 41st makes the request malformed. It is
    // refused before the proof counts, so tries stays 0.
    edge.platform += "p";
    s = session();
    EXPECT_EQ(std::get<PairRefusal>(check(s, edge, 1'000'001)), PairRefusal::bad_request);
    EXPECT_EQ(s->tries, 0u);
}

TEST(LanAuthParts, StrictTimeAndWindowHoldAtTheEdgesOf64Bits) {
    EXPECT_EQ(parse_i64_strict("+12"), 12);
    EXPECT_EQ(parse_i64_strict("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_i64_strict("9223372036854775807"), INT64_MAX);
    // The whole text must be one decimal number with at most one sign. The two long numbers lie
    // one past each end of the 64-bit range and must fail, not wrap or stick at the limit.
    for (const char* bad :
         {"", "+", "-", "9223372036854775808", "-9223372036854775809", "1 ", " 1", "+-1", "1e3", "0x1"})
        EXPECT_FALSE(parse_i64_strict(bad)) << bad;
    EXPECT_TRUE(within_window(100, 220, 120));
    EXPECT_FALSE(within_window(100, 221, 120));
    // The true distance here is 2^64 - 1. In wrapped 64-bit arithmetic it would become -1 or 1 and
    // seem to lie inside the window, so the check must not rely on a plain signed subtraction.
    EXPECT_FALSE(within_window(INT64_MIN, INT64_MAX, 120));
    EXPECT_FALSE(within_window(INT64_MAX, INT64_MIN, 120));
    EXPECT_FALSE(within_window(INT64_MIN, 0, 120));
}

TEST(LanAuthParts, AuthDeviceTakesTheFirstHeaderUpToItsDot) {
    // Builds the request by hand, so header bytes and repeated headers reach the function exactly
    // as written, with no HTTP client between.
    auto with = [](std::vector<std::pair<std::string, std::string>> h) {
        LanRequest r;
        r.headers = std::move(h);
        return auth_device(r);
    };
    EXPECT_EQ(with({{"x-qvl-auth", "abc.1.x"}}), "abc");
    EXPECT_EQ(with({{"x-qvl-auth", "abc"}}), "abc");
    EXPECT_EQ(with({{"x-qvl-auth", ".1.x"}}), "");
    EXPECT_EQ(with({}), "");
    // A tab is kept as ordinary text, but a DEL byte or a byte outside ASCII makes the whole value
    // count as missing, even though a dot follows.
    EXPECT_EQ(with({{"x-qvl-auth", "a\tb.1"}}), "a\tb");
    EXPECT_EQ(with({{"x-qvl-auth", "ab\x7f.1"}}), "");
    EXPECT_EQ(with({{"x-qvl-auth", "\xc3\xa9.1"}}), "");
    EXPECT_EQ(with({{"x-qvl-auth", "first.1"}, {"x-qvl-auth", "second.1"}}), "first");
}

TEST(LanServerStart, FallsBackToAnyPortWhenThePreferredOneIsTaken) {
    // The fixture is used as a plain object here, so no SetUp runs and start() must be called by
    // hand. It has to come first, because its port is the one that must be taken.
    LanServerFixture a;
    a.start();
    auto second = LanServer::start(lan_router(a.state), LanListen{"127.0.0.1", a.server->port()});
    ASSERT_TRUE(second);
    EXPECT_NE((*second)->port(), a.server->port());
    EXPECT_NE((*second)->port(), 0);
}

TEST(FileEvents, SentEventKeepsItsMemberOrder) {
    // Compared as text, not as parsed JSON, so a change in member order fails here even when the
    // values are the same.
    EXPECT_EQ(write_file_event(FileSent{"a1b2c3d4e5f60718", 7}),
              "{\"kind\":\"sent\",\"device\":\"a1b2c3d4e5f60718\",\"fid\":7}");
    EXPECT_EQ(write_file_event(FileProgress{"d", "x/y.flac", 5, 9}),
              "{\"kind\":\"progress\",\"device\":\"d\",\"rel\":\"x/y.flac\",\"have\":5,\"size\":9}");
}

}  // namespace
