#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/memory.hpp"
#include "base/testing/tools.hpp"
#include "base/time.hpp"
#include "core/library/user_ops.hpp"
#include "core/testing/library_gen.hpp"
#include "sync/keys/pair_link.hpp"
#include "sync/lan/client.hpp"
#include "sync/lan/discovery.hpp"
#include "sync/lan/pair_client.hpp"
#include "sync/lan/pairing.hpp"
#include "sync/lan/registry.hpp"
#include "sync/records/sealed.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/testing/sync_state_gen.hpp"
#include "sync/tests/lan_fixture.hpp"

using namespace quorvel;
using namespace quorvel::sync;
using namespace quorvel::sync::lan;
using namespace quorvel::sync::lan::testing;

namespace {

const std::string kT = "t1aaaaaaaaaaaaaaaaaaaaaaaa";

// A second library playing the peer's part, with its own connection and lock.
struct PeerLib {
    core::testlib::Lib lib;
    Guarded<core::Db> shared{core::open_library(lib.dir / "library.db").value()};  // behind its own lock
    PeerLib() { EXPECT_TRUE(core::kv_set(lib.db, "device_id", kPeerId)); }
};

// The process's anonymous resident memory, in bytes.
size_t anon_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("RssAnon:")) return size_t(std::stoull(line.substr(8))) * 1024;
    return 0;
}

// The most resident memory the process held since the last call (and at least what it holds
// now), in bytes.
size_t resident_peak_since_last() {
    size_t peak = 0;
    {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmHWM:")) peak = size_t(std::stoull(line.substr(6))) * 1024;
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak;
}

struct LanClientTest : ::testing::Test, LanServerFixture {
    void SetUp() override { start(); }
    std::string addr() { return "127.0.0.1:" + std::to_string(server->port()); }
};

TEST_F(LanClientTest, StateExchangeBringsBothLibrariesTogether) {
    lib.add_track("/music/a.flac", kT);
    PeerLib peer;
    peer.lib.add_track("/music/a.flac", kT);
    // A rating made on the peer travels to the server in the request, and the merged export
    // comes back in the same exchange.
    ASSERT_TRUE(core::record_user_op(peer.lib.db, core::RatingOp{kT, 5}));
    auto applied = sync_state_with_peer(lan_client(addr(), key, kPeerId), peer.shared);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(lib.count("SELECT rating FROM user_track WHERE tkey='" + kT + "'"), 5);
    EXPECT_EQ(peer.lib.count("SELECT rating FROM user_track WHERE tkey='" + kT + "'"), 5);

    // A peer of another group is refused before anything is read.
    auto other = sync_state_with_peer(lan_client(addr(), test_key(9), kPeerId), peer.shared);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message,
              "HTTP status client error (401 Unauthorized) for url (http://" + addr() + "/lan/v1/state)");
}

// Export and merge take about a second each on a large library: both sides run them on a
// connection of their own. The client's exchange goes through while the lock of its shared
// connection (the one the main thread's commands wait for) is held throughout; the server,
// which takes its lock only for the request's authentication, says when a merge changed
// something, and is free of the lock while it does, with its answer still to go.
TEST_F(LanClientTest, StateExchangeTakesNoSharedLock) {
    lib.add_track("/music/a.flac", kT);
    int merged = 0;
    bool lock_free = false;
    *state.on_merged = [&] {
        ++merged;
        // Taking the served connection's lock here, on the request's own thread, ends the
        // program if the route still held it across the merge, and waits for ever if another
        // thread did: it comes back only when the lock is free.
        auto lk = served.lock();
        lock_free = true;
    };
    PeerLib peer;
    peer.lib.add_track("/music/a.flac", kT);
    ASSERT_TRUE(core::record_user_op(peer.lib.db, core::RatingOp{kT, 3}));
    ASSERT_TRUE(core::record_user_op(lib.db, core::FavoriteOp{kT, true}));
    {
        auto held = peer.shared.lock();
        auto exchange = std::async(std::launch::async, [&] {
            return sync_state_with_peer(lan_client(addr(), key, kPeerId), peer.lib.dir.path / "library.db");
        });
        ASSERT_EQ(exchange.wait_for(std::chrono::seconds(50)), std::future_status::ready)
            << "the exchange waits for the shared connection's lock";
        auto applied = exchange.get();
        ASSERT_TRUE(applied) << applied.error().message;
        EXPECT_EQ(*applied, 1u);  // the favourite came back
    }
    EXPECT_EQ(merged, 1);
    EXPECT_TRUE(lock_free);
    EXPECT_EQ(lib.count("SELECT rating FROM user_track WHERE tkey='" + kT + "'"), 3);
    EXPECT_EQ(peer.lib.count("SELECT favorite FROM user_track WHERE tkey='" + kT + "'"), 1);

    // Nothing new either way: the server merges nothing and says nothing.
    auto again = sync_state_with_peer(lan_client(addr(), key, kPeerId), peer.lib.dir.path / "library.db");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(merged, 1);
}

