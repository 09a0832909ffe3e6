#include "base/memory.hpp"

#include <malloc.h>

namespace quorvel {

void set_allocator_policy() {
    // A failure leaves glibc's own policy, which works, only with more memory held.
    (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
}

void return_free_memory() { ::malloc_trim(0); }

}  // namespace quorvel
