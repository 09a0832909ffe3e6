/*
 * Keeps the group key as raw bytes in one file of the data directory. read_sync_key_file tells a
 * missing file from an unusable one, and load_sync_key builds on it but folds both cases into no
 * key. store_sync_key prepares the directory and its permissions before it writes the key.
 */
#include "sync/keys/key_file.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/fs.hpp"

namespace quorvel::sync {

namespace {
Error errno_error(const std::filesystem::path& p, int e) { return Error{p.string() + ": " + std::strerror(e), e}; }
}  // namespace

Result<std::optional<Key32>> read_sync_key_file(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = data_dir / kSyncKeyFile;
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present and goes on to the read
    // instead of passing for a missing key.
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return std::optional<Key32>();
    Key32 key{};
    auto bytes = read_regular_file(file, false, key.size());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->size() != key.size())
        return fail(fmt::format("{}: {} bytes, a key holds {}", file.string(), bytes->size(), key.size()));
    std::memcpy(key.data(), bytes->data(), key.size());
    return std::optional<Key32>(key);
}

std::optional<Key32> load_sync_key(const std::filesystem::path& data_dir) {
    auto key = read_sync_key_file(data_dir);
    // `*key` is itself an optional, so a missing file passes through as empty.
    return key ? *key : std::nullopt;
}

Status store_sync_key(const std::filesystem::path& data_dir, const Key32& key) {
    std::error_code ec;
    if (!std::filesystem::exists(data_dir, ec)) {
        // Only the parents are made here, so that mkdir can create the last folder as 0700 from
        // the start. A bare relative name has no parent and is created here itself; mkdir then
        // reports EEXIST and the chmod below narrows it.
        std::filesystem::create_directories(data_dir.parent_path().empty() ? data_dir : data_dir.parent_path(), ec);
        if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(errno_error(data_dir, errno));
    }
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) != 0) return std::unexpected(errno_error(data_dir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(data_dir.string() + ": no es una carpeta");
    // Owner bits stay as they were: 0755 becomes 0700 and 0550 becomes 0500.
    if ((st.st_mode & 077) != 0 && ::chmod(data_dir.c_str(), st.st_mode & 0700) != 0)
        return std::unexpected(errno_error(data_dir, errno));
    return atomic_write_private(data_dir / kSyncKeyFile,
                                std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Status remove_sync_key(const std::filesystem::path& data_dir) {
    std::filesystem::path p = data_dir / kSyncKeyFile;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(p, errno));
    return {};
}

}  // namespace quorvel::sync
