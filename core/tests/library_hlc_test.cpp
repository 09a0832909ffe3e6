// Device id and the hybrid logical clock on a real library file.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/time.hpp"
#include "core/library/db.hpp"
#include "core/library/hlc.hpp"
#include "core/library/kv.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;

namespace {
struct Lib {
    quorvel::testing::TempDir dir;
    Db db;
    Lib() { db = std::move(open_library(dir / "library.db").value()); }
};
}  // namespace

TEST(Hlc, ParseIsLenientStrictIsNot) {
    struct Case {
        const char* in;
        int64_t ms, c;
    } cases[] = {
        {"", 0, 0},        {"1700000000000.0003.abcd1234", 1700000000000, 3},
        {"123", 123, 0},   {"x.y.z", 0, 0},
        {"+5.-2", 5, -2},  {"99999999999999999999.1", 0, 1},
        {"1.2.3.4", 1, 2},
    };
    for (auto& c : cases) {
        EXPECT_EQ(parse_hlc(c.in), (HlcParts{c.ms, c.c})) << c.in;
    }
    EXPECT_TRUE(parse_hlc_strict("1700000000000.0003.abcd1234"));
    for (const char* bad :
         {"", "123", "1700000000000.3.abcd1234", "170000000000.0003.ab", "+700000000000.0003.ab", "1700000000000.0003.",
          "1700000000000.0003.a.b", "1700000000000.00x3.ab", "1700000000000.0003.abcdefghi"})
        EXPECT_FALSE(parse_hlc_strict(bad)) << bad;
}

TEST(Hlc, FirstStampAndSameMillisecond) {
    Lib l;
    int64_t before = now_ms();
    std::string a = next_hlc(l.db);
    std::string id = kv_get(l.db, "device_id").value();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a.substr(13), ".0000." + id.substr(0, 8));
    EXPECT_GE(parse_hlc(a).ms, before);
    EXPECT_EQ(kv_get(l.db, "hlc").value(), a);
    EXPECT_EQ(device_id(l.db), id);  // created once

    // Pin the stored clock just ahead so that the next stamp lands in "the same millisecond".
    int64_t ahead = now_ms() + 60'000;
    ASSERT_TRUE(kv_set(l.db, "hlc", format_hlc(ahead, 0, id)));
    EXPECT_EQ(next_hlc(l.db), format_hlc(ahead, 1, id));
    EXPECT_EQ(next_hlc(l.db), format_hlc(ahead, 2, id));
    EXPECT_LT(a, next_hlc(l.db));  // byte order follows time order
}

TEST(Hlc, ClockRunningBackwardsNeverGoesBack) {
    Lib l;
    std::string id = device_id(l.db);
    int64_t future = now_ms() + 3'600'000;
    ASSERT_TRUE(kv_set(l.db, "hlc", format_hlc(future, 41, id)));
    std::string prev = kv_get(l.db, "hlc").value();
    for (int i = 0; i < 5; ++i) {
        std::string s = next_hlc(l.db);
        EXPECT_GT(s, prev);
        EXPECT_EQ(parse_hlc(s), (HlcParts{future, 42 + i}));
        prev = s;
    }
    // Once the wall clock is past the stored time the counter restarts.
    ASSERT_TRUE(kv_set(l.db, "hlc", format_hlc(1000, 7, id)));
    EXPECT_EQ(parse_hlc(next_hlc(l.db)).counter, 0);
}

TEST(Hlc, CounterStaysAtFourDigits) {
    Lib l;
    std::string id = device_id(l.db);
    int64_t future = now_ms() + 3'600'000;
    ASSERT_TRUE(kv_set(l.db, "hlc", format_hlc(future, 9998, id)));
    std::string a = next_hlc(l.db), b = next_hlc(l.db);
    EXPECT_EQ(a, format_hlc(future, 9999, id));
    EXPECT_EQ(b, format_hlc(future + 1, 0, id));
    EXPECT_LT(a, b);
    EXPECT_EQ(a.size(), b.size());
}