// Each answer of a large library's state builds and frees several times the state's size on the
// worker that serves it: that memory comes back once the answer is sent, answer after answer.
TEST_F(LanClientTest, TheMemoryOfLargeStateAnswersComesBack) {
    set_allocator_policy();  // as the program does first thing
    core::testing::LibraryShape shape;
    shape.tracks = 20'000;
    ASSERT_TRUE(core::testing::generate_library(lib.db, shape));
    std::vector<std::string> tkeys;
    {
        auto st = lib.db.prepare("SELECT tkey FROM tracks ORDER BY id").value();
        while (st.step().value_or(false)) tkeys.push_back(st.text(0));
    }
    ASSERT_TRUE(sync::testing::add_peer_ratings(lib.db, tkeys, "e0e0e0e0e0e0e0e0"));
    const size_t state = serialize_sealed_list(seal_docs(key, export_docs(lib.db).value())).size();
    ASSERT_GT(state, size_t(2) << 20);
    size_t after_first = 0;
    for (int i = 0; i < 10; ++i) {
        // A peer with nothing to give asks for the state.
        auto r = signed_request("POST", "/lan/v1/state", "[]");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
        ASSERT_GT(r->body.size(), state / 2);
        if (i == 0) after_first = anon_bytes();
    }
    // Far above what the allocator keeps between answers (a few megabytes), far below what each
    // answer left behind when its memory stayed (about ten times the state).
    EXPECT_TRUE(quorvel::testing::wait_until([&] { return anon_bytes() < after_first + 4 * state; },
                                             std::chrono::seconds(30), std::chrono::milliseconds(20)))
        << "anonymous memory " << (anon_bytes() >> 20) << " MiB after ten answers of a " << (state >> 20)
        << " MiB state, " << (after_first >> 20) << " MiB after the first";
}

TEST_F(LanClientTest, NowPlayingPushAndCatalogue) {
    std::optional<NowPlaying> got;
    *state.on_now_playing = [&](NowPlaying np) { got = std::move(np); };
    NowPlaying np;
    np.device = kPeerId;
    np.device_name = "Sala";
    np.platform = "linux";
    np.queue = {kT};
    np.playing = true;
    np.at = now_ms();
    np.handoff_from = kServerId;
    np.handoff_at = np.at;
    ASSERT_TRUE(push_now_playing(lan_client(addr(), key, kPeerId), np));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, np);

    lib.add_track("/music/a.flac", kT, "Uno");
    auto items = fetch_catalog(lan_client("http://" + addr(), key, kPeerId));
    ASSERT_TRUE(items) << items.error().message;
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].title, "Uno");
}

