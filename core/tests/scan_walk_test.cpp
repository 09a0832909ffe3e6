// The folder walk gives the files in the order a plain depth-first walk on one thread does,
// whatever threads share the work.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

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

// Depth-first in listing order, following links, never into a folder met before (each folder
// once, by device and inode, where it is met first).
void reference_walk(const std::string& dir, std::set<std::pair<dev_t, ino_t>>& visited, std::vector<std::string>& out) {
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
            if (!visited.emplace(st.st_dev, st.st_ino).second) continue;
            reference_walk(p, visited, out);
        }
    }
    ::closedir(d);
}

// Removes a tree below an open folder, relative at every step (paths in it may be too long).
void remove_tree_at(int dfd, const char* name) {
    int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        if (DIR* d = ::fdopendir(fd)) {
            std::vector<std::string> names;
            while (const dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            for (const auto& n : names) remove_tree_at(::dirfd(d), n.c_str());
            ::closedir(d);
        } else {
            ::close(fd);
        }
        ::unlinkat(dfd, name, AT_REMOVEDIR);
    } else {
        ::unlinkat(dfd, name, 0);
    }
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
    std::set<std::pair<dev_t, ino_t>> visited{{st.st_dev, st.st_ino}};
    reference_walk(root.native(), visited, expected);
    // 40 loose, 240 in albums (artist 5's once, under whichever of its two names is listed
    // first), 1 linked file.
    ASSERT_EQ(expected.size(), 281u);

    for (int round = 0; round < 3; ++round) {
        std::vector<WalkedFile> walked;
        walk_job({root.native(), root}, walked);
        std::vector<std::string> got;
        for (const auto& f : walked) {
            EXPECT_EQ(f.root, root.native());
            got.push_back(f.native());
        }
        EXPECT_EQ(got, expected);
    }
}

// A link to "/" in a music folder: every folder is walked once and pseudo file systems never
// (a fake check marks one folder of the tree as such), links to real music elsewhere still
// count, and names the library cannot hold come back refused.
TEST(WalkJob, EachFolderOnceNoPseudoFileSystemsAndRefusedNames) {
    TempDir tmp{"qv-walk-"};
    const fs::path top = tmp.path;  // stands for "/"
    const fs::path music = top / "home" / "music";
    const fs::path elsewhere = top / "data" / "more";
    const fs::path proc = top / "proc";
    touch(music / "a.flac");
    touch(elsewhere / "b.flac");
    for (int i = 0; i < 50; ++i) touch(proc / std::to_string(i) / "fd" / "x.mp3");
    fs::create_directory_symlink(top, music / "root");            // a link to "/"
    fs::create_directory_symlink(elsewhere, music / "more");      // real music elsewhere
    fs::create_directory_symlink(elsewhere, music / "more too");  // the same again
    touch(music / std::string("bad\xff name.flac"));
    const std::string deep_name(200, 'd');
    fs::path deep = music;
    while (deep.native().size() < PATH_MAX + 100) deep /= deep_name;
    // Made relative to an open folder at each step: the full path is past what open() takes.
    {
        int fd = ::open(music.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        for (fs::path p = deep.lexically_relative(music); auto& part : p) {
            ::mkdirat(fd, part.c_str(), 0755);
            int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            ASSERT_GE(fd, 0);
        }
        int f = ::openat(fd, "deep.flac", O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(f, 0);
        ::close(f);
        ::close(fd);
    }

    struct stat ps {};
    ASSERT_EQ(::stat(proc.c_str(), &ps), 0);
    int asked = 0;
    ScanOptions options;
    options.pseudo_fs = [&](int, uint64_t dev, uint64_t ino) {
        ++asked;
        return dev == ps.st_dev && ino == ps.st_ino;
    };
    auto state = make_walk_state(options);
    std::vector<WalkedFile> walked;
    walk_job({music.native(), music}, walked, *state);
    std::multiset<std::string> ok, refused;
    for (const auto& f : walked) {
        std::string rel = fs::path(f.native()).lexically_relative(music).native();
        if (f.refused.empty())
            ok.insert(rel);
        else
            refused.insert(f.refused);
    }
    // "a.flac" once (not again through root/home/music), b.flac once under the first link.
    ASSERT_EQ(ok.size(), 2u) << walked.size();
    EXPECT_EQ(ok.count("a.flac"), 1u);
    EXPECT_TRUE(ok.count("more/b.flac") + ok.count("more too/b.flac") + ok.count("root/data/more/b.flac") == 1u);
    EXPECT_EQ(refused, (std::multiset<std::string>{"el nombre no es UTF-8 válido", "la ruta es demasiado larga"}));
    EXPECT_GT(asked, 0);
    // The same tree walked again gives the same files under the same names.
    std::vector<WalkedFile> again;
    walk_job({music.native(), music}, again, *make_walk_state(options));
    ASSERT_EQ(again.size(), walked.size());
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].native(), walked[i].native());
    int mfd = ::open(music.c_str(), O_RDONLY | O_DIRECTORY);
    remove_tree_at(mfd, deep_name.c_str());
    ::close(mfd);
}

TEST(WalkJob, PseudoFileSystemsOfThisMachine) {
    for (const char* p : {"/proc", "/sys", "/dev"}) {
        int fd = ::open(p, O_RDONLY | O_DIRECTORY);
        if (fd < 0) continue;
        struct stat st {};
        ::fstat(fd, &st);
        EXPECT_TRUE(on_pseudo_file_system(fd, st.st_dev, st.st_ino)) << p;
        ::close(fd);
    }
    TempDir tmp;
    int fd = ::open(tmp.path.c_str(), O_RDONLY | O_DIRECTORY);
    struct stat st {};
    ::fstat(fd, &st);
    EXPECT_FALSE(on_pseudo_file_system(fd, st.st_dev, st.st_ino));
    ::close(fd);
}
