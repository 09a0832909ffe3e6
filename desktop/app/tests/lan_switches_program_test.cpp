// One real program in a sync group (its key in the data folder) with its LAN server on 127.0.0.1,
// asked by a peer through signed requests while the user changes the sharing settings on the
// page: each change reaches the running server at once, without a restart of the program.
#include <httplib.h>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "desktop/app/tests/program_harness.hpp"
#include "sync/tests/lan_fixture.hpp"

using namespace quorvel::program_test;
using quorvel::sync::lan::testing::auth_value;

namespace {

const std::string kSyncNav = "//nav//button[.//span[normalize-space(.)='Devices & sync']]";
const std::string kSettingsNav = "//nav//button[.//span[normalize-space(.)='Settings']]";

std::string switch_labelled(const std::string& text) {
    return "//label[contains(normalize-space(.), '" + text + "')]/input[@type='checkbox']";
}

// A peer of the group asking the program's LAN server, signing as the devices of the group do.
struct Peer {
    quorvel::sync::Key32 key;
    int port = 0;

    struct Answer {
        int status = -1;  // -1: no answer at all
        std::string body;
    };
    Answer ask(const std::string& method, const std::string& target, const std::string& body = {},
               const std::string& type = "application/octet-stream", bool sign = true) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(std::chrono::seconds(60));
        httplib::Headers h;
        if (sign) h.emplace("x-qvl-auth", auth_value(key, method, target));
        httplib::Result r = method == "GET"   ? c.Get(target, h)
                            : method == "PUT" ? c.Put(target, h, body, type)
                                              : c.Post(target, h, body, type);
        if (!r) return {};
        return {r->status, r->body};
    }
    Answer hello() const { return ask("GET", "/lan/v1/hello", {}, {}, false); }
    std::string hello_name() const {
        Answer a = hello();
        json j = json::parse(a.body, nullptr, false);
        return a.status == 200 && j.is_object() ? j.value("name", "") : "";
    }
};

}  // namespace

