#include "base/memory.hpp"

#include <malloc.h>

namespace quorvel {

void return_free_memory() { ::malloc_trim(0); }

}  // namespace quorvel
