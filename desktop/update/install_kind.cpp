#include "desktop/update/install_kind.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace quorvel::desktop {

namespace {

constexpr std::string_view kTarget = "quorvel_desktop::updating";

std::string debug_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

const char* b(bool v) { return v ? "true" : "false"; }

// Runs a program given by its absolute path with an argument vector (no shell, no search path);
// true when it exits with 0. Its output goes nowhere.
bool runs_ok(const char* program, std::vector<std::string> args) {
    if (access(program, X_OK) != 0) return false;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A package database answers only for files a package manager installs; dpkg-query reads its
// argument as a pattern, so a name with pattern characters is not asked about.
bool askable(const std::filesystem::path& file) {
    std::string s = file.string();
    if (!s.starts_with("/usr/") && !s.starts_with("/opt/")) return false;
    return s.find_first_of("*?[]\\") == std::string::npos;
}

}  // namespace

std::string kind_debug(const std::optional<std::string>& kind) {
    return kind ? "Some(" + debug_text(*kind) + ")" : "None";
}

std::string probe_debug(const Probe& p) {
    return std::string("Probe { msix: ") + b(p.msix) + ", windows: " + b(p.windows) +
           ", nsis_uninstaller: " + b(p.nsis_uninstaller) + ", appimage: " + b(p.appimage) +
           ", flatpak: " + b(p.flatpak) + ", marker: " + kind_debug(p.marker) + ", dpkg_owns: " + b(p.dpkg_owns) +
           ", rpm_owns: " + b(p.rpm_owns) + " }";
}

std::optional<std::string> kind_from_probe(const Probe& p) {
    if (p.msix) return "msix";
    if (p.windows) return p.nsis_uninstaller ? std::optional<std::string>("nsis") : std::nullopt;
    if (p.appimage) return "appimage";
    if (p.flatpak) return "flatpak";
    if (p.marker && (*p.marker == "flatpak" || *p.marker == "rpm" || *p.marker == "deb" || *p.marker == "appimage"))
        return *p.marker;
    if (p.dpkg_owns) return "deb";
    if (p.rpm_owns) return "rpm";
    return std::nullopt;
}

ProbeEnv ProbeEnv::real() {
    ProbeEnv e;
    e.getenv = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v || !is_valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    e.exists = [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    };
    e.program = []() -> std::optional<std::filesystem::path> {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return p;
    };
    e.read_text = [](const std::filesystem::path& p) -> std::optional<std::string> {
        auto r = read_regular_file(p, false);
        if (!r) return std::nullopt;
        return *r;
    };
    e.dpkg_owns = [](const std::filesystem::path& p) {
        return askable(p) && runs_ok("/usr/bin/dpkg-query", {"dpkg-query", "--search", p.string()});
    };
    e.rpm_owns = [](const std::filesystem::path& p) {
        return askable(p) && runs_ok("/usr/bin/rpm", {"rpm", "--query", "--file", "--quiet", p.string()});
    };
    return e;
}

Probe probe_system(const ProbeEnv& env) {
    Probe p;
    if (auto v = env.getenv("APPIMAGE"); v && !v->empty()) p.appimage = true;
    p.flatpak = env.exists("/.flatpak-info");
    auto program = env.program();
    if (program) {
        auto prefix = program->parent_path().parent_path();
        if (auto text = env.read_text(prefix / "share" / "quorvel" / "install-kind")) {
            std::string_view t = *text;
            while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
            while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
            p.marker = std::string(t);
        }
        // A package manager only owns what it installed: ask it only for such places, which
        // keeps a start from a build folder free of the query.
        if (askable(*program)) {
            p.dpkg_owns = env.dpkg_owns(*program);
            if (!p.dpkg_owns) p.rpm_owns = env.rpm_owns(*program);
        }
    }
    return p;
}

std::optional<std::string> detect_kind_with(const ProbeEnv& env) {
    if (auto v = env.getenv("MUSIC_UPDATE_KIND")) {
        if (v->empty()) return std::nullopt;
        return *v;
    }
    Probe p = probe_system(env);
    auto kind = kind_from_probe(p);
    log::info(kTarget, "tipo de instalación: {} ({})", kind_debug(kind), probe_debug(p));
    return kind;
}

const std::optional<std::string>& detect_install_kind() {
    static const std::optional<std::string> kind = detect_kind_with(ProbeEnv::real());
    return kind;
}

std::optional<std::string> self_update_key(const std::optional<std::string>& kind, const Feed& feed) {
    if (!kind) return std::nullopt;
    const std::string& k = *kind;
    if (k != "rpm" && k != "deb" && k != "appimage" && k != "nsis") return std::nullopt;
    if (!feed.downloads.contains(k) || !feed.urls.contains(k)) return std::nullopt;
    return k;
}

std::string safe_file_component(std::string_view text) {
    std::string out;
    std::string valid = to_valid_utf8(text);
    for (size_t i = 0; i < valid.size();) {
        auto c = static_cast<unsigned char>(valid[i]);
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                               c == '-' || c == '_');
        out.push_back(keep ? static_cast<char>(c) : '_');
        i += n;
    }
    return out;
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

std::string manual_install_text(std::string_view package, const std::optional<std::string>& kind,
                                const std::optional<std::string>& appimage) {
    const std::string q = shell_quote(package);
    if (kind == "deb") return "sudo apt install " + q;
    if (kind == "nsis") return "\"" + std::string(package) + "\" /P /UPDATE /R";
    if (kind == "appimage") {
        if (appimage) {
            const std::string a = shell_quote(*appimage);
            return "cp " + q + " " + a + " && chmod +x " + a;
        }
        return "chmod +x " + q;
    }
    if (package.size() >= 4 && package.ends_with(".deb")) return "sudo apt install " + q;
    return "sudo dnf install -y " + q;
}

}  // namespace quorvel::desktop
