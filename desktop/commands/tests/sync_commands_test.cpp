// The sync, pairing, LAN peer and hand-off commands over real states, with their LAN servers on
// 127.0.0.1 at ports the system chooses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/fs.hpp"
#include "base/time.hpp"
#include "core/library/kv.hpp"
#include "core/scan/rebuild.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/sync_pass.hpp"
#include "desktop/commands/tests/commands_fixture.hpp"
#include "desktop/state/secret_store.hpp"
#include "sync/keys/key_file.hpp"
#include "sync/records/now_playing.hpp"
#include "sync/state/devices.hpp"
#include "sync/state/merge.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;

namespace {

struct LoopbackLan : ::testing::Environment {
    void SetUp() override {
        setenv("QUORVEL_LAN_ADDR", "127.0.0.1", 1);
        setenv("QUORVEL_LAN_PORT", "0", 1);
    }
};
const auto* const kLoopback = ::testing::AddGlobalTestEnvironment(new LoopbackLan);

// A state whose settings can be saved (the token store lives in memory).
struct SyncLib : Lib {
    explicit SyncLib(bool with_player = false) : Lib(with_player) { st->secrets = memory_secret_store(); }
};

uint16_t wait_port(Lib& l) {
    std::optional<uint16_t> port;
    wait_until(
        [&] {
            auto lk = l.st->sync.lock();
            port = lk->lan_port;
            return port.has_value();
        },
        std::chrono::seconds(20));
    return port.value_or(0);
}

TEST(SyncCommands, NewInstallationThenAGroupThatIsLeftAndRecovered) {
    SyncLib lib;
    auto s = lib.ok("sync_status");
    EXPECT_EQ(s.find("joined")->as_bool(), false);
    EXPECT_TRUE(s.find("group")->is_null());
    EXPECT_TRUE(s.find("lanPort")->is_null());
    EXPECT_TRUE(s.find("last")->is_null());
    EXPECT_TRUE(s.find("devices")->as_array().empty());
    EXPECT_TRUE(s.find("paired")->as_array().empty());
    EXPECT_EQ(s.find("incoming")->as_unsigned(), 0u);
    EXPECT_EQ(s.find("inviteOpen")->as_bool(), false);
    EXPECT_EQ(s.find("mode")->as_string(), "phrase");
    EXPECT_EQ(lib.err("sync_now"), "not_joined");
    EXPECT_EQ(lib.err("recovery_export"), "not_joined");

    ASSERT_TRUE(lib.call("sync_start"));
    s = lib.ok("sync_status");
    EXPECT_TRUE(s.find("joined")->as_bool());
    EXPECT_EQ(s.find("mode")->as_string(), "lan");
    EXPECT_EQ(s.find("group")->as_string().size(), 6u);
    EXPECT_TRUE(sync::load_sync_key(lib.dir.path));
    const uint16_t port = wait_port(lib);
    ASSERT_NE(port, 0);
    httplib::Client c("127.0.0.1", port);
    EXPECT_EQ(c.Get("/lan/v1/hello")->status, 200);

    // A pass with nobody to reach still empties the outbox and stamps the time.
    auto pass = lib.ok("sync_now");
    EXPECT_EQ(json::print(pass), "{\"lan\":[]}");
    EXPECT_FALSE(lib.ok("sync_status").find("last")->is_null());

    const std::string code = lib.ok("recovery_export").as_string();
    const std::string group = s.find("group")->as_string();
    ASSERT_TRUE(lib.call("sync_leave"));
    s = lib.ok("sync_status");
    EXPECT_FALSE(s.find("joined")->as_bool());
    EXPECT_EQ(s.find("lanPort")->as_unsigned(), port);  // the service keeps running, refusing
    auto off = c.Get("/lan/v1/hello");
    EXPECT_EQ(off->status, 503);
    EXPECT_EQ(off->body, "off");
    EXPECT_FALSE(sync::load_sync_key(lib.dir.path));

    EXPECT_EQ(lib.err("recovery_import", R"({"text":"QVL1-nonsense"})"), "bad_recovery");
    ASSERT_TRUE(lib.call("recovery_import", json::print(json::Value(json::Value::Object{{"text", code}}))));
    EXPECT_EQ(lib.ok("sync_status").find("group")->as_string(), group);
    EXPECT_EQ(c.Get("/lan/v1/hello")->status, 200);
}

TEST(SyncCommands, PeersByAddress) {
    SyncLib lib;
    for (const char* a : {"192.168.1.20", "nas.local:8080", "  host ", "host", "192.168.1.20:47821"})
        ASSERT_TRUE(lib.call("lan_add_peer", json::print(json::Value(json::Value::Object{{"addr", a}})))) << a;
    EXPECT_EQ(lib.err("lan_add_peer", R"({"addr":"   "})"), "empty");
    auto lk = lib.st->settings.lock();
    EXPECT_EQ(lk->peers, (std::vector<std::string>{"192.168.1.20:47821", "nas.local:8080", "host:47821"}));
}

TEST(SyncCommands, PassAnswerHasItsMembersInOrderAndTextsEscaped) {
    json::Value lan = json::Value::array();
    json::Value peer = json::Value::object();
    peer["peer"] = "10.0.0.2:4\"1";
    peer["error"] = "bad \\ \"proof\"\n";
    lan.push_back(std::move(peer));
    struct Case {
        std::optional<AccountPass> account;
        std::string answer;
    } cases[] = {
        {std::nullopt, R"({"lan":[]})"},
        {AccountPass(sync::AccountSyncReport{3, 2, 1, 0}),
         R"({"account":{"downloaded":3,"applied":2,"uploaded":1,"conflicts":0},"lan":[]})"},
        {AccountPass(std::unexpect, "sync: \"HTTP\" \\ 5\x01\t"),
         R"({"accountError":"sync: \"HTTP\" \\ 5\u0001\t","lan":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(sync_pass_answer(c.account, json::Value::array()), c.answer);
    EXPECT_EQ(sync_pass_answer(std::nullopt, lan),
              R"({"lan":[{"error":"bad \\ \"proof\"\n","peer":"10.0.0.2:4\"1"}]})");
}

