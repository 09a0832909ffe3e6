#pragma once
// A file answered to a peer: opened once, its range decided against its own length, and read
// piece by piece while the answer is sent. Knows nothing of the HTTP server: the route hands
// status, headers and the reader to it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/files/range.hpp"

namespace quorvel::sync {

// Owns the open file for the life of the answer's body.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Up to `n` bytes at absolute `offset`; 0 at the end, -1 on a read error.
    long read_at(uint64_t offset, char* buf, size_t n) const;

private:
    int fd_;
};

struct FileAnswer {
    int status = 404;  // 404: not opened (empty body); 500: positioning failed (empty body)
    ServedRange range;
    uint64_t size = 0;
    // In order: content-type, accept-ranges, content-length, and content-range for a 206.
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<OpenFile> file;  // set for 200 and 206

    // The body goes out in pieces of at most this: each costs a read of the file and a write to
    // the socket, and pieces of 4 KiB held a copy on loopback to about 190 MB/s where these give
    // about 290.
    static constexpr size_t kPiece = 256 * 1024;
};

// Opens the file (blocking), takes its length from the open file (0 when that fails), picks the
// content type (the given one, else by extension) and the range.
FileAnswer open_file_answer(const std::filesystem::path& path, std::optional<std::string_view> content_type,
                            std::optional<std::string_view> range_header);

// {"sha256": hex, "size": n} of a library file, or nothing when it cannot be read.
std::optional<std::string> file_digest_json(const std::filesystem::path& path);

// Whether a download by id should report "sent": no range, or exactly "bytes=0-" (a resumed
// download asks for a later start and is not a new send).
bool is_first_request(std::optional<std::string_view> range_header);

}  // namespace quorvel::sync
