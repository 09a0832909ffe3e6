/*
 * Receives a peer's files in chunks: each request is checked and mapped to a part file in the
 * incoming folder, chunks are appended to it, and finish verifies the whole and moves it into the
 * sync folder. The part file's own length is the measure of progress, so a peer asks for it and
 * continues from there. upload_lock_ keeps appends and moves apart, while two further locks guard
 * the tables of finished and planned uploads. The first table lets a repeated request get the same
 * answer; the second supplies the track key to record.
 */
#include "sync/files/uploads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file_digest.hpp"
#include "base/hash.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/utf8.hpp"
#include "sync/files/paths.hpp"
#include "sync/files/placement.hpp"
#include "sync/keys/crypto.hpp"

namespace quorvel::sync {

namespace {

constexpr std::string_view kLog = "quorvel_sync::lan";
constexpr uint64_t kMaxUpload = uint64_t{1} << 31;

FileReply reply(int status, json::Value::Object body) {
    return FileReply{status, json::print(json::Value(std::move(body)))};
}
FileReply error_reply(int status, std::string_view code) { return reply(status, {{"error", json::Value(code)}}); }
FileReply have_reply(int status, uint64_t have) { return reply(status, {{"have", json::Value(have)}}); }

// Bytes the part file holds; 0 when it is missing or not a plain file.
uint64_t present_length(const std::filesystem::path& part) {
    // lstat does not follow a link, so a link under this name counts as 0 bytes.
    struct stat st {};
    if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
}

void remove_part(const std::filesystem::path& part) {
    ::unlink(part.c_str());  // a failure leaves a part file that expiry removes later
}

// Returns a descriptor the caller must close, or -1 with the reason in errno. Without `create`
// nothing is made, and a missing folder is simply -1.
int open_incoming(const std::filesystem::path& folder, bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);  // the user's folder, links and all
    }
    int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    const std::string name(kIncomingDir);
    if (create && ::mkdirat(root, name.c_str(), 0777) != 0 && errno != EEXIST) {
        // close may overwrite errno, which the caller reports.
        int e = errno;
        ::close(root);
        errno = e;
        return -1;
    }
    // Fails if the incoming name is itself a link, so part files are not written through it to
    // another folder.
    int inc = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(root);
    errno = e;
    return inc;
}

}  // namespace

// status, put and finish all start here and build the part file's path from device, id, size and
// destination; a request that differs in one of these is not matched to the same upload. The order
// of the tests decides which error a request with several faults gets.
std::expected<UploadTarget, FileReply> check_upload_target(const FileSettings& settings, std::string_view device,
                                                           const UploadQuery& q) {
    if (!settings.serve_files) return std::unexpected(error_reply(403, "files_off"));
    if (!settings.sync_folder) return std::unexpected(error_reply(409, "no_folder"));
    if (!is_upload_id(q.id)) return std::unexpected(error_reply(400, "bad_id"));
    // The device is used for the part file's name, where a separator would point into another
    // folder.
    if (device.find_first_of("/\\:") != std::string_view::npos || !incoming_name_fits(device))
        return std::unexpected(error_reply(400, "bad_id"));
    // An empty file is refused here as well, with the same 413.
    if (q.size < 1 || q.size > kMaxUpload) return std::unexpected(error_reply(413, "too_large"));
    auto bytes = b64url_decode(q.r);
    if (!bytes) return std::unexpected(error_reply(400, "bad_rel"));
    std::string rel(bytes->begin(), bytes->end());
    // The components are only tested here. The target keeps the text as it was sent, and finish
    // splits it again.
    if (!is_valid_utf8(rel) || !sanitize_rel_components(rel)) return std::unexpected(error_reply(400, "bad_rel"));
    UploadTarget t;
    t.folder = *settings.sync_folder;
    t.part = incoming_path(t.folder, device, q.id, q.size, rel);
    t.rel = std::move(rel);
    return t;
}

Status append_chunk(const std::filesystem::path& folder, const std::filesystem::path& part, std::string_view bytes) {
    int inc = open_incoming(folder, true);
    if (inc < 0)
        return fail(fmt::format("{}: {}", (folder / std::string(kIncomingDir)).string(), std::strerror(errno)), errno);
    // O_APPEND writes at the current end whatever offset the peer had in mind, so the caller must
    // first compare that offset with the length; put does so under upload_lock_.
    int fd = ::openat(inc, part.filename().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    int e = errno;
    ::close(inc);
    if (fd < 0) return fail(fmt::format("{}: {}", part.string(), std::strerror(e)), e);
    size_t done = 0;
    // write may take only part of the bytes. If a later round fails, those already written stay,
    // and the next status reports the longer length to continue from.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            e = errno;
            ::close(fd);
            return fail(fmt::format("{}: {}", part.string(), std::strerror(e)), e);
        }
        done += static_cast<size_t>(n);
    }
    // Synced before success is returned, so the length the peer is told does not rest on data
    // still waiting in memory.
    if (::fsync(fd) != 0) {
        e = errno;
        ::close(fd);
        return fail(fmt::format("{}: {}", part.string(), std::strerror(e)), e);
    }
    if (::close(fd) != 0) return fail(fmt::format("{}: {}", part.string(), std::strerror(errno)), errno);
    return {};
}

