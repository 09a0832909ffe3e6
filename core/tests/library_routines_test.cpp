// Routines the other subsystems run over library data or their own results.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/text/fold.hpp"
#include "core/library/routines.hpp"
#include "core/tests/library_fixture.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::core::testlib::Lib;

// An entry is owned when the key of its title equals one of the local keys, so a remastered
// edition matches the plain album.
TEST(Routines, DiscographyJson) {
    std::vector<DiscographyEntry> entries{
        {"r1", "Abbey Road (Remastered 2009)", "album", 1969},
        {"r2", "Let It Be", "album", std::nullopt},
        {"r3", "Something", "single", 1969},
    };
    // Something Else is there as a near miss: the entry Something must not count as owned because
    // a local title starts with it.
    std::vector<std::string> local{text::album_title_key("Abbey Road"), text::album_title_key("Something Else")};
    ASSERT_EQ(text::album_title_key("Abbey Road (Remastered 2009)"), local[0]);  // the key drops the tail
    // Members are printed in alphabetical order, and an unknown year is written as null instead of
    // being left out.
    EXPECT_EQ(json::print(discography_json(entries, local)),
              R"J([{"id":"r1","kind":"album","owned":true,"title":"Abbey Road (Remastered 2009)","year":1969},)J"
              R"J({"id":"r2","kind":"album","owned":false,"title":"Let It Be","year":null},)J"
              R"J({"id":"r3","kind":"single","owned":false,"title":"Something","year":1969}])J");
    EXPECT_EQ(json::print(discography_json({}, local)), "[]");
}

namespace {
// A type of the test's own, so retain_missing_locally has to work on the caller's elements and
// give them back whole.
struct Offered {
    std::string tkey;
    std::string name;
};
}  // namespace

// Each key has two files. For t1song the lossless one wins, and for t1other the one with a known
// bitrate, although the other was added first.
TEST(Routines, BestCopyAndMissingLocally) {
    Lib l;
    int64_t lossy = l.add_track("/m/a.mp3", "t1song");
    int64_t flac = l.add_track("/m/a.flac", "t1song");
    int64_t nobr = l.add_track("/m/b.ogg", "t1other");
    int64_t br = l.add_track("/m/b.mp3", "t1other");
    l.exec("UPDATE tracks SET bitrate=320 WHERE id=" + std::to_string(lossy));
    l.exec("UPDATE tracks SET lossless=1, bitrate=900 WHERE id=" + std::to_string(flac));
    l.exec("UPDATE tracks SET bitrate=128 WHERE id=" + std::to_string(br));
    (void)nobr;
    EXPECT_EQ(best_copy_path(l.db, "t1song"), "/m/a.flac");
    EXPECT_EQ(best_copy_path(l.db, "t1other"), "/m/b.mp3");  // no bitrate sorts last
    // A key without any file gives no path rather than an empty one.
    EXPECT_EQ(best_copy_path(l.db, "t1unknown"), std::nullopt);

    // Offered under another file name but with a key this library has: not missing.
    auto missing = retain_missing_locally(
        l.db, std::vector<Offered>{{"t1new", "x.flac"}, {"t1song", "Other Name.flac"}, {"t1newer", "y.flac"}});
    // Only the key decides, and the elements that remain keep the order in which they were
    // offered.
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].tkey, "t1new");
    EXPECT_EQ(missing[1].tkey, "t1newer");
}
