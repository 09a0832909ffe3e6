/*
 * Checks that a float turned into a JSON value prints its own shortest text, 0.8, where a widened
 * double prints 0.800000011920929.
 */
#include <gtest/gtest.h>

#include "base/json/json.hpp"

using namespace quorvel;

TEST(JsonValue, FloatsPrintAsTheirShortestText) {
    EXPECT_EQ(json::print(json::to_value(0.8f)), "0.8");
    EXPECT_EQ(json::print(json::to_value(-6.48f)), "-6.48");
    EXPECT_EQ(json::print(json::to_value(1.0f)), "1.0");
    EXPECT_EQ(json::print(json::to_value(0.8)), "0.8");
    EXPECT_EQ(json::print(json::to_value(static_cast<double>(0.8f))), "0.800000011920929");
}
