#pragma once
// A small disk for tests that need one to fill up: a tmpfs on a fresh folder, mounted in a mount
// namespace of the test process's own (children started later share it), so that nothing of it
// is seen outside the process. Empty `path` where the system allows no such mount.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.hpp"

namespace quorvel::testing {

struct SmallDisk {
    TempDir under{"qv-disk-"};
    std::filesystem::path path;

    explicit SmallDisk(size_t bytes) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        const std::filesystem::path p = under / "disk";
        std::filesystem::create_directories(p);
        if (::mount("tmpfs", p.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0) path = p;
    }
    ~SmallDisk() {
        if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Writes a filler file until the disk is full.
    void fill(const std::string& name = "filler") const {
        std::ofstream out(path / name, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
        }
    }
};

}  // namespace quorvel::testing