TEST(LanClientAnswers, AnswersWithoutTheProofAreRefused) {
    httplib::Server fake;
    fake.Post("/lan/v1/nowplaying", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    auto wrong_proof = [](const httplib::Request& req, httplib::Response& res) {
        // A proof one character longer than the right one.
        res.set_header("x-qvl-proof", lan_server_proof(lan_key(test_key(7)), req.get_header_value("x-qvl-auth")) + "A");
        res.set_content("[]", "application/json");
    };
    fake.Get("/lan/v1/catalog", wrong_proof);
    fake.Get("/lan/v1/file/t1", wrong_proof);
    int port = fake.bind_to_any_port("127.0.0.1");
    std::thread t([&] { fake.listen_after_bind(); });
    while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto c = lan_client("127.0.0.1:" + std::to_string(port), test_key(7), kPeerId);
    NowPlaying np;
    np.device = kPeerId;
    EXPECT_EQ(push_now_playing(c, np).error().message, "bad_server_proof");
    EXPECT_EQ(fetch_catalog(c).error().message, "bad_server_proof");
    // A track's answer is refused before a byte of it is written.
    quorvel::testing::TempDir d;
    EXPECT_EQ(download_track(c, "t1", d / "Song.flac").error().message, "bad_server_proof");
    EXPECT_TRUE(std::filesystem::is_empty(d.path));
    fake.stop();
    t.join();
}

// Each way a peer can make an exchange fail has its own text, the one the sync screen words:
// a refusal without any proof is let through to its status (this device forgotten there, its LAN
// sync off), a proof that is there and wrong is the group's no more than a missing one on a
// success, a redirect is not followed, an answer cut off is told from one that never came.
TEST_F(LanClientTest, EachWayAPeerFailsAnExchangeHasItsOwnText) {
    PeerLib local;
    const auto error_of = [](const Result<uint64_t>& r) { return r ? std::string("(no error)") : r.error().message; };
    const std::string url = "http://" + addr() + "/lan/v1/state";

    // The real server: forgotten here, then its LAN sync off.
    ASSERT_TRUE(upsert_paired_device(lib.db, kPeerId, "Sala", "linux", now_ms()));
    ASSERT_TRUE(block_device(lib.db, kPeerId));
    auto forgotten = sync_state_with_peer(lan_client(addr(), key, kPeerId), local.shared);
    EXPECT_EQ(error_of(forgotten), "HTTP status client error (403 Forbidden) for url (" + url + ")");
    EXPECT_EQ(forgotten ? 0 : forgotten.error().code, 403);
    set([](LanSettings& s) { s.lan_enabled = false; });
    EXPECT_EQ(error_of(sync_state_with_peer(lan_client(addr(), key, kPeerId), local.shared)),
              "HTTP status server error (503 Service Unavailable) for url (" + url + ")");

    // Fakes of a member of the group (the proof is right unless said) that fail otherwise.
    const struct Case {
        const char* how;
        const char* error;  // after "for url (<url>)" or "for url (<url>): " where it has one
    } cases[] = {
        {"wrong proof on a refusal", "bad_server_proof"},
        {"moved", "HTTP status redirection (302 Found) for url ()"},
        {"moved without a proof", "bad_server_proof"},
        {"cut off", "error sending request for url (): Read"},
        {"silent", "error sending request for url (): operation timed out"},
    };
    std::atomic<size_t> now_case = 0;  // set between requests
    httplib::Server fake;
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    fake.Post("/lan/v1/state", [&](const httplib::Request& req, httplib::Response& res) {
        const std::string how = cases[now_case].how;
        const std::string proof = lan_server_proof(lan_key(key), req.get_header_value("x-qvl-auth"));
        if (how == "silent") return release.wait();  // answers nothing until the test ends
        if (how != "moved without a proof")
            res.set_header("x-qvl-proof", how.starts_with("wrong") ? proof + "A" : proof);
        if (how.starts_with("wrong")) {
            res.status = 403;
            return res.set_content(R"({"error":"forgotten"})", "application/json");
        }
        if (how.starts_with("moved")) return res.set_redirect("http://127.0.0.1:1/elsewhere");
        res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
            return offset == 0 && sink.write("[         ", 10);  // then the connection ends
        });
    });
    const int port = fake.bind_to_any_port("127.0.0.1");
    std::thread t([&] { fake.listen_after_bind(); });
    while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string base = "127.0.0.1:" + std::to_string(port);
    for (size_t i = 0; i < std::size(cases); ++i) {
        now_case = i;
        std::string want = cases[i].error;
        if (auto at = want.find("()"); at != std::string::npos) want.insert(at + 1, "http://" + base + "/lan/v1/state");
        auto client = lan_client(base, key, kPeerId);
        client.read_timeout = std::chrono::milliseconds(300);  // the bound a silent peer is given
        EXPECT_EQ(error_of(sync_state_with_peer(client, local.shared)), want) << cases[i].how;
    }
    released.set_value();
    fake.stop();
    t.join();
}

