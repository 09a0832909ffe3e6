#include "desktop/state/settings.hpp"

#include <unistd.h>

#include <atomic>
#include <climits>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/state/secret_store.hpp"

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

std::string settings_file_text(const AppSettings& s) {
    AppSettings copy = s;
    copy.account_token.reset();
    return json::write(copy, json::Style::Pretty);
}

std::string settings_page_text(const AppSettings& s) {
    AppSettings copy = s;
    copy.account_token.reset();
    std::string text = json::write(copy);
    // Structural occurrence only: inside a string value every quote is escaped.
    size_t at = text.find(kPageTokenMember);
    if (at != std::string::npos) text.erase(at, kPageTokenMember.size());
    return text;
}

json::Value settings_page_value(const AppSettings& s) {
    json::Value v = json::to_value(s);
    v.as_object().erase("account_token");
    return v;
}

AppSettings load_settings(const std::filesystem::path& data_dir, SecretStore& secrets) {
    AppSettings s = AppSettings::defaults();
    auto text = read_file(data_dir / "settings.json");
    if (text) {
        if (auto r = settings_deserialize(*text)) s = std::move(*r);
    }
    std::optional<std::string> from_file = std::move(s.account_token);
    s.account_token.reset();
    auto stored = secrets.read();
    if (stored && *stored) {
        s.account_token = std::move(**stored);
    } else if (from_file) {
        // A token left in the clear by an older release: move it out of the file now.
        s.account_token = std::move(from_file);
        write_settings(data_dir, s, secrets);
    } else if (!stored) {
        log::debug(kTarget, "ajustes: almacén de claves no disponible: {}", stored.error().message);
    }
    return s;
}

void write_settings(const std::filesystem::path& data_dir, const AppSettings& copy, SecretStore& secrets) {
    if (copy.account_token) {
        if (auto r = secrets.store(*copy.account_token); !r) warn_once_no_keyring(r.error().message);
    } else {
        (void)secrets.remove();
    }
    (void)atomic_write(data_dir / "settings.json", settings_file_text(copy));
}

}  // namespace quorvel::desktop
