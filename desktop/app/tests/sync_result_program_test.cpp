// One real program in a sync group with computers added by hand, all failing a sync, each its own
// way: at one address nothing listens, one answers 401 (it no longer takes this computer's
// signature), one answers without the group's proof, one has forgotten this computer (403
// without a proof), and three members of the group answer with the proof but longer than a state
// may be, with a redirect, or cut off halfway. "Sync now" says each with its address and its error
// in the sync screen's own words, and never that the computer is up to date.
#include "desktop/app/tests/program_harness.hpp"
#include "desktop/update/tests/update_fixture.hpp"
#include "sync/keys/crypto.hpp"

using namespace quorvel::program_test;
using quorvel::desktop::test::Loopback;

TEST(Program, AFailedSyncSaysEachComputerThatFailed) {
    constexpr auto kLong = 60s;
    Fixture f;
    std::ofstream(f.data / "sync.key", std::ios::binary) << std::string(32, '\x2a');
    quorvel::sync::Key32 key;
    key.fill(0x2a);
    // What a member of the group answers with: the proof over the request's own code.
    auto prove = [key](const httplib::Request& req, httplib::Response& res) {
        res.set_header("x-qvl-proof", quorvel::sync::lan_server_proof(quorvel::sync::lan_key(key),
                                                                      req.get_header_value("x-qvl-auth")));
    };
    const int refused = free_port();  // nothing listens there
    Loopback unauthorized;
    unauthorized.route("/lan/v1/state", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    Loopback unproven;
    unproven.route("/lan/v1/state",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
    Loopback forgotten;  // as the LAN server answers a device it has forgotten
    forgotten.route("/lan/v1/state", [](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        res.set_content(R"({"error":"forgotten"})", "application/json");
    });
    Loopback huge;  // declares 300 MB, more than a state may be: refused before a byte is read
    huge.route("/lan/v1/state", [prove](const httplib::Request& req, httplib::Response& res) {
        prove(req, res);
        res.set_content_provider(size_t(300) << 20, "application/json",
                                 [](size_t, size_t length, httplib::DataSink& sink) {
                                     const std::string spaces(std::min<size_t>(length, 1 << 16), ' ');
                                     return sink.write(spaces.data(), spaces.size());
                                 });
    });
    Loopback moved;
    moved.route("/lan/v1/state", [prove](const httplib::Request& req, httplib::Response& res) {
        prove(req, res);
        res.set_redirect("http://127.0.0.1:1/lan/v1/state");
    });
    Loopback cut;  // 10 bytes of the 1000 it declares, then the connection ends
    cut.route("/lan/v1/state", [prove](const httplib::Request& req, httplib::Response& res) {
        prove(req, res);
        res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
            return offset == 0 && sink.write("[         ", 10);
        });
    });
    auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    const std::vector<std::pair<std::string, std::string>> said = {
        {addr(refused), "The other device could not be reached. Both must be on the same network (or on Tailscale)."},
        {addr(unauthorized.port), "That computer no longer accepts this one. Pair them again with a code."},
        {addr(unproven.port),
         "That computer answered, but its proof does not match this group. Pair them again with a code."},
        {addr(forgotten.port), "That computer no longer accepts this one. Pair them again with a code."},
        {addr(huge.port), "That computer's answer was larger than this one takes, so nothing of it was used."},
        {addr(moved.port),
         "That address sends this computer elsewhere instead of answering. Check the address you added."},
        {addr(cut.port), "That computer broke off partway through. Try again in a moment."},
    };
    json peers = json::array();
    for (const auto& [a, _] : said) peers.push_back(a);
    // Discovery off: the pass reaches only the computers added by hand.
    std::ofstream(f.data / "settings.json")
        << json({{"lan_enabled", false}, {"peers", peers}, {"device_name", "Desk"}}).dump();

    Driver d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }, kLong));
    ASSERT_TRUE(d.click("//nav//button[.//span[normalize-space(.)='Devices & sync']]"));
    ASSERT_TRUE(d.click("//*[@data-testid='sync-now']", kLong));
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually([&] { return !(lines = d.texts(".result .lines > div")).empty(); }, kLong));
    std::vector<std::string> want;
    for (const auto& [a, text] : said) want.push_back(a + ": " + text);
    EXPECT_EQ(lines, want);
    EXPECT_EQ(d.count(".result.ok"), 0);  // the box that is not ok
    EXPECT_EQ(d.count(".result .lines > .warn"), int(said.size()));
    for (Loopback* l : {&unauthorized, &unproven, &forgotten, &huge, &moved, &cut})
        EXPECT_GT(l->hits("/lan/v1/state"), 0u) << l->port;
    EXPECT_GT(d.screenshot("sync_failed_computers.png", kLong), 1000u);
}