// A track arrives whole under its name, or, cut off, fails worded as the other LAN requests'
// failures are and is not put in place.
TEST(LanClientAnswers, ATrackIsPutInPlaceOnlyWhole) {
    httplib::Server fake;
    const std::string body(3 << 20, 'q');
    fake.Get(R"(/lan/v1/file/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_header("x-qvl-proof", lan_server_proof(lan_key(test_key(7)), req.get_header_value("x-qvl-auth")));
        if (req.matches[1] == "whole") return res.set_content(body, "audio/flac");
        res.set_content_provider(body.size(), "audio/flac", [&](size_t offset, size_t, httplib::DataSink& sink) {
            return offset == 0 && sink.write(body.data(), 1000);  // then the connection ends
        });
    });
    int port = fake.bind_to_any_port("127.0.0.1");
    std::thread t([&] { fake.listen_after_bind(); });
    while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string base = "127.0.0.1:" + std::to_string(port);
    auto c = lan_client(base, test_key(7), kPeerId);
    quorvel::testing::TempDir d;
    ASSERT_TRUE(download_track(c, "whole", d / "a" / "Song.flac"));
    std::ifstream copied(d / "a" / "Song.flac", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), body);
    EXPECT_FALSE(std::filesystem::exists(part_path_for(d / "a" / "Song.flac")));
    auto cut = download_track(c, "cut", d / "b" / "Song.flac");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "error sending request for url (http://" + base + "/lan/v1/file/cut): Read");
    EXPECT_FALSE(std::filesystem::exists(d / "b" / "Song.flac"));
    fake.stop();
    t.join();
}