TEST(SyncCommands, PairingByCodeJoinsTheGroupAndBothSidesKnowEachOther) {
    SyncLib a, b;
    {
        auto lk = a.st->settings.lock();
        lk->device_name = "Cocina";
    }
    {
        auto lk = b.st->settings.lock();
        lk->device_name = "Sala <i>";
    }
    {
        auto lk = a.st->settings.lock();
        lk->lan_enabled = false;
    }
    EXPECT_EQ(a.err("pair_start"), "lan_off");
    EXPECT_FALSE(sync::load_sync_key(a.dir.path));  // nothing was made
    {
        auto lk = a.st->settings.lock();
        lk->lan_enabled = true;
    }
    auto offer = a.ok("pair_start");
    ASSERT_TRUE(offer.is_object());
    EXPECT_TRUE(offer.find("svg")->as_string().starts_with("<svg"));
    EXPECT_EQ(json::print(*offer.find("hosts")), "[\"127.0.0.1\"]");
    const int64_t expires = int64_t(offer.find("expires")->as_unsigned());
    EXPECT_GT(expires, now_ms() + 590'000);
    EXPECT_TRUE(a.ok("sync_status").find("inviteOpen")->as_bool());

    EXPECT_EQ(b.err("sync_join_code", R"({"code":"nothing"})"), "bad_code");
    auto name = b.ok("sync_join_code", json::print(json::Value(json::Value::Object{{"code", *offer.find("text")}})));
    EXPECT_EQ(name.as_string(), "Cocina");
    // The join starts a pass of its own in the background; what follows counts the passes the
    // test asks for, so that one must have run first.
    ASSERT_TRUE(wait_until([&] { return b.st->sync.lock()->last.has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(a.ok("sync_status").find("group")->as_string(), b.ok("sync_status").find("group")->as_string());
    auto sa = a.ok("sync_status");
    EXPECT_EQ(sa.find("pairedFlash")->as_string(), "Sala <i>");
    EXPECT_FALSE(sa.find("inviteOpen")->as_bool());
    ASSERT_EQ(sa.find("paired")->as_array().size(), 1u);
    auto sb = b.ok("sync_status");
    EXPECT_EQ(sb.find("paired")->as_array()[0].find("name")->as_string(), "Cocina");
    const std::string a_addr = "127.0.0.1:" + std::to_string(sa.find("lanPort")->as_unsigned());
    EXPECT_EQ(json::print(*sb.find("peers")), "[\"" + a_addr + "\"]");
    // The used code is spent.
    EXPECT_EQ(b.err("sync_join_code", json::print(json::Value(json::Value::Object{{"code", *offer.find("text")}}))),
              "expired");

    // A rating and a title correction made on B reach A with B's sync pass. A's server merges
    // them, rebuilds for the correction and tells its page before it answers.
    const int64_t tb = b.track({.tkey = "t1cccccccccccccccccccccccc"});
    a.track({.tkey = "t1cccccccccccccccccccccccc"});
    ASSERT_TRUE(b.call("rate", "{\"id\":" + std::to_string(tb) + ",\"value\":4}"));
    b.ok("tag_edit",
         "{\"req\":{\"ids\":[" + std::to_string(tb) + "],\"edit\":{\"title\":\"Nuevo\"},\"write_files\":false}}");
    {
        auto lk = a.st->db.lock();
        ASSERT_TRUE(core::rebuild_library(*lk));  // nothing is due on A before the pass
    }
    const std::string rebuilt =
        "SELECT count(*) FROM kv WHERE k='rebuild' AND v='" + std::string(core::kRebuildDone) + "'";
    ASSERT_EQ(a.scalar(rebuilt), 1);
    recorder(*a.st).clear();
    // The join's pass set the times below already: from nothing again, beside a file plan's counts.
    a.run("UPDATE paired_devices SET last_sync=0, stats='{\"download\":1,\"upload\":2}'");
    b.run("UPDATE paired_devices SET last_sync=0");
    const int64_t before_pass = now_ms();
    auto pass = b.ok("sync_now");
    EXPECT_EQ(json::print(*pass.find("lan")).find("\"error\""), std::string::npos) << json::print(pass);
    // Both keep the time of the exchange for the other, the one that answered and the one that
    // asked; the counts of the last file plan stay.
    EXPECT_GE(a.scalar("SELECT last_sync FROM paired_devices"), before_pass);
    EXPECT_GE(b.scalar("SELECT last_sync FROM paired_devices"), before_pass);
    // The one that only asked saw the other in its answer: "seen" is as recent as "last sync".
    EXPECT_GE(b.scalar("SELECT last_seen FROM paired_devices"), before_pass);
    EXPECT_EQ(json::print(*a.ok("sync_status").find("paired")->as_array()[0].find("stats")),
              R"({"download":1,"upload":2})");
    EXPECT_EQ(a.scalar("SELECT rating FROM user_track WHERE tkey='t1cccccccccccccccccccccccc'"), 4);
    EXPECT_EQ(a.scalar("SELECT count(*) FROM corrections WHERE value='Nuevo'"), 1);
    EXPECT_EQ(a.scalar(rebuilt), 1);  // the correction made a rebuild due, and it ran
    EXPECT_EQ(recorder(*a.st).named("library").size(), 1u);
    // A pass that brings nothing new tells A's page nothing.
    recorder(*a.st).clear();
    b.ok("sync_now");
    EXPECT_TRUE(recorder(*a.st).named("library").empty());

    // Forgetting B keeps its row blocked: it is no longer listed and A refuses it. B tells that
    // refusal as what it reads as, not as a proof that does not match, and its row for A says A
    // refused it since the last sync; nothing B holds of A changes for it.
    const std::string b_id = sa.find("paired")->as_array()[0].find("id")->as_string();
    ASSERT_TRUE(a.call("paired_forget", "{\"id\":\"" + b_id + "\"}"));
    EXPECT_TRUE(a.ok("sync_status").find("paired")->as_array().empty());
    const int64_t synced_on_b = b.scalar("SELECT last_sync FROM paired_devices");
    const int64_t before_refusal = now_ms();
    const std::string refused = json::print(*b.ok("sync_now").find("lan"));
    EXPECT_NE(refused.find("HTTP status client error (403 Forbidden) for url (http://" + a_addr + "/lan/v1/state)"),
              std::string::npos)
        << refused;
    const json::Value row = b.ok("sync_status").find("paired")->as_array().at(0);
    ASSERT_TRUE(row.find("refused")->is_integer()) << json::print(row);
    EXPECT_GE(int64_t(row.find("refused")->as_unsigned()), before_refusal);
    EXPECT_EQ(int64_t(row.find("last_sync")->as_unsigned()), synced_on_b);
    EXPECT_EQ(b.scalar("SELECT last_sync FROM paired_devices"), synced_on_b);

    // A, which forgot B, no longer syncs with it either, though it knows its address now: its
    // pass says so, and B hears nothing from it.
    const std::string b_addr = "127.0.0.1:" + std::to_string(wait_port(b));
    ASSERT_TRUE(a.call("lan_add_peer", json::print(json::Value(json::Value::Object{{"addr", b_addr}}))));
    const int64_t a_seen_on_b = b.scalar("SELECT last_seen FROM paired_devices");
    const std::string left_out = json::print(*a.ok("sync_now").find("lan"));
    EXPECT_EQ(left_out, R"([{"error":"forgotten_here","peer":")" + b_addr + R"("}])");
    EXPECT_EQ(b.scalar("SELECT last_seen FROM paired_devices"), a_seen_on_b);
}

TEST(SyncCommands, HandoffRebuildsTheQueueFromTheLocalLibrary) {
    SyncLib lib(true);
    const std::vector<std::string> keys = {"t1k0", "t1k1", "t1k2", "t1k3", "t1k4"};
    // Real files, so that the player really starts where the other device was.
    for (const auto& k : {keys[0], keys[2], keys[4]}) {
        const std::string path = (lib.dir / (k + ".flac")).string();
        ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i sine=d=60 -ar 44100 '" + path + "'").c_str()), 0);
        lib.track({.path = path, .tkey = k});
    }
    sync::NowPlaying np;
    np.device = "00112233aabbccdd";
    np.device_name = "Sala";
    np.queue = keys;
    np.index = 2;
    np.position_ms = 40'000;
    np.playing = false;
    np.at = now_ms() - 600'000;
    lib.run(
        "INSERT INTO devices(id, name, platform, last_seen, now_playing) VALUES(?,?,?,?,?)",
        {std::string(np.device), std::string("Sala"), std::string("linux"), int64_t{1}, sync::write_now_playing(np)});
    EXPECT_EQ(lib.err("handoff", R"({"device":"00112233AABBCCDD"})"), "no_session");
    EXPECT_EQ(lib.ok("handoff", R"({"device":"00112233aabbccdd"})").as_bool(), true);
    {
        auto lk = lib.st->queue.lock();
        ASSERT_EQ(lk->size(), 3u);
        EXPECT_EQ(lk->tracks()[1].tkey, "t1k2");
    }
    {
        auto lk = lib.st->sync.lock();
        EXPECT_EQ(lk->handoff_from, "00112233aabbccdd");
        EXPECT_TRUE(lk->publish_now_playing);
    }
    wait_until([&] { return lib.st->player->status().index == std::optional<size_t>(1); }, std::chrono::seconds(10));
    EXPECT_EQ(lib.st->player->status().index, std::optional<size_t>(1));
    // The paused record resumes at its position (the player reports what is heard, a little behind).
    EXPECT_NEAR(double(lib.st->player->status().position_ms), 40'000.0, 2'000.0);

    np.queue = {"t1none"};
    lib.run("UPDATE devices SET now_playing=?", {sync::write_now_playing(np)});
    EXPECT_EQ(lib.ok("handoff", R"({"device":"00112233aabbccdd"})").as_bool(), false);
}

// The continue card and the list of paired computers name another device by the name it goes
// by now: its newest record's (not that of a record come later but made earlier), unless it paired
// since under another. This computer's own record, left by a pause, takes a new name at once with
// a newer stamp, so that the group and the account's copy take it as the newer record; a playing
// one is left to the next write of the status thread, which carries the name in effect.
TEST(SyncCommands, ADeviceGoesByTheNameItHasNow) {
    SyncLib lib;
    sync::NowPlaying np;
    np.device = "00112233aabbccdd";
    np.device_name = "vm";
    np.at = 1'000'000;
    // The row's name is that of a record come later, made before the one stored.
    lib.run("INSERT INTO devices(id, name, platform, last_seen, now_playing) VALUES(?,?,?,?,?)",
            {np.device, std::string("older"), std::string("linux"), np.at, sync::write_now_playing(np)});
    const struct Case {
        std::optional<int64_t> paired_at;
        const char* name;
    } cases[] = {{std::nullopt, "vm"}, {np.at - 1, "vm"}, {np.at + 1, "Desktop A"}};
    for (const Case& c : cases) {
        lib.run("DELETE FROM paired_devices");
        if (c.paired_at)
            lib.run("INSERT INTO paired_devices(id, name, paired_at, last_seen) VALUES(?,?,?,?)",
                    {np.device, std::string("Desktop A"), *c.paired_at, *c.paired_at});
        const auto status = lib.ok("sync_status");
        auto devices = status.find("devices")->as_array();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].find("name")->as_string(), c.name) << c.paired_at.value_or(-1);
        auto paired = status.find("paired")->as_array();
        ASSERT_EQ(paired.size(), c.paired_at ? 1u : 0u);
        if (c.paired_at) EXPECT_EQ(paired[0].find("name")->as_string(), c.name) << *c.paired_at;
    }

    sync::NowPlaying own = np;
    own.device = "ffeeddccbbaa9988";
    own.position_ms = 42'000;
    own.handoff_from = np.device;
    own.handoff_at = np.at - 5;
    auto rename = [&](const char* name) {
        json::Value page = *lib.ok("app_info").find("settings");
        page["device_name"] = name;
        ASSERT_TRUE(lib.call("settings_set", "{\"settings\":" + json::print(page) + "}"));
    };
    auto stored = [&] {
        auto lk = lib.st->db.lock();
        return sync::load_now_playing_local(*lk).value_or(sync::NowPlaying{});
    };
    {
        auto lk = lib.st->db.lock();
        sync::store_now_playing_local(*lk, own);
    }
    const int64_t before = now_ms();
    rename("Desktop A");
    const sync::NowPlaying renamed = stored();
    EXPECT_EQ(renamed.device_name, "Desktop A");
    EXPECT_GE(renamed.at, before);
    // The copy a peer or the account holds gives way to it; nothing else of it changed, the
    // take-over it names included (so no peer takes it for a new one).
    EXPECT_TRUE(
        std::get<sync::NowPlayingDoc>(sync::merge_docs_tree(sync::NowPlayingDoc{own}, sync::NowPlayingDoc{renamed}))
            .np == renamed);
    sync::NowPlaying expect = own;
    expect.device_name = "Desktop A";
    expect.at = renamed.at;
    EXPECT_TRUE(renamed == expect);

    own.playing = true;
    {
        auto lk = lib.st->db.lock();
        sync::store_now_playing_local(*lk, own);
    }
    rename("Desktop B");
    EXPECT_TRUE(stored() == own);  // its position is the status thread's to carry forward
}

// A sync.key that holds no key (cut short, too long, a folder, a named pipe) reads as "not set
// up"; start-up moves it aside at once, exactly as it was, under the name the screen is told, and
// the screen is told until it says it has drawn it. A command that writes a key or leaves the
// group finds it there. One that cannot be moved stays as it is, and is not written over.
TEST(SyncCommands, AnUnreadableKeyIsKeptAsideAtStartAndSaidUntilTheScreenDrewIt) {
    namespace fs = std::filesystem;
    const struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* command;
    } cases[] = {
        {"7 bytes", [](const fs::path& p) { ASSERT_TRUE(atomic_write(p, "0123456")); }, "sync_start"},
        {"33 bytes", [](const fs::path& p) { ASSERT_TRUE(atomic_write(p, std::string(33, 'k'))); }, "sync_start"},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "sync_start"},
        {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "sync_start"},
        {"7 bytes, left", [](const fs::path& p) { ASSERT_TRUE(atomic_write(p, "0123456")); }, "sync_leave"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncLib lib;
        const fs::path file = lib.dir / "sync.key";
        c.make(file);
        const auto before = fs::symlink_status(file).type();
        const std::string bytes = fs::is_regular_file(file) ? read_file(file).value() : "";
        LoadedSyncKey loaded = load_sync_key_checked(lib.dir.path);
        ASSERT_FALSE(loaded.key);
        ASSERT_TRUE(loaded.unreadable);
        const std::string kept_as = loaded.unreadable->kept_as;
        EXPECT_TRUE(kept_as.starts_with("sync.key.unreadable-")) << kept_as;
        EXPECT_EQ(fs::symlink_status(file).type(), before);  // reading moves nothing
        {
            MutexLock lk(lib.st->sync_key_mu);
            lib.st->sync_key_unreadable = loaded.unreadable;
        }
        keep_unreadable_files(*lib.st);
        EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        EXPECT_EQ(fs::symlink_status(lib.dir / kept_as).type(), before);
        if (before == fs::file_type::regular) EXPECT_EQ(read_file(lib.dir / kept_as).value(), bytes);

        // Asked before the screen draws it (another window, another screen), it is still there.
        for (int asked = 0; asked < 2; ++asked) {
            auto status = lib.ok("sync_status");
            EXPECT_FALSE(status.find("joined")->as_bool());
            EXPECT_EQ(status.find("keyUnreadable")->as_string(), kept_as);
            EXPECT_TRUE(status.find("keyUnreadableStays")->is_null());
        }
        ASSERT_TRUE(lib.call("notice_seen", R"({"notice":"sync_key"})"));
        EXPECT_TRUE(lib.ok("sync_status").find("keyUnreadable")->is_null());
        EXPECT_NE(lib.err("notice_seen", R"({"notice":"elsewhere"})"), "");

        ASSERT_TRUE(lib.call(c.command));
        EXPECT_EQ(fs::symlink_status(lib.dir / kept_as).type(), before);
        if (before == fs::file_type::regular) EXPECT_EQ(read_file(lib.dir / kept_as).value(), bytes);
        if (std::string_view(c.command) == "sync_start") {
            EXPECT_TRUE(lib.ok("sync_status").find("joined")->as_bool());
            EXPECT_TRUE(sync::load_sync_key(lib.dir.path));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
        }
    }

    // Every name it could be kept under taken: it stays where it is, the screen says why, and
    // "Turn on sync" does not write over it.
    SyncLib lib;
    ASSERT_TRUE(atomic_write(lib.dir / "sync.key", "0123456"));
    UnreadableFile u = unreadable_file("sync.key", "x");
    u.kept_as = "sync.key.unreadable-same";
    for (int n = 1; n < 100; ++n)
        ASSERT_TRUE(atomic_write(lib.dir / (n == 1 ? u.kept_as : u.kept_as + "-" + std::to_string(n)), "taken"));
    {
        MutexLock lk(lib.st->sync_key_mu);
        lib.st->sync_key_unreadable = u;
    }
    keep_unreadable_files(*lib.st);
    auto status = lib.ok("sync_status");
    EXPECT_TRUE(status.find("keyUnreadable")->is_null());
    EXPECT_FALSE(status.find("keyUnreadableStays")->as_string().empty());
    EXPECT_NE(lib.err("sync_start").find("could not be kept aside"), std::string::npos);
    EXPECT_EQ(read_file(lib.dir / "sync.key").value(), "0123456");
}

}  // namespace