TEST(Program, SharingSwitchesReachTheRunningLanServer) {
    constexpr auto kLong = 60s;
    Fixture f;
    Peer peer;
    peer.key.fill(0x2a);
    std::ofstream(f.data / "sync.key", std::ios::binary) << std::string(32, '\x2a');
    // Sync on the local network is off when the program starts.
    std::ofstream(f.data / "settings.json") << R"({"lan_enabled": false, "device_name": "Kitchen"})";
    g_setenv("QUORVEL_LAN_ADDR", "127.0.0.1", TRUE);
    g_setenv("QUORVEL_LAN_PORT", "0", TRUE);
    Driver d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }, kLong));
    auto lan_port = [&] {
        json s = status_of(d);
        return s.is_object() && s.value("lanPort", json()).is_number() ? s["lanPort"].get<int>() : 0;
    };
    ASSERT_TRUE(d.click(kSyncNav));
    ASSERT_TRUE(eventually([&] { return d.has(switch_labelled("Sync on the local network")); }, kLong));
    EXPECT_EQ(lan_port(), 0);  // nothing listened while it was off

    // Switched on, the server starts and says who it is.
    ASSERT_TRUE(d.click(switch_labelled("Sync on the local network")));
    ASSERT_TRUE(eventually([&] { return (peer.port = lan_port()) > 0; }, kLong));
    ASSERT_TRUE(eventually([&] { return peer.hello_name() == "Kitchen"; }, kLong)) << peer.hello().body;

    // Sharing on (the default): the catalogue and the files.
    Peer::Answer catalog = peer.ask("GET", "/lan/v1/catalog");
    ASSERT_EQ(catalog.status, 200) << catalog.body;
    std::string tkey;
    for (const auto& it : json::parse(catalog.body))
        if (it.value("title", "") == "Song 2") tkey = it.value("tkey", "");
    ASSERT_FALSE(tkey.empty()) << catalog.body;
    Peer::Answer file = peer.ask("GET", "/lan/v1/file/" + tkey);
    EXPECT_EQ(file.status, 200);
    EXPECT_TRUE(file.body == read_text(f.track(2)));

    // A new sync folder: what a peer sends lands there.
    quorvel::testing::TempDir other;
    const fs::path folder = other / "Shared";
    fs::create_directories(folder);
    ASSERT_EQ(d.invoke("sync_folder_set", {{"path", folder.string()}}), json({{"ok", nullptr}}));
    const std::string content = read_text(f.track(1)), rel = "From peer/Sent.flac";
    const std::string query = "id=note1&size=" + std::to_string(content.size()) +
                              "&r=" + quorvel::base64url_encode(rel) + "&sha=" + quorvel::sha256_hex(content);
    Peer::Answer put = peer.ask("PUT", "/lan/v2/upload?" + query + "&offset=0", content);
    EXPECT_EQ(put.status, 200) << put.body;
    Peer::Answer finished = peer.ask("POST", "/lan/v2/upload/finish?" + query);
    EXPECT_EQ(finished.status, 200) << finished.body;
    EXPECT_TRUE(read_text(folder / rel) == content);

    // "Share my music" off: neither the catalogue nor a file is served any longer.
    ASSERT_TRUE(d.click(switch_labelled("Share my music")));
    EXPECT_TRUE(eventually([&] { return peer.ask("GET", "/lan/v1/catalog").status == 403; }, kLong));
    file = peer.ask("GET", "/lan/v1/file/" + tkey);
    EXPECT_EQ(file.status, 403);
    EXPECT_TRUE(file.body.empty());
    EXPECT_EQ(peer.hello().status, 200);  // sync itself goes on

    // A new device name reaches hello.
    ASSERT_TRUE(d.click(kSettingsNav));
    const std::string name_field = "//label[.//span[starts-with(normalize-space(.), 'Name of this computer')]]//input";
    ASSERT_TRUE(d.type(name_field, "Study"));
    ASSERT_TRUE(d.type(name_field, "\uE007", false));  // Enter leaves the field, which saves it
    EXPECT_TRUE(eventually([&] { return peer.hello_name() == "Study"; }, kLong)) << peer.hello().body;
    // A name of 10 MB sent as the page sends settings is refused with its reason, and hello
    // keeps the name it had.
    json refused = d.async(R"(
        const ipc = window.webkit.messageHandlers.ipc;
        ipc.postMessage({cmd: 'app_info', args: {}})
           .then((info) => {
             if (typeof info === 'string') info = JSON.parse(info);
             const settings = {...info.settings, device_name: 'n'.repeat(10 * 1024 * 1024)};
             return ipc.postMessage({cmd: 'settings_set', args: {settings}});
           })
           .then((r) => done({ok: r}), (e) => done({err: String(e && e.message || e)}));)");
    EXPECT_EQ(refused.value("err", ""),
              "invalid args `settings` for command `settings_set`: `device_name` is longer than 4096 bytes")
        << refused.dump().substr(0, 300);
    EXPECT_EQ(peer.hello_name(), "Study");
    EXPECT_EQ(f.settings().value("device_name", ""), "Study");

    // Sync on the local network off: every request gets "off", the server stays where it was.
    ASSERT_TRUE(d.click(kSyncNav));
    ASSERT_TRUE(d.click(switch_labelled("Sync on the local network")));
    EXPECT_TRUE(eventually([&] { return peer.hello().status == 503; }, kLong));
    EXPECT_EQ(peer.hello().body, "off");
    Peer::Answer state = peer.ask("GET", "/lan/v1/state");
    EXPECT_EQ(state.status, 503);
    EXPECT_EQ(state.body, "off");
    EXPECT_EQ(lan_port(), peer.port);

    EXPECT_EQ(f.settings().value("lan_enabled", true), false);
    EXPECT_EQ(f.settings().value("serve_files", true), false);
    EXPECT_EQ(f.settings().value("device_name", ""), "Study");
}