// A peer that answers every request with `prefix` followed by spaces up to a length (a valid
// JSON text of any length; POSTs may get another length), streamed so the test never holds it
// whole; `key` gives the answers the proof a member of the group would.
class PaddedPeer {
public:
    explicit PaddedPeer(std::optional<Key32> key) {
        auto answer = [this, key](const httplib::Request& req, httplib::Response& res) {
            if (key) res.set_header("x-qvl-proof", lan_server_proof(lan_key(*key), req.get_header_value("x-qvl-auth")));
            const std::string prefix = prefix_;
            const size_t total = req.method == "POST" ? post_length_ : length_;
            sent_ = 0;
            auto piece_at = [this, prefix](size_t offset, size_t length, httplib::DataSink& sink) {
                std::string piece(std::min<size_t>(length, 1 << 16), ' ');
                for (size_t i = 0; i < piece.size() && offset + i < prefix.size(); ++i) piece[i] = prefix[offset + i];
                if (!sink.write(piece.data(), piece.size())) return false;
                sent_ = offset + piece.size();
                return true;
            };
            if (!chunked_) {
                res.set_content_provider(total, "application/json", piece_at);
                return;
            }
            res.set_chunked_content_provider("application/json",
                                             [piece_at, total](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= total) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return piece_at(offset, total - offset, sink);
                                             });
        };
        http_.Get(".*", answer);
        http_.Post(".*", answer);
        port_ = uint16_t(http_.bind_to_any_port("127.0.0.1"));
        thread_ = std::thread([this] { http_.listen_after_bind(); });
        while (!http_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PaddedPeer() {
        http_.stop();
        thread_.join();
    }
    // `chunked`: the answer goes without a declared length.
    void answer(std::string prefix, size_t length, std::optional<size_t> post_length = {}, bool chunked = false) {
        prefix_ = std::move(prefix);
        length_ = length;
        post_length_ = post_length.value_or(length);
        chunked_ = chunked;
    }
    // How much of the last answer's body the peer could write.
    size_t sent() const { return sent_; }
    uint16_t port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server http_;
    std::string prefix_;  // set between requests only
    size_t length_ = 0, post_length_ = 0;
    bool chunked_ = false;
    std::atomic<size_t> sent_ = 0;
    uint16_t port_ = 0;
    std::thread thread_;
};

TEST(LanClientAnswers, AnAnswerIsReadNoFurtherThanItsRouteTakes) {
    PaddedPeer peer(test_key(7));
    PeerLib local;
    const auto c = lan_client(peer.addr(), test_key(7), kPeerId);
    auto error_of = [](const auto& r) { return r ? std::string("(no error)") : r.error().message; };
    auto too_long = [](size_t limit) {
        return "error decoding response body: the answer is longer than " + std::to_string(limit) + " bytes";
    };
    // The state answer is the list of documents the route takes, under the route's limit: a
    // large library's state is past the general 16 MiB.
    peer.answer("[]", kDefaultBodyLimit + (1 << 20));
    auto applied = sync_state_with_peer(c, local.shared);
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(*applied, 0u);
    peer.answer("[]", kStateBodyLimit + 1);
    EXPECT_EQ(error_of(sync_state_with_peer(c, local.shared)), too_long(kStateBodyLimit));
    peer.answer("[]", kDefaultBodyLimit + 1);
    NowPlaying np;
    np.device = kPeerId;
    EXPECT_EQ(error_of(push_now_playing(c, np)), too_long(kDefaultBodyLimit));
    // The catalogue lists a whole library: more than the state's limit, less than a plan's.
    peer.answer("[]", kDefaultBodyLimit + (4 << 20));
    auto items = fetch_catalog(c);
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_TRUE(items->empty());
    peer.answer("[]", kPlanBodyLimit + 1);
    EXPECT_EQ(error_of(fetch_catalog(c)), too_long(kPlanBodyLimit));

    // Anyone may answer at a pairing link's address: a hello past a pairing body's size is not
    // read, though it would read as the link's device.
    PaddedPeer stranger(std::nullopt);
    const std::string hello =
        R"({"app":"quorvel","v":"1","device":"0123456789abcdef","name":"x","group":"abcdefabcdef"})";
    const std::string link =
        pairing_link(std::vector<std::string>{"127.0.0.1"}, stranger.port(), random_bytes16(), "0123456789abcdef", "x");
    stranger.answer(hello, kPairBodyLimit + 1);
    EXPECT_EQ(error_of(pair_with_peer(link, kPeerId, "Sala", "linux", false, 0, {})), too_long(kPairBodyLimit));
    // At the limit it is read, and so is a pairing answer (of the wrong shape here); one byte
    // more of the pairing answer is not.
    stranger.answer(hello, kPairBodyLimit);
    EXPECT_EQ(error_of(pair_with_peer(link, kPeerId, "Sala", "linux", false, 0, {})),
              "error decoding response body: missing field `mode` at line 1 column 87");
    stranger.answer(hello, kPairBodyLimit, kPairBodyLimit + 1);
    EXPECT_EQ(error_of(pair_with_peer(link, kPeerId, "Sala", "linux", false, 0, {})), too_long(kPairBodyLimit));
}

// A member of the group answering a state past the limit: one that declares its length is
// refused before its body is read, one that does not is read to the limit and no further, and
// taking it in holds no more than what came.
TEST(LanClientAnswers, AStatePastTheLimitIsRefusedUnreadOrAtTheLimit) {
    PaddedPeer peer(test_key(7));
    PeerLib local;
    const auto c = lan_client(peer.addr(), test_key(7), kPeerId);
    const std::string too_long =
        "error decoding response body: the answer is longer than " + std::to_string(kStateBodyLimit) + " bytes";
    const size_t declared = 300u << 20;
    peer.answer("[]", declared);
    auto r = sync_state_with_peer(c, local.shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, too_long);
    // What the peer got written (the sockets' buffers hold a few megabytes at most).
    EXPECT_LT(peer.sent(), size_t(32) << 20);

    peer.answer("[]", declared, {}, /*chunked=*/true);
    (void)resident_peak_since_last();
    const size_t before = resident_peak_since_last();  // what the process holds now
    r = sync_state_with_peer(c, local.shared);
    const size_t peak = resident_peak_since_last();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, too_long);
    EXPECT_GE(peer.sent(), kStateBodyLimit);
    EXPECT_LT(peak, before + kStateBodyLimit + (size_t(48) << 20))
        << "peak " << (peak >> 20) << " MiB, " << (before >> 20) << " MiB resident before";
}

TEST_F(LanClientTest, FailedDownloadLeavesTheDestinationAlone) {
    quorvel::testing::TempDir d;
    const auto dest = d / "x" / "Song.flac";
    auto r = download_track(lan_client(addr(), key, kPeerId), kT, dest);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("404 Not Found"), std::string::npos) << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(dest));
    EXPECT_EQ(part_path_for("/m/Song.flac"), "/m/Song.quorvel-part");
    EXPECT_EQ(part_path_for("/m/Song.tar.gz"), "/m/Song.tar.quorvel-part");
    EXPECT_EQ(part_path_for("/m/.hidden"), "/m/.hidden.quorvel-part");
    EXPECT_EQ(part_path_for("/m/Song"), "/m/Song.quorvel-part");
    EXPECT_EQ(lan_client("HTTP://h:1", key, kPeerId).base, "http://HTTP://h:1");
}

