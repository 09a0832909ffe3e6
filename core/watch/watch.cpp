#include "core/watch/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "base/text/file_name.hpp"
#include "base/thread.hpp"
#include "core/tags/tags.hpp"

namespace quorvel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvel_core::watch";

// The extension of the last component: after its last ".", unless that "." is the first
// character; ".." has none.
std::optional<std::string> extension_of(const fs::path& p) {
    std::string name = p.filename().string();
    if (name == "..") return std::nullopt;
    const auto ext = text::name_extension(name);
    if (!ext) return std::nullopt;
    return std::string(*ext);
}

bool is_real_directory(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_under(const fs::path& p, const fs::path& top) {
    auto pi = p.begin();
    for (auto ti = top.begin(); ti != top.end(); ++ti, ++pi) {
        if (pi == p.end() || *pi != *ti) return false;
    }
    return true;
}

}  // namespace

bool is_handled_kind(WatchEventKind kind) {
    switch (kind) {
        case WatchEventKind::Create:
        case WatchEventKind::Remove:
        case WatchEventKind::ModifyAny:
        case WatchEventKind::ModifyData:
        case WatchEventKind::ModifyName: return true;
        case WatchEventKind::ModifyMetadata:
        case WatchEventKind::ModifyOther:
        case WatchEventKind::Access:
        case WatchEventKind::Other: return false;
    }
    return false;
}

// --- channel ---------------------------------------------------------------------------------

void WatchChannel::send(WatchNotification n) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        queue_.push_back(std::move(n));
    }
    cv_.notify_one();
}

void WatchChannel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        queue_.clear();
    }
    cv_.notify_all();
}

WatchChannel::Received WatchChannel::receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return Closed{};
    if (queue_.empty()) return Timeout{};
    WatchNotification n = std::move(queue_.front());
    queue_.pop_front();
    return n;
}

// --- the loop --------------------------------------------------------------------------------

std::optional<fs::path> folder_to_rescan(const fs::path& path) {
    if (is_real_directory(path)) return path;
    if (!path.has_relative_path()) return std::nullopt;  // the file-system root has no parent
    fs::path parent = path.parent_path();
    // A folder deleted or renamed away no longer exists and has no extension: its parent goes.
    if (is_audio_file(path) || !extension_of(path)) return parent;
    return std::nullopt;  // images, playlists and other files change nothing in the library
}

bool PendingFolders::take(const WatchNotification& n, Clock::time_point now) {
    const auto* ev = std::get_if<WatchEvent>(&n);
    if (!ev) return true;  // a notifier error is dropped and leads to the check
    // Other kinds neither restart the quiet time nor lead to the check.
    if (!is_handled_kind(ev->kind)) return false;
    for (const auto& p : ev->paths)
        if (auto folder = folder_to_rescan(p)) pending_.insert(folder->native());
    last_event_ = now;
    return true;
}

std::optional<std::vector<fs::path>> PendingFolders::due(Clock::time_point now) {
    if (pending_.empty() || now - last_event_ <= quiet_) return std::nullopt;
    std::vector<fs::path> folders(pending_.begin(), pending_.end());
    pending_.clear();
    return folders;
}

void watch_loop(WatchChannel& rx, const ScanHandOver& start_scan, WatchTiming timing) {
    using Clock = std::chrono::steady_clock;
    PendingFolders pending(timing.quiet, Clock::now());
    for (;;) {
        WatchChannel::Received r = rx.receive(timing.wait);
        if (std::holds_alternative<WatchChannel::Closed>(r)) return;
        if (auto* n = std::get_if<WatchNotification>(&r))
            if (!pending.take(*n, Clock::now())) continue;
        if (auto folders = pending.due(Clock::now())) {
            log::debug(kTarget, "cambios en {} carpeta(s): escaneo parcial", folders->size());
            start_scan(std::move(*folders));
        }
    }
}

// --- the inotify notifier --------------------------------------------------------------------

struct Watcher::Impl {
    static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    int ifd = -1;
    int wake[2] = {-1, -1};
    std::shared_ptr<WatchChannel> channel = std::make_shared<WatchChannel>();
    std::thread notifier;
    std::thread loop;
    // Owned by whoever runs the notifier: start_watch before the thread starts, then the thread.
    std::unordered_map<int, fs::path> wd_path;
    std::unordered_set<int> roots;

