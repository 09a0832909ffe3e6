// Which of the program's arguments are audio files to open: pure functions, no display needed.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "desktop/startup/audio_args.hpp"

using namespace quorvel::desktop;
namespace fs = std::filesystem;

namespace {
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}
}  // namespace

TEST(OpenedFiles, KeepsExistingAudioFilesOnceInArgumentOrder) {
    quorvel::testing::TempDir dir;
    fs::path cwd = dir.path;
    touch(cwd / "a.flac");
    touch(cwd / "with space #1.flac");
    touch(cwd / "b.MP3");
    touch(cwd / "notes.txt");
    touch(cwd / "C:" / "x y.flac");
    fs::create_directories(cwd / "folder.flac");
    fs::create_directories(cwd / "sub");
    fs::create_symlink(cwd / "a.flac", cwd / "link.flac");

    std::vector<std::string> args = {
        "/usr/bin/quorvel",
        "--minimized",
        "",
        "a.flac",                   // relative: joined to cwd
        (cwd / "a.flac").string(),  // same file, absolute: dropped
        "file://" + cwd.string() + "/with%20space%20%231.flac",
        "link.flac",                            // same file through a link: dropped
        "notes.txt",                            // not audio
        "folder.flac",                          // a directory
        "missing.flac",                         // does not exist
        "file://" + (cwd / "a.flac").string(),  // same file as a URL: dropped
        "file:///C:/x%20y.flac",                // URL form of a drive path
        "sub/../b.MP3",
    };
    auto got = collect_opened_paths(args, cwd);
    std::vector<fs::path> want = {cwd / "a.flac", cwd / "with space #1.flac", cwd / "C:/x y.flac",
                                  cwd / "sub/../b.MP3"};
    EXPECT_EQ(got, want);
}

TEST(OpenedFiles, NothingToOpen) {
    EXPECT_TRUE(collect_opened_paths({}, "/").empty());
    EXPECT_TRUE(collect_opened_paths({"quorvel"}, "/").empty());
    EXPECT_TRUE(collect_opened_paths({"quorvel", "--flag"}, "/").empty());
}

TEST(OpenedFiles, FileUrlDecodingIsLenient) {
    quorvel::testing::TempDir dir;
    touch(dir.path / "100%zz.mp3");
    auto got = collect_opened_paths({"q", "file://" + dir.path.string() + "/100%zz.mp3"}, "/");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], dir.path / "100%zz.mp3");
}