TEST_F(LanClientTest, PairingThroughTheLinkHandsOverTheKey) {
    const std::string port = std::to_string(server->port());
    // The first host answers nothing; the second is the serving device.
    auto offer = pairing_start(state, {"127.0.0.2", "127.0.0.1"}, server->port());
    auto peer = pair_with_peer(offer.link, kPeerId, "Sala", "linux", true, 47821, {"192.168.1.9"});
    ASSERT_TRUE(peer) << peer.error().message;
    EXPECT_EQ(peer->key, key);
    EXPECT_EQ(peer->device, kServerId);
    EXPECT_EQ(peer->name, "Cocina");
    EXPECT_EQ(peer->mode, "lan");
    EXPECT_EQ(peer->address, "127.0.0.1:" + port);
    // The session is spent; a garbled link never leaves this device.
    EXPECT_EQ(pair_with_peer(offer.link, kPeerId, "Sala", "linux", false, 0, {}).error().message, "expired");
    EXPECT_EQ(pair_with_peer("not a link", kPeerId, "Sala", "linux", false, 0, {}).error().message, "bad_code");

    // Hosts that are not IPv4 addresses or host names are refused outright.
    const Secret16 secret = random_bytes16();
    for (const char* host : {"127.0.0.1/evil", "user@127.0.0.1", "[::1]", "127.0.0.1:80", "300.1.1.1", "-bad.local"}) {
        const std::string link = pairing_link(std::vector<std::string>{host}, server->port(), secret, kServerId, "x");
        EXPECT_EQ(pair_with_peer(link, kPeerId, "Sala", "linux", false, 0, {}).error().message, "bad_code") << host;
    }
    EXPECT_TRUE(valid_link_host("nas.local"));
    EXPECT_TRUE(valid_link_host("10.0.0.5"));

    // A device that names another id is passed over: nobody answered as the link's device.
    const std::string wrong =
        pairing_link(std::vector<std::string>{"127.0.0.1"}, server->port(), secret, "0123456789abcdef", "x");
    EXPECT_EQ(pair_with_peer(wrong, kPeerId, "Sala", "linux", false, 0, {}).error().message, "unreachable");
    // A wrong secret is refused by the serving device with its own code.
    pairing_start(state, {"127.0.0.1"}, server->port());
    const std::string stale =
        pairing_link(std::vector<std::string>{"127.0.0.1"}, server->port(), secret, kServerId, "x");
    EXPECT_EQ(pair_with_peer(stale, kPeerId, "Sala", "linux", false, 0, {}).error().message, "bad_proof");
    // Switched off: the plain "off" is no code of the pairing route.
    set([](LanSettings& s) { s.lan_enabled = false; });
    auto off = pair_with_peer(stale, kPeerId, "Sala", "linux", false, 0, {});
    EXPECT_NE(off.error().message, "bad_proof");
}

TEST(LocalAddresses, PrivateRangesFirstThenByTextWithoutVirtualAdapters) {
    auto ip = [](unsigned a, unsigned b, unsigned c, unsigned d) {
        return uint32_t((a << 24) | (b << 16) | (c << 8) | d);
    };
    std::vector<std::pair<std::string, uint32_t>> ifs = {
        {"eth0", ip(100, 100, 1, 1)}, {"eth0", ip(172, 32, 0, 1)},     {"wlan0", ip(10, 0, 0, 5)},
        {"eth1", ip(172, 20, 1, 1)},  {"eth2", ip(192, 168, 1, 20)},   {"lo", ip(127, 0, 0, 1)},
        {"eth3", ip(169, 254, 3, 3)}, {"Docker0", ip(192, 168, 5, 5)}, {"VBoxNet1", ip(10, 9, 9, 9)},
        {"vEth7", ip(10, 8, 8, 8)},   {"eth4", ip(10, 0, 0, 12)},      {"eth5", ip(10, 0, 0, 5)},
        {"eth6", ip(10, 0, 0, 2)}};
    EXPECT_EQ(order_ipv4_addrs(ifs), (std::vector<std::string>{"192.168.1.20", "10.0.0.12", "10.0.0.2", "10.0.0.5",
                                                               "172.20.1.1", "172.32.0.1", "100.100.1.1"}));
    EXPECT_EQ(mdns_instance_name("0123456789abcdef"), "quorvel-01234567");
    EXPECT_EQ(mdns_host_name("Living Room PC"), "Living-Room-PC.local.");
}

}  // namespace
