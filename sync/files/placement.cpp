/*
 * Looks for a received file that is already stored, and moves finished part files to their final
 * names without replacing anything. Both tasks open the sync folder, reach the target folder
 * through walk and then work relative to open descriptors, so a folder renamed or swapped for a
 * link meanwhile does not redirect later steps. numbered_name writes the form that
 * is_numbered_variant reads, and the two must change together. The names in `rel` are used as
 * given, so they must be plain components such as sanitize_rel_components returns.
 */
#include "sync/files/placement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/text/ascii.hpp"
#include "base/text/file_name.hpp"
#include "sync/files/paths.hpp"

namespace quorvel::sync {

namespace {

// One open descriptor, closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // Leaves the source at -1, so that one owner closes the descriptor once. Declaring the moves
    // also removes copying, which would lead to a second close.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// O_NOFOLLOW makes the open fail when the name is a link, O_DIRECTORY when it is not a folder.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The sync folder itself is the user's choice and may be reached through a link; nothing below it.
Fd open_folder(const std::filesystem::path& folder) {
    return Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Walks the parent names of `rel` from the folder; with `create`, makes the missing ones.
// errno is left at the failure.
Fd walk(const Fd& root, const std::vector<std::string>& rel, bool create) {
    // A duplicate, because cur is closed and replaced at each step while the caller still needs
    // root. When `rel` has a single name, this duplicate is the result.
    Fd cur(::dup(root.get()));
    if (!cur.ok()) return cur;
    for (size_t i = 0; i + 1 < rel.size(); ++i) {
        // EEXIST is no failure: the folder may be old or made by another upload just now. If the
        // name belongs to a file instead, the openat below fails.
        if (create && ::mkdirat(cur.get(), rel[i].c_str(), 0777) != 0 && errno != EEXIST) return Fd();
        Fd next(::openat(cur.get(), rel[i].c_str(), kDirFlags));
        if (!next.ok()) return Fd();
        cur = std::move(next);
    }
    return cur;
}

// At the last "." wherever it is; an empty extension when there is none.
std::pair<std::string, std::string> stem_and_ext(std::string_view name) {
    const auto [stem, ext] = text::split_last_dot(name);
    return {std::string(stem), std::string(ext.value_or(""))};
}

// "Stem (N).ext" with N of 1 to 5 ASCII digits, compared exactly.
bool is_numbered_variant(std::string_view name, std::string_view stem, std::string_view ext) {
    std::string head = fmt::format("{} (", stem);
    std::string tail = fmt::format(").{}", ext);
    // Keeps the subtractions below from wrapping around and asks for at least one digit. "Song
    // (2).flac" has 13 bytes: 6 for "Song (", 6 for ").flac" and 1 for the digit.
    if (name.size() < head.size() + tail.size() + 1) return false;
    if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
    std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

// A regular file (never a link: its target could lie anywhere) of this size and digest.
bool identical_at(int dir, const std::string& name, uint64_t size, std::string_view sha) {
    // O_NONBLOCK keeps the open from waiting on a named pipe, which the check for a regular file
    // then turns away. Checking the descriptor and not the name ensures that the file examined is
    // the one read.
    Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.ok()) return false;
    struct stat st {};
    // The size is compared first because it is cheap: a file of another length is not hashed.
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) return false;
    Sha256Hasher h;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(f.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    }
    Sha256 d = h.finish();
    return text::ascii_iequals(hex_lower(std::span<const uint8_t>(d)), sha);
}

// `last` takes the place of the final entry: {"A", "x.flac"} with "x (2).flac" gives "A/x
// (2).flac". An empty `last` leaves the folder part, as used in an error text below.
std::string join_rel(const std::vector<std::string>& rel, const std::string& last) {
    std::string out;
    for (size_t i = 0; i + 1 < rel.size(); ++i) out += rel[i] + "/";
    return out + last;
}

// Moves without ever replacing: false with EEXIST when the name is taken.
bool move_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    // Neither this call nor the link below copies bytes, so both folders must lie on one file
    // system, or they fail with EXDEV.
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag: a hard link fails on a taken name just the same.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0) return false;
    ::unlinkat(from_dir, from, 0);
    return true;
}

