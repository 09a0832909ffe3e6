/*
 * Opens a file, fixes its length and range from the open descriptor, and settles status and
 * headers before any of the body is read. The body is later read through that same descriptor, so
 * a file renamed over the path meanwhile does not mix two contents in one answer.
 */
#include "sync/files/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_digest.hpp"
#include "base/json/json.hpp"

namespace quorvel::sync {

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

// May return fewer than `n` bytes before the end, so a caller advances by the result. No file
// position is used or moved.
long OpenFile::read_at(uint64_t offset, char* buf, size_t n) const {
    for (;;) {
        ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        return static_cast<long>(r);
    }
}

FileAnswer open_file_answer(const std::filesystem::path& path, std::optional<std::string_view> content_type,
                            std::optional<std::string_view> range_header) {
    FileAnswer a;
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang here; it changes
    // nothing for a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return a;
    // Owns the descriptor from here on, so the early returns below close it.
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) st.st_size = 0;
    if (S_ISDIR(st.st_mode)) return a;  // a folder does not open for reading as a file
    a.size = static_cast<uint64_t>(st.st_size);
    a.range = served_range(range_header, a.size);
    // Positioning is by absolute offset on every read; a start the file cannot be read from is
    // caught here, before any header goes out.
    if (a.range.length > 0) {
        char probe;
        if (file->read_at(a.range.start, &probe, 1) < 0) {
            a.status = 500;
            return a;
        }
    }
    a.status = a.range.status;
    std::string type(content_type ? *content_type : content_type_for(path));
    a.headers = {
        {"content-type", type}, {"accept-ranges", "bytes"}, {"content-length", std::to_string(a.range.length)}};
    if (a.status == 206) a.headers.emplace_back("content-range", content_range(a.range, a.size));
    a.file = std::move(file);
    return a;
}

std::optional<std::string> file_digest_json(const std::filesystem::path& path) {
    auto d = sha256_file_hex(path);
    if (!d) return std::nullopt;
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) size = 0;
    return json::print(json::Value(json::Value::Object{{"sha256", json::Value(*d)}, {"size", json::Value(size)}}));
}

bool is_first_request(std::optional<std::string_view> range_header) {
    return !range_header || *range_header == "bytes=0-";
}

}  // namespace quorvel::sync
