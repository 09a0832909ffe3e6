/*
 * Hashes a fixed prefix, the file's length and up to three pieces read through one descriptor,
 * then shortens the digest to 128 bits. A failed step returns an error, never a hash of part of
 * the input. Peers compare the text, so changing the prefix, the byte order or the piece positions
 * would make equal files look different.
 */
#include "sync/files/quick_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"

namespace quorvel::sync {

namespace {

constexpr uint64_t kWhole = 49152;
constexpr uint64_t kPiece = 16384;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::unexpected<Error> io_fail(const std::filesystem::path& p, int e) {
    return fail(p.string() + ": " + std::strerror(e), e);
}

}  // namespace

Result<std::string> quick_hash(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return io_fail(path, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return io_fail(path, errno);
    if (S_ISDIR(st.st_mode)) return io_fail(path, EISDIR);
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    Sha256Hasher h;
    h.update(std::string_view("qvlq1"));
    uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
    h.update(std::span<const uint8_t>(be, 8));

    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    if (size <= kWhole) {
        if (size > 0) pieces.emplace_back(0, size);
    } else {
        // For 100,000 bytes the pieces start at 0, 41,808 and 83,616. They cannot overlap: at
        // 49,153 bytes, the smallest size that gets here, they start at 0, 16,384 and 32,769.
        pieces = {{0, kPiece}, {(size - kPiece) / 2, kPiece}, {size - kPiece, kPiece}};
    }
    std::vector<uint8_t> buf(kWhole);
    for (auto [off, len] : pieces) {
        uint64_t got = 0;
        // One read may return less than asked, so it goes on until the piece is full.
        while (got < len) {
            ssize_t n = ::pread(f.fd, buf.data() + got, len - got, static_cast<off_t>(off + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return io_fail(path, errno);
            }
            if (n == 0) return fail(path.string() + ": the file ended early (it shrank while it was read)", EIO);
            got += static_cast<uint64_t>(n);
        }
        h.update(std::span<const uint8_t>(buf.data(), len));
    }
    Sha256 d = h.finish();
    return "q1" + hex_lower(std::span<const uint8_t>(d.data(), 16));
}

}  // namespace quorvel::sync