void expire_part_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point cutoff) {
    int inc = open_incoming(folder, false);
    if (inc < 0) return;
    // closedir also closes the descriptor the listing was made from, and `inc` is still needed for
    // the calls by name, so the listing gets a duplicate.
    int listing = ::dup(inc);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
        if (listing >= 0) ::close(listing);
        ::close(inc);
        return;
    }
    const auto cut = std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 5) != ".part") continue;
        struct stat st {};
        if (::fstatat(inc, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Each append renews the modification time, so the age counts from the last chunk and not
        // from the start of the upload.
        if (st.st_mtim.tv_sec < cut) ::unlinkat(inc, e->d_name, 0);
    }
    ::closedir(d);
    ::close(inc);
}

// append and digest are always callable after this; record and notify may stay empty and are
// tested before each use.
UploadStore::UploadStore(Hooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.append) hooks_.append = append_chunk;
    if (!hooks_.digest) hooks_.digest = [](const std::filesystem::path& p) { return sha256_file_hex(p); };
}

std::optional<std::string> UploadStore::finished_rel(const std::filesystem::path& part) const {
    MutexLock lk(finished_mu_);
    auto it = finished_.find(part);
    if (it == finished_.end()) return std::nullopt;
    return it->second.rel;
}

void UploadStore::mark_finished(const std::filesystem::path& part, const std::string& rel) {
    auto t = now();
    MutexLock lk(finished_mu_);
    finished_[part] = Finished{rel, t};
}

void UploadStore::record(std::string_view device, std::string_view id, uint64_t size, const std::string& rel) {
    std::string tkey;
    // An upload that no plan holds any more is still recorded, with an empty track key.
    if (auto e = planned(device, id)) tkey = e->tkey;
    if (hooks_.record) hooks_.record(std::string(device), tkey, static_cast<int64_t>(size), rel);
}

void UploadStore::set_planned(std::string_view device, const std::map<std::string, ExpectedUpload>& expected) {
    auto t = now();
    MutexLock lk(planned_mu_);
    // Replaces the device's earlier plan as a whole; ids found only in the old one are forgotten.
    planned_[std::string(device)] = Plan{expected, t};
}

std::optional<ExpectedUpload> UploadStore::planned(std::string_view device, std::string_view id) const {
    MutexLock lk(planned_mu_);
    auto d = planned_.find(device);
    if (d == planned_.end()) return std::nullopt;
    auto it = d->second.expected.find(std::string(id));
    if (it == d->second.expected.end()) return std::nullopt;
    // A copy, because the entry may be replaced or expire as soon as the lock is released.
    return it->second;
}

void UploadStore::expire(const std::optional<std::filesystem::path>& folder) {
    const auto t = now();
    {
        MutexLock lk(finished_mu_);
        std::erase_if(finished_, [&](const auto& kv) { return kv.second.at < t - kFinishedKept; });
    }
    {
        MutexLock lk(planned_mu_);
        std::erase_if(planned_, [&](const auto& kv) { return kv.second.at < t - kPlanKept; });
    }
    if (folder) expire_part_files(*folder, t - kPartKept);
}

FileReply UploadStore::status(const FileSettings& s, std::string_view device, const UploadQuery& q) {
    auto target = check_upload_target(s, device, q);
    if (!target) return target.error();
    // The part file is gone once an upload is finished. Its length would read as 0 and the peer
    // would start again.
    if (finished_rel(target->part)) return have_reply(200, q.size);
    return have_reply(200, present_length(target->part));
}

