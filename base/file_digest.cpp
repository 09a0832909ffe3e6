/*
 * Hashes files through a fixed 64 KiB buffer and looks for known content among candidate paths.
 * find_identical_file compares sizes first and calls sha256_file_hex only on a match, so files of
 * another size are never read. A hashing error, returned as a value, merely skips that candidate.
 */
#include "base/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/text/ascii.hpp"

namespace quorvel {

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(path.string() + ": " + std::strerror(errno), errno);
    Sha256Hasher h;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return fail(path.string() + ": " + std::strerror(e), e);
        }
        if (n == 0) break;
        h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    Sha256 d = h.finish();
    return hex_lower(std::span<const uint8_t>(d));
}

std::optional<std::filesystem::path> find_identical_file(std::span<const std::filesystem::path> candidates,
                                                         uint64_t size, std::string_view digest) {
    for (const auto& c : candidates) {
        std::error_code ec;
        // The error_code forms report a missing or inaccessible path through ec instead of
        // throwing, so the search goes on.
        auto st = std::filesystem::status(c, ec);  // follows links
        if (ec || !std::filesystem::is_regular_file(st)) continue;
        auto len = std::filesystem::file_size(c, ec);
        if (ec || len != size) continue;
        auto d = sha256_file_hex(c);
        if (!d) continue;
        if (text::ascii_iequals(*d, digest)) return c;
    }
    return std::nullopt;
}

}  // namespace quorvel
