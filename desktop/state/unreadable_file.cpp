/*
 * Names and moves aside a data file that start-up could not use. unreadable_file fixes the stamped
 * name once, and keep_unreadable_file later renames the file to it, trying suffixed names while
 * the wanted one is taken. The caller's record carries the state between tries: `kept` ends the
 * work, and `keep_error` holds the last failure.
 */
#include "desktop/state/unreadable_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/core.h>

#include "base/log.hpp"

namespace quorvel::desktop {

namespace {
constexpr std::string_view kTarget = "quorvel_desktop";

std::string local_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}
}  // namespace

UnreadableFile unreadable_file(std::string_view file_name, std::string reason) {
    UnreadableFile u;
    u.reason = std::move(reason);
    u.kept_as = fmt::format("{}.unreadable-{}", file_name, local_stamp());
    return u;
}

Status keep_unreadable_file(const std::filesystem::path& data_dir, std::string_view file_name, UnreadableFile& u) {
    if (u.kept) return {};
    const std::filesystem::path from = data_dir / file_name;
    for (int n = 1; n < 100; ++n) {
        // For "sync.key.unreadable-20240131-235959" the second try adds "-2" and the last one
        // "-99".
        std::string name = n == 1 ? u.kept_as : fmt::format("{}-{}", u.kept_as, n);
        // Never over another file: an earlier copy kept under the same second stays too.
        const std::filesystem::path to = data_dir / name;
        int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (r != 0 && errno == EINVAL) {  // a file system without the flag
            struct stat there {};
            // lstat sees a dangling link too. The plain rename replaces whatever has the name, so
            // it runs only when lstat finds nothing there.
            if (::lstat(to.c_str(), &there) == 0) {
                errno = EEXIST;
            } else {
                r = ::rename(from.c_str(), to.c_str());
            }
        }
        if (r == 0) {
            u.kept = true;
            u.kept_as = name;
            u.keep_error.clear();
            log::warn(kTarget, "el {} ilegible se guarda aparte como {}", file_name, name);
            return {};
        }
        if (errno == ENOENT) {
            u.kept = true;  // nothing there any more: nothing to lose
            u.keep_error.clear();
            return {};
        }
        // Only a taken name leads to another try.
        if (errno != EEXIST) {
            // Saved first, since the log call may change errno.
            int e = errno;
            log::warn(kTarget, "no se pudo guardar aparte el {} ilegible: {}", file_name, std::strerror(e));
            u.keep_error = std::strerror(e);
            return fail(std::strerror(e), e);
        }
    }
    u.keep_error = "demasiadas copias guardadas";
    return fail(u.keep_error);
}

}  // namespace quorvel::desktop
