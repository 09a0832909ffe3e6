// The update install: the package verified once more, copied from that verified memory into a
// folder only this user can write, and handed to the desktop's default application for its type.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "desktop/update/install_kind.hpp"
#include "desktop/update/updater.hpp"

namespace quorvel::desktop {

namespace {

// File names may hold arbitrary bytes, so the path is made valid UTF-8 before it goes into a
// message.
std::string errno_text(const std::filesystem::path& p, int err) {
    return fmt::format("{}: {}", to_valid_utf8(p.string()), std::strerror(err));
}

// Takes ownership of `err` and frees it after copying its text; with a null error the fallback is
// used.
std::string take_error(GError* err, std::string_view fallback) {
    std::string text = err && err->message ? err->message : std::string(fallback);
    if (err) g_error_free(err);
    return text;
}

// Reaches the desktop through GIO. References obtained here are released on each path, and GLib
// errors are turned into Status texts by take_error.
class GioOpener final : public DesktopOpener {
public:
    bool has_handler(const std::filesystem::path& file) override {
        GFile* f = g_file_new_for_path(file.c_str());
        GAppInfo* app = g_file_query_default_handler(f, nullptr, nullptr);
        g_object_unref(f);
        if (!app) return false;
        g_object_unref(app);
        return true;
    }
    Status launch(const std::filesystem::path& file) override {
        GFile* f = g_file_new_for_path(file.c_str());
        GError* err = nullptr;
        // The handler is looked up again, so launch can still report that there is none even if
        // has_handler said yes earlier.
        GAppInfo* app = g_file_query_default_handler(f, nullptr, &err);
        if (!app) {
            g_object_unref(f);
            return fail("update_manual: " + take_error(err, "sin programa para el paquete"));
        }
        GList* files = g_list_append(nullptr, f);
        gboolean ok = g_app_info_launch(app, files, nullptr, &err);
        // Frees only the list nodes; the file they point to is still owned through `f` and
        // released below.
        g_list_free(files);
        g_object_unref(app);
        g_object_unref(f);
        if (!ok) return fail(take_error(err, "no se puede abrir el paquete"));
        return {};
    }
    Status reveal(const std::filesystem::path& file) override {
        GFile* f = g_file_new_for_path(file.c_str());
        char* uri = g_file_get_uri(f);
        g_object_unref(f);
        // The file manager's own interface selects the file; without one the folder is opened.
        GError* err = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bool shown = false;
        if (bus) {
            const char* uris[] = {uri, nullptr};
            // The variant copies the strings, so `uri` can be freed afterwards. The call waits at
            // most 5000 ms, and a missing reply leads to the folder being opened instead. Its
            // error is not collected, which keeps `err` null for the launch below, as GLib
            // requires.
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
                                                      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                shown = true;
                g_variant_unref(r);
            }
            g_object_unref(bus);
        }
        g_free(uri);
        if (shown) return {};
        GFile* dir = g_file_new_for_path(file.parent_path().c_str());
        char* dir_uri = g_file_get_uri(dir);
        g_object_unref(dir);
        gboolean ok = g_app_info_launch_default_for_uri(dir_uri, nullptr, &err);
        g_free(dir_uri);
        if (!ok) return fail(take_error(err, "no se puede abrir la carpeta"));
        return {};
    }
    Status open_uri(std::string_view uri) override {
        GError* err = nullptr;
        // GLib needs a NUL-terminated string, which a string_view does not promise.
        std::string u(uri);
        if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err))
            return fail(take_error(err, "no se puede abrir la dirección"));
        return {};
    }
};

// A folder that no other user can write into or rename things in: ours, not writable by group
// or others.
bool private_folder(const std::filesystem::path& dir) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even when it leads to a
    // directory. For the mode test below, 0755 passes, while 0775 fails on the group's write bit.
    if (dir.empty() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Writes the verified bytes into a fresh folder of mode 0700 below a private folder; the copy's
// path.
Result<std::filesystem::path> private_copy(const Updater& u, const std::filesystem::path& package,
                                           std::string_view bytes) {
    std::vector<std::filesystem::path> parents;
    // The runtime folder is preferred but used only when the variable holds an absolute path. The
    // update folder is the second choice, taken when the first is not private or no subfolder can
    // be made in it; a later error while writing the copy is final.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') parents.emplace_back(run);
    parents.push_back(u.data_dir / "updates");
    for (const auto& parent : parents) {
        if (!private_folder(parent)) continue;
        std::string tmpl = (parent / ".quorvel-install-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so `tmpl` afterwards holds the real folder
        // name.
        if (!::mkdtemp(tmpl.data())) continue;
        // The file name is kept, as GIO may use its extension to find the type and so the handler.
        std::filesystem::path copy = std::filesystem::path(tmpl) / package.filename();
        int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return fail(errno_text(copy, errno));
        std::string_view rest = bytes;
        while (!rest.empty()) {
            // A write may take only part of the data: if 4096 of 10000 bytes go out, the next
            // round starts with the remaining 5904.
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved before close, which may overwrite errno.
                int e = errno;
                ::close(fd);
                return fail(errno_text(copy, e));
            }
            rest.remove_prefix(static_cast<size_t>(n));
        }
        // Some file systems report a failed write only at close, so an error here means the copy
        // may be incomplete.
        if (::close(fd) != 0) return fail(errno_text(copy, errno));
        return copy;
    }
    return fail("no hay una carpeta privada donde dejar el instalador");
}

void remove_copy(const std::filesystem::path& copy) {
    std::error_code ec;
    // The file goes first because remove() deletes a directory only when it is empty. Errors are
    // ignored: the caller is already reporting a failure.
    std::filesystem::remove(copy, ec);
    std::filesystem::remove(copy.parent_path(), ec);
}

}  // namespace

