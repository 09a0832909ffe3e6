// Two real programs of one sync group, each linked to the same fake account service on
// 127.0.0.1 and with the local network off: what one rates and lists reaches the other through
// the service alone, and the service never holds a title, rating or playlist name in the clear.
#include "desktop/app/tests/program_harness.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/keys/key_file.hpp"
#include "sync/testing/fake_account_service.hpp"

using namespace quorvel::program_test;
using quorvel::sync::testing::FakeAccountService;

namespace {

std::vector<std::string> rows(const fs::path& db_path, const std::string& sql) {
    std::vector<std::string> out;
    auto db = quorvel::core::open_library(db_path);
    if (!db) return out;
    auto st = db->prepare_uncached(sql);
    if (!st) return out;
    while (st->step().value_or(false)) {
        std::string row;
        for (int c = 0; c < st->column_count(); ++c) row += (c ? "|" : "") + (st->is_null(c) ? "~" : st->text(c));
        out.push_back(row);
    }
    return out;
}

// A session bus of its own for the second program: on one bus the second start would hand its
// arguments to the first and end (one program per user session).
struct PrivateBus {
    std::string address;
    pid_t pid = 0;
    PrivateBus() {
        Ran r = run_sync({"dbus-daemon",
                          "--config-file=" + std::string(QUORVEL_SOURCE_DIR) + "/desktop/shell/tests/session-bus.conf",
                          "--fork", "--print-address=1", "--print-pid=1"});
        std::istringstream in(r.out);
        std::string pid_text;
        std::getline(in, address);
        std::getline(in, pid_text);
        if (!pid_text.empty()) pid = static_cast<pid_t>(std::stol(pid_text));
    }
    ~PrivateBus() {
        if (pid > 0) kill(pid, SIGTERM);
    }
};

// One program with its own data folder and library, already in the group (the key in place, as
// after pairing) and with LAN sync off, so that nothing passes between the two directly.
struct Device {
    Fixture fx;
    std::unique_ptr<Driver> d;
    Device(const FakeAccountService& svc, const quorvel::sync::Key32& key, const std::string& name,
           const PrivateBus* bus = nullptr) {
        EXPECT_TRUE(quorvel::sync::store_sync_key(fx.data, key));
        std::ofstream(fx.data / "settings.json")
            << json({{"lan_enabled", false}, {"peers", json::array()}, {"device_name", name}}).dump();
        g_setenv("QUORVEL_ACCOUNT_API", svc.base().c_str(), TRUE);
        const char* own = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string saved = own ? own : "";
        if (bus) g_setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), TRUE);
        d = std::make_unique<Driver>();
        if (bus) g_setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), TRUE);
    }
    fs::path db() const { return fx.data / "library.db"; }
    int64_t id_of(const std::string& title) {
        auto r = rows(db(), "SELECT id FROM tracks WHERE title='" + title + "'");
        return r.empty() ? -1 : std::stoll(r[0]);
    }
    json ok(const std::string& cmd, const json& args = json::object()) {
        json r = d->invoke(cmd, args);
        EXPECT_TRUE(r.is_object() && r.contains("ok")) << cmd << " " << r.dump();
        return r.is_object() && r.contains("ok") ? r["ok"] : json();
    }
};

}  // namespace

TEST(Program, TwoDevicesSyncThroughTheAccountServiceOnly) {
    FakeAccountService svc;
    const quorvel::sync::Key32 key = quorvel::sync::random_key32();
    Device a(svc, key, "Portátil");
    ASSERT_TRUE(a.d->ok());
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    Device b(svc, key, "Sobremesa", &bus);
    ASSERT_TRUE(b.d->ok());
    ASSERT_TRUE(eventually([&] { return a.fx.track_count() == 4 && b.fx.track_count() == 4; }, 60s));

    // Linking: the first binds the group's key to the account, the second finds it there.
    for (Device* dev : {&a, &b}) {
        json offer = dev->ok("account_link_start");
        EXPECT_EQ(offer.value("userCode", ""), "WXYZ-1234");
        EXPECT_TRUE(offer.value("qr", "").starts_with("<svg"));
        EXPECT_EQ(dev->ok("account_link_poll"), "linked");
        // The token is in the keyring (or memory), never in the settings file.
        EXPECT_EQ(read_text(dev->fx.data / "settings.json").find("tok-0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(dev->fx.settings().value("account_token", json("x")).is_null());
        EXPECT_EQ(dev->fx.settings().value("sync_mode", ""), "account");
    }

    // A rates one song and makes a playlist; B rates another.
    a.ok("rate", {{"id", a.id_of("Song 1")}, {"value", 5}});
    a.ok("playlist_create", {{"name", "Viaje en tren"},
                             {"kind", "static"},
                             {"rules", nullptr},
                             {"ids", {a.id_of("Song 2"), a.id_of("Song 3")}}});
    b.ok("rate", {{"id", b.id_of("Song 3")}, {"value", 2}});

    json pa = a.ok("sync_now");
    ASSERT_TRUE(pa.contains("account")) << pa.dump();
    EXPECT_EQ(pa["lan"], json::array());
    json pb = b.ok("sync_now");
    ASSERT_TRUE(pb.contains("account")) << pb.dump();
    EXPECT_GT(pb["account"]["applied"].get<int>(), 0);
    a.ok("sync_now");

    const std::string ratings =
        "SELECT t.title, u.rating FROM user_track u JOIN tracks t ON t.tkey=u.tkey "
        "WHERE u.rating IS NOT NULL ORDER BY 1";
    const std::string lists =
        "SELECT p.name, t.title FROM playlists p JOIN playlist_items i ON i.playlist=p.id "
        "JOIN tracks t ON t.tkey=i.tkey ORDER BY i.pos";
    EXPECT_EQ(rows(a.db(), ratings), (std::vector<std::string>{"Song 1|5", "Song 3|2"}));
    EXPECT_EQ(rows(b.db(), ratings), rows(a.db(), ratings));
    EXPECT_EQ(rows(b.db(), lists), (std::vector<std::string>{"Viaje en tren|Song 2", "Viaje en tren|Song 3"}));
    EXPECT_EQ(rows(b.db(), lists), rows(a.db(), lists));

    // What the service keeps is sealed: no title, name, rating or document key in the clear.
    const std::string stored = svc.stored_text();
    EXPECT_GT(stored.size(), 1000u);
    for (const char* plain :
         {"Song 1", "Song 3", "Viaje", "tren", "Artist A", "Album X", "rating", "Portátil", "Sobremesa", "\"r\":"})
        EXPECT_EQ(stored.find(plain), std::string::npos) << plain;
    // And the programs never spoke to each other: every request the service saw came from them,
    // and neither program serves the LAN.
    for (const auto& s : svc.seen()) EXPECT_TRUE(s.target.starts_with("/v1/app/")) << s.target;
}
