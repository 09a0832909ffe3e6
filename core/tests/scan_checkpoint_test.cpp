// The scan copies its log back into the database once, after the rebuild, and leaves the
// connection's own checkpoint setting as it found it, also when it fails.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/testing/temp_dir.hpp"
#include "core/library/db.hpp"
#include "core/scan/scan.hpp"
#include "core/tests/audio_fixtures.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::testing::TempDir;

namespace {

int64_t pragma(Db& db, const char* sql) {
    auto st = db.prepare_uncached(sql);
    EXPECT_TRUE(st);
    auto r = st->step();
    EXPECT_TRUE(r && *r);
    return st->int64(0);
}

TEST(ScanFolders, ConnectionCheckpointSettingKept) {
    TempDir dir{"qv-scan-ckpt-"};
    auto music = dir / "music";
    std::filesystem::create_directories(music);
    quorvel::testing::make_audio(music / "a.flac", 0.2);
    quorvel::testing::tag_file(music / "a.flac", {{"TITLE", "Uno"}, {"ARTIST", "Ana"}, {"ALBUM", "Disco"}});
    auto db = open_library(dir / "library.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA wal_autocheckpoint=77"));
    auto st = db->prepare("INSERT INTO folders(path, added_at) VALUES(?, 0)");
    ASSERT_TRUE(st->bind(1, music.string()).run());

    auto report = scan_folders(*db, std::nullopt, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->added, 1u);
    EXPECT_EQ(pragma(*db, "PRAGMA wal_autocheckpoint"), 77);

    // A scan that fails before its commit puts the setting back too.
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE UPDATE ON tracks BEGIN SELECT RAISE(ABORT, 'no'); END"));
    quorvel::testing::tag_file(music / "a.flac", {{"TITLE", "Dos"}});
    std::filesystem::last_write_time(music / "a.flac",
                                     std::filesystem::last_write_time(music / "a.flac") + std::chrono::seconds(5));
    EXPECT_FALSE(scan_folders(*db, std::nullopt, {}));
    EXPECT_EQ(pragma(*db, "PRAGMA wal_autocheckpoint"), 77);
}

}  // namespace