TEST(Hlc, ObserveStampFromAnotherDevice) {
    Lib l;
    std::string id = device_id(l.db);
    int64_t base = now_ms() + 3'600'000;
    ASSERT_TRUE(kv_set(l.db, "hlc", format_hlc(base, 5, id)));

    // Older, equal, malformed: nothing changes.
    for (std::string s : {format_hlc(base - 1, 99, "ffffffff"), format_hlc(base, 5, "ffffffff"), std::string("garbage"),
                          std::string(""), format_hlc(base + 9, 0, "") /* no device part */})
        observe_hlc(l.db, s);
    EXPECT_EQ(kv_get(l.db, "hlc").value(), format_hlc(base, 5, id));

    // Later: takes time and counter, keeps this device's suffix; next stamp adds one.
    observe_hlc(l.db, format_hlc(base + 10, 3, "ffffffff"));
    EXPECT_EQ(kv_get(l.db, "hlc").value(), format_hlc(base + 10, 3, id));
    EXPECT_EQ(next_hlc(l.db), format_hlc(base + 10, 4, id));

    // A peer's five-digit counter is carried into the next millisecond.
    observe_hlc(l.db, "9" + std::to_string(base).substr(1) + ".12345.ffffffff");
    HlcParts p = parse_hlc(kv_get(l.db, "hlc").value());
    EXPECT_LE(p.counter, kHlcMaxCounter);
}

// An observer that keeps the greatest stamp of many leaves the clock where observing each of
// them in turn leaves it: older, equal, malformed and later stamps in any order, counters past
// four digits carried into the millisecond, a stored clock that is missing or malformed.
TEST(Hlc, ObserverEndsWhereEachObservationInTurnEnds) {
    const int64_t base = now_ms() + 3'600'000;
    const std::string b = std::to_string(base), b1 = std::to_string(base + 1);
    struct Case {
        std::optional<std::string> stored;  // none: the library has no clock yet
        std::vector<std::string> seen;
    } cases[] = {
        {std::nullopt, {}},
        {format_hlc(base, 5, "x"), {}},
        {format_hlc(base, 5, "x"), {format_hlc(base - 1, 99, "ffffffff"), format_hlc(base, 5, "ffffffff"), "garbage"}},
        {format_hlc(base, 5, "x"),
         {format_hlc(base, 7, "ff"), format_hlc(base, 6, "ff"), format_hlc(base + 2, 0, "ff")}},
        {std::nullopt, {format_hlc(base + 3, 1, "ff"), format_hlc(base + 1, 9, "ff"), ""}},
        {format_hlc(base, 5, "x"), {b + ".12345.ff", format_hlc(base, 9999, "ff")}},
        {format_hlc(base, 5, "x"), {b + ".12345.ff", b1 + ".0000.ff", b + ".99999.ff"}},
        {format_hlc(base, 5, "x"), {b + ".12345.ff", b1 + ".0001.ff"}},
        {format_hlc(base + 1, 0, "x"), {b + ".12345.ff"}},
        {std::string("not a clock"), {format_hlc(base, 0, "ff"), format_hlc(base - 5, 0, "ff")}},
    };
    for (const auto& c : cases) {
        Lib each, once;
        for (Lib* l : {&each, &once}) {
            ASSERT_TRUE(kv_set(l->db, "device_id", "abcdef0123456789"));
            if (c.stored) {
                ASSERT_TRUE(kv_set(l->db, "hlc", *c.stored));
            }
        }
        for (const auto& s : c.seen) observe_hlc(each.db, s);
        HlcObserver observer(once.db);
        for (const auto& s : c.seen) observer.observe(s);
        EXPECT_EQ(kv_get(once.db, "hlc"), c.stored) << "moved before the flush";
        observer.flush();
        EXPECT_EQ(kv_get(once.db, "hlc"), kv_get(each.db, "hlc")) << c.seen.size() << " stamps";
    }
}

TEST(Hlc, StoredDeviceIdReturnedAsIs) {
    Lib l;
    ASSERT_TRUE(kv_set(l.db, "device_id", "XY"));
    EXPECT_EQ(device_id(l.db), "XY");
    EXPECT_EQ(next_hlc(l.db).substr(19), "XY");
}
