/*
 * Replaces files atomically and reads them whole, returning failures as Error values. Both writers
 * go through write_and_rename, whose order matters: fill the temporary file, flush it, rename it,
 * then flush the directory. Both readers open a descriptor and hand it to read_all, which closes
 * it on success and failure alike.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvel {

namespace {
Error errno_error(const std::string& what, int e) { return Error{what + ": " + std::strerror(e), e}; }
Error too_large(const std::filesystem::path& path, size_t max_bytes) {
    return Error{path.string() + ": larger than " + std::to_string(max_bytes) + " bytes", EFBIG};
}
}  // namespace

namespace {
// `owner_only`: the file is made 0600 whatever the umask or a stale temporary file said.
Status write_and_rename(const std::filesystem::path& target, std::string_view data, bool owner_only) {
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    // O_TRUNC empties a leftover temporary file. With O_NOFOLLOW, a symbolic link at that name
    // makes open fail instead of overwriting the file it points to.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, owner_only ? 0600 : 0644);
    if (fd < 0) return std::unexpected(errno_error(tmp.string(), errno));
    // The mode given to open applies only to a file it creates, so a leftover one keeps its old
    // mode until this call. It comes before the first write, so no data is written under a wider
    // mode.
    if (owner_only && ::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(errno_error(tmp.string(), e));
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(errno_error(tmp.string(), e));
        }
        // write may take less than it was offered: if 4096 of 10000 bytes are taken, the next
        // round offers the remaining 5904.
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Must precede the rename; otherwise a crash could leave the target's name on content that
    // never reached the disk.
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(errno_error(tmp.string(), e));
    }
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(errno_error(target.string(), e));
    }
    // Make the rename itself durable.
    std::filesystem::path dir = target.parent_path();
    // A bare file name has an empty parent path, which means the current directory.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}
}  // namespace

Status atomic_write(const std::filesystem::path& target, std::string_view data) {
    return write_and_rename(target, data, false);
}

Status atomic_write_private(const std::filesystem::path& target, std::string_view data) {
    return write_and_rename(target, data, true);
}

namespace {
// Reads what is left of an open file, at most `max_bytes`, and closes it.
Result<std::string> read_all(int fd, const std::filesystem::path& path, size_t expected_size,
                             size_t max_bytes = std::numeric_limits<size_t>::max()) {
    std::string out;
    // Only a hint for the allocation: read_file passes 0, and the loop reads to the end of the
    // file whatever was expected.
    out.reserve(std::min(expected_size, max_bytes));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(errno_error(path.string(), e));
        }
        if (n == 0) break;
        // out never exceeds max_bytes, so the subtraction cannot wrap, whereas a sum could
        // overflow near the default limit. With a limit of 10 and 8 bytes held, a read of 3 is
        // refused because 3 > 2.
        if (static_cast<size_t>(n) > max_bytes - out.size()) {
            ::close(fd);
            return std::unexpected(too_large(path, max_bytes));
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}
}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error(path.string(), errno));
    return read_all(fd, path, 0);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, bool no_follow, size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) return std::unexpected(errno_error(path.string(), errno));
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return std::unexpected(Error{path.string() + ": not a regular file", EINVAL});
    }
    if (static_cast<uint64_t>(sb.st_size) > max_bytes) {
        ::close(fd);
        return std::unexpected(too_large(path, max_bytes));
    }
    // The limit is passed on because the size was only a snapshot and the file may grow during the
    // read.
    return read_all(fd, path, static_cast<size_t>(sb.st_size), max_bytes);
}

}  // namespace quorvel