    ~Impl() {
        if (wake[1] >= 0) {
            char b = 1;
            [[maybe_unused]] ssize_t w = ::write(wake[1], &b, 1);
        }
        if (notifier.joinable()) notifier.join();
        channel->close();
        if (loop.joinable()) {
            if (loop.get_id() == std::this_thread::get_id())
                loop.detach();
            else
                loop.join();
        }
        if (ifd >= 0) ::close(ifd);
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    // Watches `top` and every directory below it (links followed, each directory once).
    // Returns the error of watching `top` itself; failures below it are skipped.
    Status watch_tree(const fs::path& top, bool is_root) {
        std::set<std::pair<dev_t, ino_t>> seen;
        std::vector<fs::path> stack{top};
        bool first = true;
        while (!stack.empty()) {
            fs::path dir = std::move(stack.back());
            stack.pop_back();
            struct stat st;
            bool was_first = first;
            first = false;
            int err = ::stat(dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
            if (err != 0) {
                if (was_first) return fail(std::strerror(err), err);
                continue;
            }
            if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
            int wd = ::inotify_add_watch(ifd, dir.c_str(), kMask);
            if (wd < 0) {
                if (was_first) return fail(std::strerror(errno), errno);
                continue;
            }
            wd_path.try_emplace(wd, dir);  // the same directory reached twice keeps its first path
            if (was_first && is_root) roots.insert(wd);
            DIR* d = ::opendir(dir.c_str());
            if (!d) continue;
            while (dirent* e = ::readdir(d)) {
                std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                if (e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN)
                    stack.push_back(dir / e->d_name);
            }
            ::closedir(d);
        }
        return {};
    }

    // A folder that appeared while running: a failure means changes inside it go unnoticed
    // until the next full scan, so it is logged, unless the folder went again before it could
    // be watched (the usual race with a short-lived folder).
    void watch_new_tree(const fs::path& top) {
        auto r = watch_tree(top, false);
        if (!r && r.error().code != ENOENT && r.error().code != ENOTDIR)
            log::warn(kTarget, "no se puede vigilar {}: {}", top.string(), r.error().message);
    }

    // Stops watching a directory that moved away and everything below it.
    void unwatch_tree(const fs::path& top) {
        for (auto it = wd_path.begin(); it != wd_path.end();) {
            if (is_under(it->second, top) && !roots.contains(it->first)) {
                ::inotify_rm_watch(ifd, it->first);
                it = wd_path.erase(it);
            } else {
                ++it;
            }
        }
    }

    void handle(const inotify_event* ev) {
        if (ev->mask & IN_Q_OVERFLOW) {
            // Lost events may include new folders: walk the library folders again so that every
            // directory is watched from here on (existing watches are kept as they are).
            std::vector<fs::path> tops;
            for (int wd : roots)
                if (auto r = wd_path.find(wd); r != wd_path.end()) tops.push_back(r->second);
            for (const auto& top : tops) watch_new_tree(top);
            channel->send(WatchError{"la cola de avisos del sistema se desbordó"});
            return;
        }
        auto it = wd_path.find(ev->wd);
        if (it == wd_path.end()) return;
        if (ev->mask & IN_IGNORED) {
            roots.erase(ev->wd);
            wd_path.erase(it);
            return;
        }
        const fs::path dir = it->second;
        const fs::path path = ev->len > 0 && ev->name[0] ? dir / ev->name : dir;
        const bool is_dir = ev->mask & IN_ISDIR;
        auto send = [&](WatchEventKind k) { channel->send(WatchEvent{k, {path}}); };

        if (ev->mask & IN_CREATE) {
            if (is_dir) watch_new_tree(path);
            send(WatchEventKind::Create);
        }
        if (ev->mask & IN_MOVED_FROM) {
            if (is_dir) unwatch_tree(path);
            send(WatchEventKind::ModifyName);
        }
        if (ev->mask & IN_MOVED_TO) {
            if (is_dir) watch_new_tree(path);
            send(WatchEventKind::ModifyName);
        }
        if (ev->mask & IN_DELETE) send(WatchEventKind::Remove);
        if (ev->mask & IN_MODIFY) send(WatchEventKind::ModifyData);
        if (ev->mask & IN_ATTRIB) send(WatchEventKind::ModifyMetadata);
        if (ev->mask & IN_CLOSE_WRITE) send(WatchEventKind::Access);
        // A subfolder's own removal or move is already reported by its parent; only a library
        // folder itself needs its own event.
        if (roots.contains(ev->wd)) {
            if (ev->mask & IN_DELETE_SELF) send(WatchEventKind::Remove);
            if (ev->mask & IN_MOVE_SELF) send(WatchEventKind::ModifyName);
        }
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{ifd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        for (;;) {
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                channel->send(WatchError{std::strerror(errno)});
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t n = ::read(ifd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                channel->send(WatchError{std::strerror(errno)});
                continue;
            }
            for (ssize_t off = 0; off < n;) {
                auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                handle(ev);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

Result<std::unique_ptr<Watcher>> start_watch(const std::vector<std::string>& folders, ScanHandOver start_scan,
                                             WatchTiming timing) {
    auto impl = std::make_unique<Watcher::Impl>();
    impl->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->ifd < 0) return fail(std::strerror(errno), errno);
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) return fail(std::strerror(errno), errno);

    for (const auto& folder : folders) {
        if (auto st = impl->watch_tree(fs::path(folder), true); !st)
            log::warn(kTarget, "no se puede vigilar {}: {}", folder, st.error().message);
    }

    try {
        impl->notifier = std::thread([p = impl.get()] {
            set_thread_name("quorvel-inotify");
            p->run();
        });
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    try {
        impl->loop = std::thread([ch = impl->channel, scan = std::move(start_scan), timing] {
            set_thread_name("quorvel-watch");
            watch_loop(*ch, scan, timing);
        });
        // Named from here as well, so the name is in place once start_watch returns.
        ::pthread_setname_np(impl->loop.native_handle(), "quorvel-watch");
    } catch (const std::system_error&) {
        // Nothing is reported: the watcher exists, it just never hands anything over.
    }
    return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

}  // namespace quorvel::core
