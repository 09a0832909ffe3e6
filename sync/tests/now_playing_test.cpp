/*
 * Checks the now-playing record in its text, array and document forms, and how it and the handoff
 * notice are kept in the library. The record tests write a sample, compare the exact text and read
 * it back, so writer and reader are held to the same member order and defaults. The library test
 * stores records through the key-value table and the devices table, then damages some of them to
 * show that unreadable data reads as absent.
 */
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "core/library/kv.hpp"
#include "sync/records/doc.hpp"
#include "sync/records/now_playing.hpp"
#include "sync/state/devices.hpp"

using namespace quorvel;
using namespace quorvel::sync;

namespace {
// Leaves both handoff members at their defaults, which the omission tests depend on. The names
// with accents check that UTF-8 text is written as it is, without escapes.
NowPlaying sample() {
    NowPlaying np;
    np.device = "00aa11bb22cc33dd";
    np.device_name = "Salón";
    np.platform = "linux";
    np.queue = {"t1aaa", "t1bbb"};
    np.index = 1;
    np.position_ms = 61'500;
    np.playing = true;
    np.at = 1'700'000'000'000;
    np.title = "Eple";
    np.artist = "Röyksopp";
    return np;
}
}  // namespace

TEST(NowPlayingRecord, WritesDeclaredOrderAndOmitsEmptyHandoff) {
    NowPlaying np = sample();
    // Ends without the closing brace, so each case can add its own handoff member before closing
    // the object.
    const std::string head =
        R"({"device":"00aa11bb22cc33dd","device_name":"Salón","platform":"linux","queue":["t1aaa","t1bbb"],)"
        R"("index":1,"position_ms":61500,"playing":true,"at":1700000000000,"title":"Eple","artist":"Röyksopp")";
    EXPECT_EQ(write_now_playing(np), head + "}");
    EXPECT_EQ(read_now_playing(head + "}").value(), np);

    np.handoff_from = "ffeeddccbbaa9988";
    EXPECT_EQ(write_now_playing(np), head + R"(,"handoff_from":"ffeeddccbbaa9988"})");
    np.handoff_from.clear();
    // The two handoff members are left out independently: here the name is empty and the time is
    // 5, so only the time is written.
    np.handoff_at = 5;
    EXPECT_EQ(write_now_playing(np), head + R"(,"handoff_at":5})");

    // The other members are written even when empty or zero. If they were omitted as well, the
    // reader would refuse the text for a missing field.
    NowPlaying empty;
    EXPECT_EQ(read_now_playing(write_now_playing(empty)).value(), empty);
}

TEST(NowPlayingRecord, ReaderErrors) {
    // Each text differs from a valid record in one point. An absent handoff_from is fine, but a
    // null one is an error, so leaving it out and writing null are not the same.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"device":"d","device_name":"n","platform":"p","queue":[],"index":0,"position_ms":0,"playing":false,"at":0,"artist":""})",
         "missing field `title`"},
        {R"({"device":"d","device_name":"n","platform":"p","queue":[],"index":-1,"position_ms":0,"playing":false,"at":0,"title":"","artist":""})",
         "invalid value: integer `-1`"},
        {R"({"device":"d","device_name":"n","platform":"p","queue":[],"index":0,"position_ms":1.5,"playing":false,"at":0,"title":"","artist":""})",
         "invalid type: floating point `1.5`"},
        {R"({"device":"d","device_name":"n","platform":"p","queue":[],"index":0,"position_ms":0,"playing":false,"at":0,"title":"","artist":"","handoff_from":null})",
         "invalid type: null, expected a string"},
    };
    for (auto& c : cases) {
        auto r = read_now_playing(c.text);
        ASSERT_FALSE(r) << c.text;
        // Searches for the error inside the message, so the message may add more, such as a
        // position.
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
    // A newer peer's extra key reads and is dropped on the next write.
    auto r = read_now_playing(
        R"({"device":"d","device_name":"n","platform":"p","queue":[],"index":0,"position_ms":0,"playing":false,"at":0,"title":"","artist":"","shuffle":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(write_now_playing(*r).find("shuffle"), std::string::npos);
    auto n = read_handoff_notice(R"({"from_device":"a","from_name":"b"})");
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().message.find("missing field `at`"), std::string::npos);
    EXPECT_EQ(write_handoff_notice({"a", "b", 7}), R"({"from_device":"a","from_name":"b","at":7})");
}

