// Routines the other subsystems run over library data or their own results.
#include <gtest/gtest.h>

#include "core/library/routines.hpp"

using namespace quorvel;
using namespace quorvel::core;

namespace {
struct FakeFetchError {
    std::string text;
};
std::string fetch_error_display(const FakeFetchError& e) { return "network: " + e.text; }

struct Row {
    std::string id;
    bool blocked;
};
}  // namespace

TEST(Routines, PushFailLine) {
    std::vector<std::string> lines{"start"};
    std::expected<int, FakeFetchError> ok = 7;
    EXPECT_EQ(push_fail_line(lines, "itunes", ok), 7);
    EXPECT_EQ(lines.size(), 1u);
    std::expected<int, FakeFetchError> bad = std::unexpected(FakeFetchError{"timed out"});
    EXPECT_EQ(push_fail_line(lines, "mb releases", bad), std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{"start", "fail mb releases: network: timed out"}));
}

TEST(Routines, UnblockedPairedDevicesKeepOrder) {
    auto rows = unblocked_paired_devices(std::vector<Row>{{"a", false}, {"b", true}, {"c", false}, {"d", true}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "a");
    EXPECT_EQ(rows[1].id, "c");
}
