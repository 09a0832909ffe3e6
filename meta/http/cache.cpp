// The metadata HTTP cache: entry names, reading by age, and writing through a temporary file
// of the writer's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "base/hash.hpp"
#include "meta/http/client.hpp"
#include "meta/http/client_impl.hpp"

namespace quorvel::meta {

namespace {

// Reads a whole open file; false on a read error.
bool read_all(int fd, size_t size_hint, std::string& out) {
    out.clear();
    out.resize(size_hint + 1);  // one spare byte shows end of file without a second call mostly
    size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(out.size() * 2 + 4096);
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    out.resize(got);
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

std::atomic<uint64_t> g_temp_serial{0};

}  // namespace

std::filesystem::path http_cache_dir(const std::filesystem::path& data_dir) { return data_dir / "cache" / "http"; }

std::filesystem::path cache_entry_path(const std::filesystem::path& cache_dir, std::string_view key,
                                       std::string_view ext) {
    const std::string h = sha256_hex(key);
    std::string name;
    name.reserve(62 + 1 + ext.size());
    name.append(h, 2, std::string::npos).append(".").append(ext);
    return cache_dir / h.substr(0, 2) / name;
}

std::optional<std::string> read_cache_file(const std::filesystem::path& path,
                                           std::optional<std::chrono::nanoseconds> max_age,
                                           std::chrono::system_clock::time_point now) {
    // O_NONBLOCK: something other than a file at the entry's name (a FIFO) must not hold the
    // caller; it is no entry.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        bool fresh = true;
        if (max_age) {
            using namespace std::chrono;
            const nanoseconds mtime = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
            const nanoseconds wall = duration_cast<nanoseconds>(now.time_since_epoch());
            const nanoseconds age = wall > mtime ? wall - mtime : nanoseconds::zero();
            fresh = age <= *max_age;
        }
        if (fresh) {
            std::string bytes;
            if (read_all(fd, size_t(st.st_size), bytes)) out = std::move(bytes);
        }
    }
    ::close(fd);
    return out;
}

bool write_cache_entry(const std::filesystem::path& cache_dir, std::string_view key, std::string_view ext,
                       std::string_view bytes) {
    const std::filesystem::path target = cache_entry_path(cache_dir, key, ext);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);  // a failure shows at open
    // A temporary name of this writer's own, in the entry's folder: two writers of one key (an
    // answer and a negative entry, or two threads fetching one address) never write into one
    // file, and the rename puts one complete file in place.
    std::string tmp_name = target.filename().string();
    tmp_name += '.';
    tmp_name += std::to_string(::getpid());
    tmp_name += '-';
    tmp_name += std::to_string(g_temp_serial.fetch_add(1, std::memory_order_relaxed));
    tmp_name += ".tmp";
    const std::filesystem::path tmp = target.parent_path() / tmp_name;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Written and closed, not flushed to disk: a lost entry after a crash is only a later miss.
    bool ok = write_all(fd, bytes);
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), target.c_str()) == 0) return true;
    ::unlink(tmp.c_str());  // the previous entry stays as it was
    return false;
}

std::optional<std::filesystem::path> cache_path(const HttpClient& client, std::string_view key, std::string_view ext) {
    const auto& dir = client.cache_dir();
    if (!dir) return std::nullopt;
    return cache_entry_path(*dir, key, ext);
}

std::optional<std::string> cache_read(const HttpClient& client, std::string_view key, std::string_view ext,
                                      std::chrono::nanoseconds max_age) {
    auto path = cache_path(client, key, ext);
    if (!path) return std::nullopt;
    std::optional<std::chrono::nanoseconds> limit;
    if (!client.offline()) limit = max_age;
    return read_cache_file(*path, limit, client.clock().wall_now());
}

void cache_write(const HttpClient& client, std::string_view key, std::string_view ext, std::string_view bytes) {
    const auto& dir = client.cache_dir();
    if (!dir) return;
    // Every failure is ignored on purpose: the cache only saves requests, and the answer
    // already in hand is returned either way.
    write_cache_entry(*dir, key, ext, bytes);
}

}  // namespace quorvel::meta
