// One real program in a sync group with three computers added by hand, all failing a sync: at
// one address nothing listens, one answers 401 (it no longer takes this computer's signature),
// one answers without the group's proof. "Sync now" says each with its address and its error in
// the sync screen's own words, and never that the computer is up to date.
#include "desktop/app/tests/program_harness.hpp"
#include "desktop/update/tests/update_fixture.hpp"

using namespace quorvel::program_test;
using quorvel::desktop::test::Loopback;

TEST(Program, AFailedSyncSaysEachComputerThatFailed) {
    constexpr auto kLong = 60s;
    Fixture f;
    std::ofstream(f.data / "sync.key", std::ios::binary) << std::string(32, '\x2a');
    const int refused = free_port();  // nothing listens there
    Loopback unauthorized;
    unauthorized.route("/lan/v1/state", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    Loopback unproven;
    unproven.route("/lan/v1/state",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
    const std::string refused_addr = "127.0.0.1:" + std::to_string(refused);
    const std::string unauthorized_addr = "127.0.0.1:" + std::to_string(unauthorized.port);
    const std::string unproven_addr = "127.0.0.1:" + std::to_string(unproven.port);
    // Discovery off: the pass reaches only the three computers added by hand.
    std::ofstream(f.data / "settings.json") << json({{"lan_enabled", false},
                                                     {"peers", {refused_addr, unauthorized_addr, unproven_addr}},
                                                     {"device_name", "Desk"}})
                                                   .dump();

    Driver d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }, kLong));
    ASSERT_TRUE(d.click("//nav//button[.//span[normalize-space(.)='Devices & sync']]"));
    ASSERT_TRUE(d.click("//*[@data-testid='sync-now']", kLong));
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually([&] { return !(lines = d.texts(".result .lines > div")).empty(); }, kLong));
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  refused_addr + ": The other device could not be reached. Both must be on the same network (or "
                                 "on Tailscale).",
                  unauthorized_addr + ": That computer no longer accepts this one. Pair them again with a code.",
                  unproven_addr + ": That computer answered, but its proof does not match this group. Pair them again "
                                  "with a code."}));
    EXPECT_EQ(d.count(".result.ok"), 0);  // the box that is not ok
    EXPECT_EQ(d.count(".result .lines > .warn"), 3);
    EXPECT_GT(unauthorized.hits("/lan/v1/state"), 0u);
    EXPECT_GT(unproven.hits("/lan/v1/state"), 0u);
    EXPECT_GT(d.screenshot("sync_failed_computers.png", kLong), 1000u);
}
