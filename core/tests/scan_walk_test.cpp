// The folder walk gives the files in the order a plain depth-first walk on one thread does,
// whatever threads share the work.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "core/scan/scan.hpp"
#include "core/tags/tags.hpp"

using namespace quorvel::core;
namespace fs = std::filesystem;
using quorvel::testing::TempDir;

namespace {

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

// Depth-first in listing order, following links, never into a folder being walked.
void reference_walk(const std::string& dir, std::vector<std::pair<dev_t, ino_t>>& ancestors,
                    std::vector<std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string p = dir + "/" + name;
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            if (name[0] != '.' && is_audio_name(name)) out.push_back(p);
        } else if (S_ISDIR(st.st_mode)) {
            bool loop = false;
            for (const auto& [dev, ino] : ancestors) loop = loop || (dev == st.st_dev && ino == st.st_ino);
            if (loop) continue;
            ancestors.emplace_back(st.st_dev, st.st_ino);
            reference_walk(p, ancestors, out);
            ancestors.pop_back();
        }
    }
    ::closedir(d);
}

}  // namespace

TEST(WalkJob, SameOrderAsOneThreadedDepthFirstWalk) {
    TempDir tmp{"qv-walk-"};
    const fs::path root = tmp.path / "lib";
    // Files of the folder itself among its folders, folders several deep, names that are not
    // catalogued, hidden files, a loop back to the top and a link to a sibling folder.
    for (int i = 0; i < 40; ++i) {
        const fs::path artist = root / ("artist " + std::to_string(i));
        touch(root / ("loose " + std::to_string(i) + ".mp3"));
        touch(artist / "cover.jpg");
        touch(artist / ".hidden.mp3");
        for (int j = 0; j < 3; ++j) {
            touch(artist / ("album " + std::to_string(j)) / "01 - a.flac");
            touch(artist / ("album " + std::to_string(j)) / "cd 2" / "01 - b.ogg");
        }
    }
    fs::create_directory_symlink(root, root / "artist 3" / "back");
    fs::create_directory_symlink(root / "artist 5", root / "again");
    fs::create_symlink(root / "loose 1.mp3", root / "artist 7" / "linked.mp3");

    std::vector<std::string> expected;
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    std::vector<std::pair<dev_t, ino_t>> ancestors{{st.st_dev, st.st_ino}};
    reference_walk(root.native(), ancestors, expected);
    ASSERT_EQ(expected.size(), 287u);  // 40 loose, 240 in albums, 6 again through the link, 1 linked file

    for (int round = 0; round < 3; ++round) {
        std::vector<WalkedFile> walked;
        walk_job({root.native(), root}, walked);
        std::vector<std::string> got;
        for (const auto& f : walked) {
            EXPECT_EQ(f.root, root.native());
            got.push_back(f.native_path);
        }
        EXPECT_EQ(got, expected);
    }
}
