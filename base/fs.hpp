#pragma once
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel {

// Replaces `target` with `data` so that a crash leaves either the old or the new file:
// a sibling "<name>.tmp" is written, flushed to disk and renamed over the target.
Status atomic_write(const std::filesystem::path& target, std::string_view data);
// The same for a secret: the file is readable and writable by its owner only (0600) from the
// moment it exists, whatever the umask.
Status atomic_write_private(const std::filesystem::path& target, std::string_view data);

// Reads a whole file; the error carries errno's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads a whole file only when it is a regular one, so that a FIFO or a device cannot hold the
// reader up: the file is opened without blocking and the opened descriptor is what is checked.
// With `no_follow` a link as the last component is refused too (for a path that was made
// canonical when it was checked: a link there now was swapped in since). A file longer than
// `max_bytes` is refused (EFBIG) without its content being read, and so is one that grows past
// it while it is read: a sparse file of gigabytes costs one look at its size.
Result<std::string> read_regular_file(const std::filesystem::path& path, bool no_follow,
                                      size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace quorvel
