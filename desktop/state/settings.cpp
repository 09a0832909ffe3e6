#include "desktop/state/settings.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/core.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/state/secret_store.hpp"
#include "sync/lan/router.hpp"

namespace quorvel::desktop {

namespace {
constexpr std::string_view kTarget = "quorvel_desktop";

// The token's key as the compact writer puts it between two members.
constexpr std::string_view kPageTokenMember = ",\"account_token\":null";

void warn_once_no_keyring(const std::string& why) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        log::warn(kTarget, "ajustes: el token de la cuenta queda solo en memoria (sin almacén de claves: {})", why);
}
}  // namespace

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Quorvel";
    return to_valid_utf8(buf);
}

AppSettings AppSettings::defaults() {
    AppSettings s;
    s.device_name = host_name();
    return s;
}

json::ReadResult<AppSettings> settings_deserialize(std::string_view text) {
    return json::read<AppSettings>(text, AppSettings::defaults());
}

json::ReadResult<AppSettings> settings_from_value(const json::Value& v) {
    return json::from_value<AppSettings>(v, AppSettings::defaults());
}

std::optional<std::string> overlong_setting_text(const AppSettings& s) {
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"language", &s.language}, {"theme", &s.theme},     {"eq_preset", &s.eq_preset},
        {"network", &s.network},   {"country", &s.country}, {"device_name", &s.device_name},
    };
    for (const auto& [key, text] : texts)
        if (text->size() > sync::lan::kSettingTextLimit)
            return fmt::format("`{}` is longer than {} bytes", key, sync::lan::kSettingTextLimit);
    return std::nullopt;
}

namespace {
// Every float finite: a non-finite one becomes its default.
AppSettings finite_copy(const AppSettings& s) {
    AppSettings copy = s;
    const AppSettings d;
    auto fix = [](float& f, float def) {
        if (!std::isfinite(f)) f = def;
    };
    fix(copy.volume, d.volume);
    fix(copy.rg_preamp_db, d.rg_preamp_db);
    fix(copy.eq.preamp_db, d.eq.preamp_db);
    for (size_t i = 0; i < copy.eq.gains_db.size(); ++i) fix(copy.eq.gains_db[i], d.eq.gains_db[i]);
    return copy;
}
}  // namespace

std::string settings_file_text(const AppSettings& s) {
    AppSettings copy = finite_copy(s);
    copy.account_token.reset();
    return json::write(copy, json::Style::Pretty);
}

std::string settings_page_text(const AppSettings& s) {
    AppSettings copy = finite_copy(s);
    copy.account_token.reset();
    copy.maker.reset();
    std::string text = json::write(copy);
    // Structural occurrence only: inside a string value every quote is escaped.
    size_t at = text.find(kPageTokenMember);
    if (at != std::string::npos) text.erase(at, kPageTokenMember.size());
    return text;
}

json::Value settings_page_value(const AppSettings& s) {
    json::Value v = json::to_value(finite_copy(s));
    v.as_object().erase("account_token");
    v.as_object().erase("maker");
    return v;
}

namespace {
std::string local_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// The file's text, or why it cannot be used; nothing when there is no file.
std::optional<Result<std::string>> settings_text(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return Result<std::string>(fail(std::strerror(errno), errno));
    }
    // Checked before opening: opening a named pipe for reading waits for a writer.
    if (!S_ISREG(st.st_mode)) return Result<std::string>(fail("no es un archivo normal"));
    auto text = read_regular_file(file, false);
    if (!text) return Result<std::string>(fail(text.error().message, text.error().code));
    return text;
}
}  // namespace

LoadedSettings load_settings_checked(const std::filesystem::path& data_dir, SecretStore& secrets) {
    LoadedSettings out;
    AppSettings& s = out.settings;
    s = AppSettings::defaults();
    if (auto text = settings_text(data_dir / "settings.json")) {
        std::optional<std::string> refused;
        if (!*text) {
            refused = text->error().message;
        } else if (auto r = settings_deserialize(**text)) {
            s = std::move(*r);
        } else {
            refused = r.error().message;
        }
        if (refused) {
            UnreadableSettings u;
            u.reason = *refused;
            u.kept_as = "settings.json.unreadable-" + local_stamp();
            log::warn(kTarget, "ajustes: settings.json ilegible ({}); se usan los valores por defecto", u.reason);
            out.unreadable = std::move(u);
        }
    }
    std::optional<std::string> from_file = std::move(s.account_token);
    s.account_token.reset();
    auto stored = secrets.read();
    if (stored && *stored) {
        s.account_token = std::move(**stored);
    } else if (from_file) {
        // A token left in the clear by an older release: move it out of the file now.
        s.account_token = std::move(from_file);
        (void)write_settings(data_dir, s, secrets);  // logged; the token is in protected storage already
    } else if (!stored) {
        log::debug(kTarget, "ajustes: almacén de claves no disponible: {}", stored.error().message);
    }
    return out;
}

AppSettings load_settings(const std::filesystem::path& data_dir, SecretStore& secrets) {
    return load_settings_checked(data_dir, secrets).settings;
}

Status keep_unreadable_settings(const std::filesystem::path& data_dir, UnreadableSettings& u) {
    if (u.kept) return {};
    const std::filesystem::path from = data_dir / "settings.json";
    for (int n = 1; n < 100; ++n) {
        std::string name = n == 1 ? u.kept_as : fmt::format("{}-{}", u.kept_as, n);
        // Never over another file: an earlier copy kept under the same second stays too.
        const std::filesystem::path to = data_dir / name;
        int r = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (r != 0 && errno == EINVAL) {  // a file system without the flag
            struct stat there {};
            if (::lstat(to.c_str(), &there) == 0) {
                errno = EEXIST;
            } else {
                r = ::rename(from.c_str(), to.c_str());
            }
        }
        if (r == 0) {
            u.kept = true;
            u.kept_as = name;
            log::warn(kTarget, "ajustes: el settings.json ilegible se guarda aparte como {}", name);
            return {};
        }
        if (errno == ENOENT) {
            u.kept = true;  // nothing there any more: nothing to lose
            return {};
        }
        if (errno != EEXIST) {
            int e = errno;
            log::warn(kTarget, "ajustes: no se pudo guardar aparte el settings.json ilegible: {}", std::strerror(e));
            return fail(std::strerror(e), e);
        }
    }
    return fail("demasiadas copias guardadas");
}

Status write_settings(const std::filesystem::path& data_dir, const AppSettings& copy, SecretStore& secrets) {
    if (copy.account_token) {
        if (auto r = secrets.store(*copy.account_token); !r) warn_once_no_keyring(r.error().message);
    } else if (auto r = secrets.remove(); !r) {
        // Without a reachable keyring (the usual case on machines that have none) there is
        // nothing stored to remove; at debug level so each save does not repeat it.
        log::debug(kTarget, "ajustes: no se puede borrar la clave de la cuenta: {}", r.error().message);
    }
    // The settings stay in effect for this run; they are lost at the next start.
    auto w = atomic_write(data_dir / "settings.json", settings_file_text(copy));
    if (!w) log::warn(kTarget, "ajustes: no se pueden guardar: {}", w.error().message);
    return w;
}

}  // namespace quorvel::desktop
