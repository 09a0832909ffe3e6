// Opened files and safe file names: pure functions, no display needed.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "base/utf8.hpp"
#include "desktop/file_names.hpp"
#include "desktop/startup/audio_args.hpp"

using namespace quorvel::desktop;
namespace fs = std::filesystem;

TEST(SanitizeFileName, ReplacesReservedDropsControlsAndNeverNamesAFolderStep) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"AC/DC: Back?", "AC_DC_ Back_"},
        {R"(a\b*c"d<e>f|g)", "a_b_c_d_e_f_g"},
        {"Sigur Rós - Ágætis byrjun 1999", "Sigur Rós - Ágætis byrjun 1999"},
        {"", "_"},
        {".", "_"},
        {"..", "_"},
        {"...", "_"},
        {" . ", "_"},
        {"Live. ", "Live"},
        {".hidden", ".hidden"},
        {"tab\there\x01\x7f", "tabhere"},
        {"c1\xC2\x85mark", "c1mark"},
        {"bad\xFFutf", "bad\xEF\xBF\xBDutf"},
        {"../../etc/passwd", ".._.._etc_passwd"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, BoundsTheLengthOnACharacterBoundary) {
    std::string long_name;
    for (int i = 0; i < 300; ++i) long_name += "é";
    std::string out = sanitize_file_name(long_name);
    EXPECT_LE(out.size(), kMaxFileNameBytes);
    EXPECT_GE(out.size(), kMaxFileNameBytes - 1);
    EXPECT_TRUE(quorvel::is_valid_utf8(out));
    // A cut that ends in dots or spaces is trimmed again.
    std::string dotted = std::string(kMaxFileNameBytes - 2, 'a') + "  .  b";
    EXPECT_EQ(sanitize_file_name(dotted), std::string(kMaxFileNameBytes - 2, 'a'));
}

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
        "a.flac",                                        // relative: joined to cwd
        (cwd / "a.flac").string(),                       // same file, absolute: dropped
        "file://" + cwd.string() + "/with%20space%20%231.flac",
        "link.flac",                                     // same file through a link: dropped
        "notes.txt",                                     // not audio
        "folder.flac",                                   // a directory
        "missing.flac",                                  // does not exist
        "file://" + (cwd / "a.flac").string(),           // same file as a URL: dropped
        "file:///C:/x%20y.flac",                         // URL form of a drive path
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
