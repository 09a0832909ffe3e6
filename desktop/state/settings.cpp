#include "desktop/state/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>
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

namespace {
// The texts the page sets, each with its key; the bound of `kSettingTextLimit` holds for them.
template <class S>
auto page_texts(S& s) {
    using Text = std::conditional_t<std::is_const_v<S>, const std::string*, std::string*>;
    return std::array<std::pair<std::string_view, Text>, 6>{{
        {"language", &s.language},
        {"theme", &s.theme},
        {"eq_preset", &s.eq_preset},
        {"network", &s.network},
        {"country", &s.country},
        {"device_name", &s.device_name},
    }};
}

std::string overlong_text(std::string_view key) {
    return fmt::format("`{}` is longer than {} bytes", key, sync::lan::kSettingTextLimit);
}

// Each text longer than the bound becomes its default; the reason for the first, if any.
std::optional<std::string> reset_overlong_texts(AppSettings& s) {
    const AppSettings defaults = AppSettings::defaults();
    std::optional<std::string> first;
    auto texts = page_texts(s);
    auto fallback = page_texts(defaults);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].second->size() <= sync::lan::kSettingTextLimit) continue;
        if (!first) first = overlong_text(texts[i].first);
        *texts[i].second = *fallback[i].second;
    }
    return first;
}
}  // namespace

std::optional<std::string> overlong_setting_text(const AppSettings& s) {
    for (const auto& [key, text] : page_texts(s))
        if (text->size() > sync::lan::kSettingTextLimit) return overlong_text(key);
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

std::optional<Result<std::string>> read_settings_text(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = data_dir / "settings.json";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return Result<std::string>(fail(std::strerror(errno), errno));
    }
    // Checked before opening: opening a named pipe for reading waits for a writer.
    if (!S_ISREG(st.st_mode)) return Result<std::string>(fail("no es un archivo normal"));
    auto text = read_regular_file(file, false, kSettingsFileLimit);
    if (!text) return Result<std::string>(fail(text.error().message, text.error().code));
    return text;
}

LoadedSettings load_settings_checked(const std::filesystem::path& data_dir, SecretStore& secrets) {
    LoadedSettings out;
    AppSettings& s = out.settings;
    s = AppSettings::defaults();
    if (auto text = read_settings_text(data_dir)) {
        std::optional<std::string> refused;
        if (!*text) {
            refused = text->error().message;
        } else if (auto r = settings_deserialize(**text)) {
            s = std::move(*r);
            refused = reset_overlong_texts(s);
            out.overlong = refused.has_value();
        } else {
            refused = r.error().message;
        }
        if (refused) {
            if (out.overlong)
                log::warn(kTarget, "ajustes: settings.json: {}; ese ajuste toma su valor por defecto", *refused);
            else
                log::warn(kTarget, "ajustes: settings.json ilegible ({}); se usan los valores por defecto", *refused);
            out.unreadable = unreadable_file("settings.json", std::move(*refused));
        }
    }
    std::optional<std::string> from_file = std::move(s.account_token);
    s.account_token.reset();
    auto stored = secrets.read();
    if (stored && *stored) {
        s.account_token = std::move(**stored);
    } else if (from_file) {
        // A token left in the clear by an older release: move it out of the file now, once the
        // file is kept aside if it has to be (a file with an overlong text still gives its token).
        s.account_token = std::move(from_file);
        if (!out.unreadable || keep_unreadable_settings(data_dir, *out.unreadable))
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
    return keep_unreadable_file(data_dir, "settings.json", u);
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
