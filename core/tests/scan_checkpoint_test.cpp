// The scan keeps its log small while its batches commit and leaves it empty, and it leaves the
// connection's own checkpoint setting as it found it, also when it fails.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "core/library/checkpoint.hpp"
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

uintmax_t log_size(const std::filesystem::path& library) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(std::filesystem::path(library.string() + "-wal"), ec);
    return ec ? 0 : n;
}

// A first scan of 20,000 files while a reader opens the library, reads and closes all along, as
// the views' connections do: the log is started anew between the batches whenever it has grown
// past its bound, so it never holds more than that and one batch's writes (each batch wrote its
// pages into the log after the last: 106 MB at the end of such a scan), and the scan leaves it
// cut to nothing, or at most the 1,000 pages (4 MiB) after which a commit has it copied back.
TEST(ScanFolders, AFirstScanKeepsTheLogSmallWhileReadersComeAndGo) {
    namespace fs = std::filesystem;
    TempDir dir{"qv-scan-log-"};
    const fs::path music = dir / "music", library = dir / "library.db";
    // One short MP3 under 20,000 names (hard links): untagged, each track takes its artist and
    // title from its name, so that the rows spread over the indexes as a real library's do.
    const fs::path source = dir / "source.mp3";
    quorvel::testing::make_audio(source, 0.1);
    const char* words[] = {"alba", "brisa", "cielo", "duna", "eco",  "faro", "gris", "hoja",
                           "isla", "jade",  "luna",  "mar",  "nube", "ola",  "rio",  "sol"};
    for (int a = 0; a < 200; ++a) {
        const std::string artist = fmt::format("{} {} {}", words[a % 16], words[(a / 16) % 16], a);
        for (int b = 0; b < 10; ++b) {
            const fs::path folder = music / artist / fmt::format("Album {}", b);
            fs::create_directories(folder);
            for (int t = 0; t < 10; ++t) {
                const int n = (a * 10 + b) * 10 + t;
                fs::create_hard_link(source, folder / fmt::format("{:02} - {} - {} {} {}.mp3", t + 1, artist,
                                                                  words[(n * 7) % 16], words[(n / 3) % 16], n));
            }
        }
    }
    auto db = open_library(library);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->prepare("INSERT INTO folders(path, added_at) VALUES(?, 0)")->bind(1, music.string()).run());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<uintmax_t> most{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto r = open_library_reader(library);
            if (r && query_row(*r, "SELECT count(*) FROM tracks", [](const Stmt& s) { return s.int64(0); })) ++reads;
            most = std::max(most.load(), log_size(library));
        }
    });
    auto report = scan_folders(*db, std::nullopt, {});
    done = true;
    reader.join();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->added, 20'000u);
    EXPECT_GT(reads.load(), 0);
    constexpr uintmax_t kPage = 4096 + 24;  // a page in the log, with its header
    EXPECT_LE(most.load(), 2 * LogKeptSmall::kRunLogPages * kPage);
    EXPECT_LE(log_size(library), 1000 * kPage);
    // Every track is shown as the rebuild derives it, and the indexes set aside are back.
    auto st = db->prepare_uncached("SELECT count(*) FROM tracks WHERE tkey='' OR album_id IS NULL");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->int64(0), 0);
    auto indexes = db->prepare_uncached("SELECT count(*) FROM sqlite_schema WHERE type='index' AND tbl_name='tracks'");
    ASSERT_TRUE(indexes && *indexes->step());
    EXPECT_EQ(indexes->int64(0), static_cast<int64_t>(track_index_statements().size()) + 1);  // and the paths'
}

}  // namespace