FileReply UploadStore::put(const FileSettings& s, std::string_view device, const UploadQuery& q,
                           std::string_view chunk) {
    auto target = check_upload_target(s, device, q);
    if (!target) return target.error();
    if (chunk.size() > kMaxChunk) return error_reply(413, "chunk_too_large");
    // Here the hash covers this chunk alone. It is checked before the lock is taken, so a damaged
    // chunk never reaches the part file and hashing does not hold up other uploads.
    if (!q.sha || text::ascii_lower(*q.sha) != sha256_hex(chunk)) return error_reply(400, "chunk_sha");

    MutexLock lk(upload_lock_);
    if (finished_rel(target->part)) return have_reply(200, q.size);  // a late chunk of a finished upload
    const uint64_t have = present_length(target->part);
    // A chunk must begin exactly where the part file ends. If it holds 1,000 bytes, an offset of
    // 500 or 2,000 gets 409 with 1,000, which tells the peer where to go on; a chunk that would
    // pass the declared size gets the same answer.
    if (!q.offset || *q.offset != have || have + chunk.size() > q.size) return have_reply(409, have);
    if (auto w = hooks_.append(target->folder, target->part, chunk); !w) {
        log::warn(kLog, "subida: {}", w.error().message);
        if (w.error().code == ENOSPC || w.error().code == EDQUOT) return error_reply(507, "no_space");
        return error_reply(500, "write_failed");
    }
    const uint64_t now_have = have + chunk.size();
    if (hooks_.notify)
        hooks_.notify(FileNotice{FileNotice::Progress, std::string(device), target->rel, {}, now_have, q.size});
    return have_reply(200, now_have);
}

FileReply UploadStore::finish(const FileSettings& s, std::string_view device, const UploadQuery& q) {
    auto target = check_upload_target(s, device, q);
    if (!target) return target.error();
    if (auto rel = finished_rel(target->part)) return reply(200, {{"rel", json::Value(*rel)}});
    // A finish of the same upload that holds the lock may move the part file away at any moment
    // before it marks the upload finished; once the lock is free, the table says so.
    auto finished_meanwhile = [&]() -> std::optional<FileReply> {
        MutexLock lk(upload_lock_);
        if (auto rel = finished_rel(target->part)) return reply(200, {{"rel", json::Value(*rel)}});
        return std::nullopt;
    };
    const uint64_t have = present_length(target->part);
    if (have != q.size) {
        if (auto done = finished_meanwhile()) return *done;
        return have_reply(409, have);
    }
    // Here the hash is that of the whole file. Without one nothing can be verified, so the part is
    // dropped as for a mismatch.
    if (!q.sha) {
        remove_part(target->part);
        return error_reply(422, "sha_mismatch");
    }
    const std::string sha = text::ascii_lower(*q.sha);
    // Reads up to 2 GiB, so it runs without the lock and other uploads go on meanwhile.
    auto digest = hooks_.digest(target->part);
    if (!digest) {
        if (auto done = finished_meanwhile()) return *done;
        // The bytes may be fine and the disk only briefly unreadable: keep them for a later finish.
        log::warn(kLog, "subida: {}", digest.error().message);
        return error_reply(500, "read_failed");
    }
    if (*digest != sha) {
        remove_part(target->part);
        return error_reply(422, "sha_mismatch");
    }
    const auto rel = *sanitize_rel_components(target->rel);  // checked with the target

    MutexLock lk(upload_lock_);
    // Asked again under the lock, since another finish of this upload may have completed during
    // the hashing.
    if (auto done = finished_rel(target->part)) return reply(200, {{"rel", json::Value(*done)}});
    // The same content is already in place under this name or a numbered variant, so the part is
    // dropped instead of becoming one more copy.
    if (auto existing = probe_received_file(target->folder, rel, q.size, sha)) {
        remove_part(target->part);
        mark_finished(target->part, *existing);
        record(device, q.id, q.size, *existing);
        return reply(200, {{"existing", json::Value(true)}, {"rel", json::Value(*existing)}});
    }
    auto placed = place_received_file(target->folder, rel, target->part);
    if (!placed) {
        // The destination itself was refused, so the part is of no further use. After a failed
        // move it stays, and finish can be asked again without sending the bytes anew.
        if (placed.error().kind == PlaceFailure::Outside) {
            remove_part(target->part);
            return error_reply(400, "bad_rel");
        }
        log::warn(kLog, "subida: mover: {}", placed.error().message);
        return error_reply(500, "write_failed");
    }
    // Marked before the lock goes, so a finish that waited for it answers the same place.
    mark_finished(target->part, placed->rel);
    // Released before the hooks run, so they do not hold up other uploads.
    lk.unlock();
    record(device, q.id, q.size, placed->rel);
    if (hooks_.notify)
        hooks_.notify(FileNotice{FileNotice::Received, std::string(device), placed->rel, placed->path.string(), 0, 0});
    return reply(200, {{"rel", json::Value(placed->rel)}});
}

}  // namespace quorvel::sync