TEST(DeviceRecords, LocalRecordDevicesAndPendingNotice) {
    quorvel::testing::TempDir dir;
    auto db = core::open_library(dir / "library.db").value();
    EXPECT_FALSE(load_now_playing_local(db));
    store_now_playing_local(db, sample());
    EXPECT_EQ(load_now_playing_local(db).value(), sample());
    ASSERT_TRUE(core::kv_set(db, "now_playing_local", "{broken"));
    EXPECT_FALSE(load_now_playing_local(db));

    // Rows go in as old, new, mid with last_seen 10, 30, 20, so the expected new, mid, old proves
    // sorting by the latest time. The sample is spliced into the SQL text, which works only while
    // it contains no single quote.
    ASSERT_TRUE(
        db.exec("INSERT INTO devices(id,name,platform,last_seen,now_playing) VALUES"
                "('old','Old','linux',10,NULL),('new','New','linux',30,'" +
                write_now_playing(sample()) + "'),('mid','Mid','linux',20,'not json')"));
    auto devs = list_devices(db).value();
    ASSERT_EQ(devs.size(), 3u);
    EXPECT_EQ(devs[0].id, "new");
    EXPECT_TRUE(devs[0].now_playing);
    EXPECT_EQ(devs[1].id, "mid");
    // A record that can't be read costs the device its now_playing, not its place in the list.
    EXPECT_FALSE(devs[1].now_playing);
    EXPECT_EQ(devs[2].id, "old");

    EXPECT_FALSE(clear_handoff_pending(db));
    ASSERT_TRUE(core::kv_set(db, "handoff_pending", write_handoff_notice({"a", "Kitchen", 99})));
    // Clearing returns the notice and removes it in one call, so a notice is delivered once.
    EXPECT_EQ(clear_handoff_pending(db).value(), (HandoffNotice{"a", "Kitchen", 99}));
    EXPECT_FALSE(core::kv_get(db, "handoff_pending"));
    // The object itself is complete; the text after it is what makes the notice unreadable.
    ASSERT_TRUE(core::kv_set(db, "handoff_pending", R"({"from_device":"a","from_name":"b","at":1} x)"));
    EXPECT_FALSE(clear_handoff_pending(db));
    EXPECT_FALSE(core::kv_get(db, "handoff_pending"));  // an unreadable notice is discarded
}

TEST(NowPlayingRecord, ArrayFormAndValueForm) {
    // An array gives the members by position in declared order. The two handoff members come last
    // and may be missing, so ten values are enough for the twelve members.
    auto ten = read_now_playing(R"(["d","n","linux",["t1a"],0,5,true,7,"T","A"])");
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_EQ(ten->handoff_from, "");
    EXPECT_EQ(ten->handoff_at, 0);
    // Stops after the title, so the artist, which has no default, is missing and the length is
    // reported as the error.
    auto nine = read_now_playing(R"(["d","n","linux",["t1a"],0,5,true,7,"T"])");
    ASSERT_FALSE(nine);
    EXPECT_EQ(nine.error().reason, "invalid length 9, expected struct NowPlaying with 12 elements");
    EXPECT_EQ(read_handoff_notice(R"(["a","b",3])").value(), (HandoffNotice{"a", "b", 3}));
    // Inside a document the record is a JSON value: members in byte order, the same omissions.
    NowPlaying np = sample();
    // This form sorts the members, so "artist" comes before "at" and "title" last, unlike the
    // declared order of the text form.
    EXPECT_EQ(json::print(now_playing_value(np)),
              R"({"artist":"Röyksopp","at":1700000000000,"device":"00aa11bb22cc33dd","device_name":"Salón","index":1,)"
              R"("platform":"linux","playing":true,"position_ms":61500,"queue":["t1aaa","t1bbb"],"title":"Eple"})");
}
