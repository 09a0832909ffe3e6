#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/testing/tools.hpp"
#include "sync/lan/discovery.hpp"
#include "sync/tests/lan_fixture.hpp"

using namespace quorvel;
using namespace quorvel::sync;
using namespace quorvel::sync::lan;
using namespace quorvel::sync::lan::testing;

namespace {

using quorvel::testing::shell_output;

// Discovery against the namespace's own daemon (see mdns-namespace.sh); skipped elsewhere, so a
// machine's real daemon is never used by the suite.
struct MdnsDiscovery : ::testing::Test {
    void SetUp() override {
        if (!std::getenv("QUORVEL_MDNS_NAMESPACE")) GTEST_SKIP() << "runs through mdns-namespace.sh";
    }
};

TEST_F(MdnsDiscovery, AnnouncedServiceIsListedWithItsTxtItemsAndFoundByTheGroup) {
    LanServerFixture f;
    // The daemon may still be starting when the test begins.
    auto reg = mdns_register(f.state, 4242);
    quorvel::testing::wait_until(
        [&] {
            if (!reg) reg = mdns_register(f.state, 4242);
            return bool(reg);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    ASSERT_TRUE(reg) << reg.error().message;

    const std::string gid = group_id(f.key);
    std::string listing;
    quorvel::testing::wait_until(
        [&] {
            listing = shell_output("avahi-browse -rpt _quorvel._tcp 2>/dev/null");
            return listing.find("=;lo;IPv4;quorvel-5e7e5e7e;") != std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    std::printf("%s", listing.c_str());
    EXPECT_NE(listing.find("=;lo;IPv4;quorvel-5e7e5e7e;_quorvel._tcp;local;"), std::string::npos);
    EXPECT_NE(listing.find(";127.0.0.1;4242;"), std::string::npos);
    for (const std::string& item :
         std::vector<std::string>{"\"dev=5e7e5e7e5e7e5e7e\"", "\"name=Cocina\"", "\"g=" + gid + "\"", "\"v=0.3.9\""})
        EXPECT_NE(listing.find(item), std::string::npos) << item;

    auto found = mdns_browse(gid, kPeerId, 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (LanPeer{kServerId, "Cocina", "127.0.0.1:4242"}));
    // Neither the device itself nor another group sees it.
    EXPECT_TRUE(mdns_browse(gid, kServerId, 1).empty());
    EXPECT_TRUE(mdns_browse(group_id(test_key(9)), kPeerId, 1).empty());
}

TEST(MdnsWithoutDaemon, RegistrationFailsAndBrowsingFindsNobody) {
    // A bus address that leads nowhere: this test never reaches a real daemon.
    quorvel::testing::TempDir d;
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::string saved = old ? old : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (d / "none").string()).c_str(), 1);
    LanServerFixture f;
    EXPECT_FALSE(mdns_register(f.state, 4242));
    EXPECT_TRUE(mdns_browse(group_id(f.key), kPeerId, 1).empty());
    if (old)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
