// The account token through a real Secret Service (gnome-keyring in a private D-Bus session,
// started by tests/keyring-session.sh); skipped when run outside that session.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/state/secret_store.hpp"
#include "desktop/state/settings.hpp"

using namespace quorvel;
using namespace quorvel::desktop;

TEST(Keyring, TokenLivesInTheSecretServiceNotInTheFile) {
    if (!std::getenv("QUORVEL_TEST_KEYRING")) GTEST_SKIP() << "needs the keyring session wrapper";
    auto store = system_secret_store();
    ASSERT_TRUE(store->remove());
    quorvel::testing::TempDir dir;
    AppSettings s = AppSettings::defaults();
    s.account_token = "device-token-42";
    write_settings(dir.path, s, *store);
    EXPECT_EQ(store->read().value().value_or(""), "device-token-42");
    EXPECT_EQ(read_file(dir / "settings.json").value().find("device-token-42"), std::string::npos);
    EXPECT_EQ(load_settings(dir.path, *store).account_token.value_or(""), "device-token-42");
    s.account_token.reset();
    write_settings(dir.path, s, *store);  // unlinking removes the entry
    EXPECT_FALSE(store->read().value());
}