std::shared_ptr<DesktopOpener> gio_opener() { return std::make_shared<GioOpener>(); }

// Checks run from cheap to costly, and nothing is launched before they all pass.
// `hooks.installing` must be set, while the other hooks are optional. Failures after the flag is
// taken go through `failed`, which clears it so the user can try again; after a successful launch
// it stays set and further calls return at once.
Status install_update(Updater& u, const std::filesystem::path& package, const InstallHooks& hooks) {
    if (hooks.installing->exchange(true)) return {};  // an install is already under way
    auto failed = [&](std::string text) -> Status {
        hooks.installing->store(false);
        return fail(std::move(text));
    };
    auto record = ready_package(u);
    if (!record) return failed("sin actualización lista");
    auto feed = u.feed();
    // An equal version is refused as well as an older one. The missing feed is tested first
    // because the comparison dereferences it.
    if (!feed || is_newer_version(feed->version, u.current) != std::strong_ordering::greater)
        return failed(
            fmt::format("la versión {} no es más nueva que la instalada ({})", feed ? feed->version : "", u.current));
    if (!u.opener) return failed("update_manual: sin escritorio");

    // Read under the download's lock, so that another process's download cannot be half read.
    std::string bytes;
    {
        int lock = ::open((u.data_dir / "updates").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock >= 0) {
            // A shared lock lets several readers in but waits for an exclusive holder; a signal
            // only restarts the wait. Closing the descriptor releases it. If the folder cannot be
            // opened the read goes on without a lock, and the digest check below decides.
            while (::flock(lock, LOCK_SH) != 0 && errno == EINTR) {
            }
        }
        int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // Kept at once because later calls may change errno; it is used only if `fd` ends up
        // negative.
        int err = errno;
        struct stat st {};
        // Only a regular file is read, since a pipe or device could block or never end. A
        // directory gets its own error text.
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            err = fd >= 0 && S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    err = errno;
                    ::close(fd);
                    fd = -1;
                    break;
                }
                if (n == 0) break;
                bytes.append(buf, static_cast<size_t>(n));
            }
            if (fd >= 0) ::close(fd);
        }
        if (lock >= 0) ::close(lock);
        if (fd < 0) return failed(errno_text(package, err));
    }
    // The check covers the bytes in memory, and the same buffer is what private_copy writes, so a
    // later change to the package file has no effect. A mismatching package is deleted so it is
    // not offered again.
    if (!download_matches(bytes.size(), sha256_hex(bytes), *record)) {
        (void)::unlink(package.c_str());
        return failed("el paquete no coincide con lo firmado");
    }
    // What is launched is these verified bytes, from a folder nobody else can change.
    auto copy = private_copy(u, package, bytes);
    if (!copy) return failed(copy.error().message);
    // Asked before settings are saved, so a desktop without a handler leaves the program running
    // as it was and no copy behind.
    if (!u.opener->has_handler(*copy)) {
        remove_copy(*copy);
        return failed(
            fmt::format("update_manual: ningún programa abre {}", to_valid_utf8(package.filename().string())));
    }
    // Settings are saved before the launch, because the installer may start replacing the program
    // at once. Pausing and exiting wait until the launch has succeeded. The copy is left in place
    // then, since the launched program still has to read it.
    if (hooks.save_settings) hooks.save_settings();
    if (auto r = u.opener->launch(*copy); !r) {
        remove_copy(*copy);
        return failed(r.error().message);
    }
    if (hooks.pause) hooks.pause();
    if (hooks.exit) hooks.exit();
    return {};
}

}  // namespace quorvel::desktop
