// The package download: streamed to disk while hashed, refused past the signed size, proven
// against the signed record before anyone may run it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/http_status.hpp"
#include "base/net/http.hpp"
#include "base/utf8.hpp"
#include "desktop/update/install_kind.hpp"
#include "desktop/update/updater.hpp"

namespace quorvel::desktop {

namespace {

std::string errno_text(const std::filesystem::path& p, int err) {
    return fmt::format("{}: {}", to_valid_utf8(p.string()), std::strerror(err));
}

// The package's file name from its address: the path's last segment as written (escapes kept),
// made safe. The query and fragment are no part of it, a "/" in them included.
std::string package_name(const net::Url& url) {
    const std::string path = url.path();
    return safe_file_component(std::string_view(path).substr(path.rfind('/') + 1));
}

// An open descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Size and lower-case SHA-256 of a regular file (links not followed); nothing when unreadable.
std::optional<std::pair<uint64_t, std::string>> digest_of(const std::filesystem::path& p) {
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) return std::nullopt;
    Sha256Hasher h;
    uint64_t size = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        h.update(std::string_view(buf, static_cast<size_t>(n)));
        size += static_cast<uint64_t>(n);
    }
    return std::make_pair(size, hex_lower(h.finish()));
}

Result<std::filesystem::path> run_download(Updater& u, const std::function<void(UpdateState)>& set) {
    auto failed = [&](std::string text) -> Result<std::filesystem::path> {
        set(UpdateState{UpdateState::Failed{text}});
        return fail(std::move(text));
    };
    auto feed = u.feed();
    if (!feed) return failed("primero buscar");
    std::string notes;
    if (auto s = u.state(); const auto* a = std::get_if<UpdateState::Available>(&s.v)) notes = a->notes;
    auto key = self_update_key(u.kind, *feed);
    if (!key) return failed("sin paquete para este equipo");
    // Going back or sideways is never an update, whatever a feed offers.
    if (is_newer_version(feed->version, u.current) != std::strong_ordering::greater)
        return failed(fmt::format("la versión {} no es más nueva que la instalada ({})", feed->version, u.current));
    const Download record = feed->downloads.at(*key);
    const std::string url = feed->urls.at(*key);

    const std::filesystem::path folder = u.data_dir / "updates";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return failed(fmt::format("{}: {}", to_valid_utf8(folder.string()), ec.message()));

    // Another process (the command-line update, a second copy of the program) may be downloading
    // into the same folder: wait for it, then keep its package if it is this one.
    Fd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (lock.fd >= 0) {
        while (::flock(lock.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // The feed keeps only addresses the URL parser read (feed.cpp), so this one reads again.
    auto address = net::Url::parse(url);
    if (!address) return failed(address.error());
    const std::filesystem::path package = folder / package_name(*address);
    if (auto d = digest_of(package); d && download_matches(d->first, d->second, record)) {
        set(UpdateState{UpdateState::Ready{feed->version, to_valid_utf8(package.string()), notes}});
        return package;
    }

    // Clear the folder: every entry deleted as a file; what cannot be deleted stays.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            (void)::unlinkat(::dirfd(dir), e->d_name, 0);  // a subfolder or a busy file stays
        }
        ::closedir(dir);
    }

    const net::Request req(std::move(*address));
    net::Policy policy;
    policy.timeout = std::chrono::seconds(1800);
    policy.max_redirects = 10;
    policy.follow = [](const net::Url& next) { return is_allowed_feed_url(next); };

    Fd out;
    Sha256Hasher hasher;
    uint64_t done = 0;
    auto last = u.monotonic();
    std::optional<std::string> error;  // why the body was stopped
    bool remove_file = false;
    int bad_status = 0;

    net::Sink sink;
    sink.head = [&](const net::Response& head) {
        const int status = head.status;
        if (status < 200 || status > 299) {
            bad_status = status;
            return false;
        }
        out.reset(::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (out.fd < 0) {
            error = errno_text(package, errno);
            bad_status = -1;
            return false;
        }
        last = u.monotonic();
        return true;
    };
    sink.piece = [&](std::string_view piece) {
        done += piece.size();
        if (done > record.size) {
            error = "el paquete es más grande de lo firmado";
            remove_file = true;
            return false;
        }
        hasher.update(piece);
        if (!write_all(out.fd, piece)) {
            error = errno_text(package, errno);
            return false;
        }
        auto now = u.monotonic();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count() > 300) {
            last = now;
            set(UpdateState{UpdateState::Downloading{feed->version, done, record.size}});
        }
        return true;
    };
    auto status = net::fetch(req, policy, sink);
    if (bad_status == -1) return failed(*error);
    if (bad_status != 0) return failed("HTTP " + http_status_text(bad_status));
    if (error) {
        if (remove_file) {
            out.reset();
            (void)::unlink(package.c_str());
        }
        return failed(*error);
    }
    if (!status) return failed(status.error().text);
    if (out.fd < 0) return failed(errno_text(package, ENOENT));
    if (::fdatasync(out.fd) != 0 && errno != EINVAL) return failed(errno_text(package, errno));

    std::string digest = hex_lower(hasher.finish());
    if (!download_matches(done, digest, record)) {
        out.reset();
        (void)::unlink(package.c_str());
        return failed("el paquete no coincide con lo firmado");
    }
    out.reset();
    set(UpdateState{UpdateState::Ready{feed->version, to_valid_utf8(package.string()), notes}});
    return package;
}

}  // namespace

Result<std::filesystem::path> download_update(Updater& u) {
    // One run at a time in this process: a second caller waits for the running one's result
    // rather than clearing the folder under it.
    std::promise<Result<std::filesystem::path>> mine;
    {
        MutexLock lk(u.flight_mu_);
        if (u.flight_) {
            auto running = *u.flight_;
            lk.unlock();
            return running.get();
        }
        u.flight_ = mine.get_future().share();
    }
    auto r = run_download(u, [&](UpdateState s) { set_update_state(u, std::move(s)); });
    {
        MutexLock lk(u.flight_mu_);
        u.flight_.reset();
    }
    mine.set_value(r);
    return r;
}

}  // namespace quorvel::desktop
