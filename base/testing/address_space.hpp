#pragma once
// The process's address space bounded for a while (RLIMIT_AS) to a little more than it uses, so
// that a block larger than the room left cannot be had: code that allocates a size a file
// declares fails there as on a machine without the memory, instead of succeeding on one that has
// it to spare. AddressSanitizer reserves address space of its own: tests skip under it.
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvel::testing {

// The size of the process's address space, from the kernel's own account.
inline size_t address_space_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) << 10;
    return 0;
}

class AddressSpaceBound {
public:
    // The address space bounded to its size now and `room` more; held() says whether it is, and
    // a block of `unobtainable` bytes then cannot be had.
    AddressSpaceBound(size_t room, size_t unobtainable) {
        const size_t used = address_space_bytes();
        if (used == 0 || ::getrlimit(RLIMIT_AS, &before_) != 0) return;
        const struct rlimit tight { used + room, before_.rlim_max };
        if (::setrlimit(RLIMIT_AS, &tight) != 0) return;
        set_ = true;
        void* block = std::malloc(unobtainable);
        held_ = block == nullptr;
        std::free(block);
    }
    ~AddressSpaceBound() { release(); }
    AddressSpaceBound(const AddressSpaceBound&) = delete;
    AddressSpaceBound& operator=(const AddressSpaceBound&) = delete;

    bool held() const { return held_; }
    void release() {
        if (set_) ::setrlimit(RLIMIT_AS, &before_);
        set_ = false;
    }

private:
    struct rlimit before_ {};
    bool set_ = false, held_ = false;
};

}  // namespace quorvel::testing