bool taken(int dir, const std::string& name) {
    struct stat st {};
    // Looks at the entry itself, so a dangling link counts as taken. An error other than ENOENT
    // counts as taken too, so a name in an unclear state is passed over.
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace

std::string numbered_name(std::string_view name, uint64_t n) {
    auto [stem, ext] = stem_and_ext(name);
    return fmt::format("{} ({}).{}", stem, n, ext);
}

// An error gives nullopt just as a missing file does. The probe creates no folders, so a target
// folder that does not exist yet ends it early.
std::optional<std::string> probe_received_file(const std::filesystem::path& folder, const std::vector<std::string>& rel,
                                               uint64_t size, std::string_view sha) {
    if (rel.empty()) return std::nullopt;
    Fd root = open_folder(folder);
    if (!root.ok()) return std::nullopt;
    Fd dir = walk(root, rel, false);
    if (!dir.ok()) return std::nullopt;
    const std::string& name = rel.back();
    if (identical_at(dir.get(), name, size, sha)) return join_rel(rel, name);
    auto [stem, ext] = stem_and_ext(name);
    // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate; dir is
    // still needed to open the entries.
    int listing_fd = ::dup(dir.get());
    if (listing_fd < 0) return std::nullopt;
    DIR* d = ::fdopendir(listing_fd);
    if (!d) {
        ::close(listing_fd);
        return std::nullopt;
    }
    std::optional<std::string> found;
    // Entries come in no set order, and the first match will do, since a match has the wanted size
    // and digest whatever its number.
    while (struct dirent* e = ::readdir(d)) {
        std::string entry = e->d_name;
        if (!is_numbered_variant(entry, stem, ext)) continue;
        if (identical_at(dir.get(), entry, size, sha)) {
            found = join_rel(rel, entry);
            break;
        }
    }
    ::closedir(d);
    return found;
}

// On failure the part file stays where it was. Folders created on the way stay too.
std::expected<Placed, PlaceFailure> place_received_file(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& rel,
                                                        const std::filesystem::path& part) {
    auto outside = [](std::string what) {
        return std::unexpected(PlaceFailure{PlaceFailure::Outside, std::move(what)});
    };
    if (rel.empty()) return outside("no destination");
    Fd root = open_folder(folder);
    if (!root.ok()) return outside(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
    Fd dir = walk(root, rel, true);
    if (!dir.ok()) return outside(fmt::format("{}: {}", join_rel(rel, ""), std::strerror(errno)));
    Fd incoming(::openat(root.get(), std::string(kIncomingDir).c_str(), kDirFlags));
    if (!incoming.ok())
        return std::unexpected(
            PlaceFailure{PlaceFailure::WriteFailed, fmt::format("{}: {}", part.string(), std::strerror(errno))});
    // Just the file name of `part` counts: it is looked up in this folder's kIncomingDir, whatever
    // directory the path gives.
    const std::string part_name = part.filename().string();

    const std::string& name = rel.back();
    // An empty optional means the name is taken and the next may be tried. A filled one ends the
    // search, with the placed file or with another kind of failure.
    auto attempt = [&](const std::string& candidate) -> std::optional<std::expected<Placed, PlaceFailure>> {
        // Spares a move that would fail. The move still decides, as the name can be taken after
        // this look.
        if (taken(dir.get(), candidate)) return std::nullopt;
        if (move_no_replace(incoming.get(), part_name.c_str(), dir.get(), candidate.c_str())) {
            std::string r = join_rel(rel, candidate);
            return Placed{r, folder / std::filesystem::path(r)};
        }
        if (errno == EEXIST) return std::nullopt;  // taken in the meantime: the next name
        return std::unexpected(PlaceFailure{PlaceFailure::WriteFailed, std::strerror(errno)});
    };
    if (auto r = attempt(name)) return *r;
    // Starts at 2, with the plain name as the first. Up to 9999 the numbers stay within the five
    // digits is_numbered_variant accepts, so a later probe finds these files.
    for (uint64_t n = 2; n <= 9999; ++n)
        if (auto r = attempt(numbered_name(name, n))) return *r;
    // Every numbered name is taken: a random one, still never over another file.
    for (int tries = 0; tries < 64; ++tries)
        if (auto r = attempt(numbered_name(name, static_cast<uint32_t>(random_u64())))) return *r;
    // Reached once the plain name, 9998 numbered names and 64 random ones have all been found
    // taken.
    return std::unexpected(PlaceFailure{PlaceFailure::WriteFailed, "no free name"});
}

}  // namespace quorvel::sync
