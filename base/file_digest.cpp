#include "base/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"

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

namespace {
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

std::optional<std::filesystem::path> find_identical_file(std::span<const std::filesystem::path> candidates,
                                                         uint64_t size, std::string_view digest) {
    for (const auto& c : candidates) {
        std::error_code ec;
        auto st = std::filesystem::status(c, ec);  // follows links
        if (ec || !std::filesystem::is_regular_file(st)) continue;
        auto len = std::filesystem::file_size(c, ec);
        if (ec || len != size) continue;
        auto d = sha256_file_hex(c);
        if (!d) continue;
        if (equal_ignoring_ascii_case(*d, digest)) return c;
    }
    return std::nullopt;
}

}  // namespace quorvel
