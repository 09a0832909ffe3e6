#pragma once
// The user's preferences: the record, its defaults, the strict reader shared by the settings
// file and the page, the file and page forms, and where the account token lives.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/player.hpp"
#include "base/json/json.hpp"
#include "desktop/state/unreadable_file.hpp"

namespace quorvel::audio {
// File and page form of the replay-gain mode and the equaliser.
constexpr auto json_enum(json::tag<RgMode>) {
    return json::enumeration<RgMode>("RgMode", "off", "track", "album", "auto");
}
constexpr auto json_enum(json::tag<Repeat>) { return json::enumeration<Repeat>("Repeat", "off", "all", "one"); }
constexpr auto json_record(json::tag<EqSettings>) {
    namespace j = quorvel::json;
    return j::record<EqSettings>("EqSettings", j::required("enabled", &EqSettings::enabled),
                                 j::required("preamp_db", &EqSettings::preamp_db),
                                 j::required("gains_db", &EqSettings::gains_db));
}
}  // namespace quorvel::audio

namespace quorvel::desktop {

class SecretStore;

// The maker's services: the update feed, the keys that sign it, the product's web page and the
// suggestion box. The built-in values hold unless the settings file names others; the page never
// sees or sets them (a page could otherwise redirect updates to a key of its own).
struct MakerServices {
    std::string update_feed = "https://updates.brenhold.systems/music/updates/v1/stable.json";
    std::map<std::string, std::string> update_keys = {{"m1", "wJ7UfKxUqoEtkD7M677IJGqXoPfLtRe6aqRTTvNavhM="}};
    std::string product_page = "https://brenhold.systems/quorvel";
    std::string suggest_endpoint = "https://app.brenhold.systems/api/app/v1/sugerencias";
    bool operator==(const MakerServices&) const = default;
};

constexpr auto json_record(json::tag<MakerServices>) {
    namespace j = quorvel::json;
    using M = MakerServices;
    return j::record<M>("MakerServices", j::defaulted("update_feed", &M::update_feed),
                        j::defaulted("update_keys", &M::update_keys), j::defaulted("product_page", &M::product_page),
                        j::defaulted("suggest_endpoint", &M::suggest_endpoint));
}

struct AppSettings {
    std::string language = "system";
    std::string theme = "system";
    uint32_t crossfade_ms = 0;
    audio::RgMode rg_mode = audio::RgMode::Auto;
    float rg_preamp_db = 0.0f;
    audio::EqSettings eq{};
    std::string eq_preset = "flat";
    std::string network = "always";
    bool close_to_tray = false;
    float volume = 0.8f;
    bool context_open = true;
    std::string country = "US";
    bool lan_enabled = true;
    bool serve_files = true;
    std::optional<std::string> account_token;  // never written in the clear
    std::vector<std::string> peers;
    std::string device_name;
    std::optional<std::string> sync_folder;
    std::string sync_mode = "phrase";
    bool auto_update = true;
    bool restore_session = true;
    std::optional<MakerServices> maker;  // absent: the built-in values (and not written)

    // The defaults, with this computer's host name as `device_name`.
    static AppSettings defaults();
    bool operator==(const AppSettings&) const = default;
};

constexpr auto json_record(json::tag<AppSettings>) {
    namespace j = quorvel::json;
    using S = AppSettings;
    return j::record<S>("AppSettings", j::defaulted("language", &S::language), j::defaulted("theme", &S::theme),
                        j::defaulted("crossfade_ms", &S::crossfade_ms), j::defaulted("rg_mode", &S::rg_mode),
                        j::defaulted("rg_preamp_db", &S::rg_preamp_db), j::defaulted("eq", &S::eq),
                        j::defaulted("eq_preset", &S::eq_preset), j::defaulted("network", &S::network),
                        j::defaulted("close_to_tray", &S::close_to_tray), j::defaulted("volume", &S::volume),
                        j::defaulted("context_open", &S::context_open), j::defaulted("country", &S::country),
                        j::defaulted("lan_enabled", &S::lan_enabled), j::defaulted("serve_files", &S::serve_files),
                        j::optional_defaulted("account_token", &S::account_token), j::defaulted("peers", &S::peers),
                        j::defaulted("device_name", &S::device_name),
                        j::optional_defaulted("sync_folder", &S::sync_folder), j::defaulted("sync_mode", &S::sync_mode),
                        j::defaulted("auto_update", &S::auto_update),
                        j::defaulted("restore_session", &S::restore_session),
                        j::optional_defaulted("maker", &S::maker).omit_if_empty());
}

// The maker's services in effect: the settings file's, else the built-in ones.
inline MakerServices maker_services(const AppSettings& s) { return s.maker.value_or(MakerServices{}); }

// This computer's host name as valid UTF-8; "Quorvel" when the system reports none.
std::string host_name();

// The settings file's text (one value, only white space after it) to a record; missing keys
// take the defaults, one bad value rejects the whole text.
json::ReadResult<AppSettings> settings_deserialize(std::string_view text);
// The page's `settings` value to a record, by the same rules.
json::ReadResult<AppSettings> settings_from_value(const json::Value& v);
// The first of the texts the page sets (the device's name, the language …) that is longer than
// the settings allow (`kSettingTextLimit` of the LAN layer, which sends the name to other
// devices), as "`device_name` is longer than 4096 bytes"; nothing when all fit.
std::optional<std::string> overlong_setting_text(const AppSettings& s);
// The file form: pretty, keys in declared order, `account_token` always null.
std::string settings_file_text(const AppSettings& s);
// The page form: compact, keys in declared order, without `account_token`.
std::string settings_page_text(const AppSettings& s);
json::Value settings_page_value(const AppSettings& s);

// A `settings.json` that exists but could not be used at start, or whose texts were too long to
// use: kept beside itself as "settings.json.unreadable-<local time>", moved there at start, and
// the page is told (desktop/state/unreadable_file.hpp).
using UnreadableSettings = UnreadableFile;

// A settings save that failed: the settings stay in effect for this run only, and the page is
// told once (again only after a save has succeeded in between).
struct UnsavedSettings {
    std::string reason;  // the write's error
    bool told = false;   // the page has been told
};

struct LoadedSettings {
    AppSettings settings;
    // Absent when the file was read whole or was missing.
    std::optional<UnreadableSettings> unreadable;
    // With `unreadable`: the file was read, but texts longer than the settings allow (the reason
    // names the first) read as their defaults; the other values are in `settings`.
    bool overlong = false;
};

// The largest settings file read; a larger one is unreadable (kept aside, defaults in use).
inline constexpr size_t kSettingsFileLimit = size_t(16) << 20;

// The text of `settings.json` in `data_dir`, or why it cannot be used; nothing when there is no
// file. Only a regular file is opened (a named pipe would hold the reader up for good), and no
// more of it than kSettingsFileLimit is read.
std::optional<Result<std::string>> read_settings_text(const std::filesystem::path& data_dir);

// Reads `settings.json` and takes the account token from protected storage. A missing file gives
// the defaults; one that cannot be read, is not a regular file (never opened then: a named pipe
// would hold the start up), is larger than kSettingsFileLimit or does not decode gives the
// defaults too, is logged and reported in `unreadable`, and is left where it is (start-up moves
// it aside: keep_unreadable_files). A text longer than
// `settings_set` takes (overlong_setting_text) reads as its default and is reported the same way,
// with `overlong`: the name of megabytes would otherwise reach the page and every peer, and make
// every later change of the page refused. A token still in the file (from an older release) is
// moved into protected storage and the file is rewritten without it at once.
LoadedSettings load_settings_checked(const std::filesystem::path& data_dir, SecretStore& secrets);
// The same, for callers that need only the record.
AppSettings load_settings(const std::filesystem::path& data_dir, SecretStore& secrets);

// Moves the unreadable `settings.json` to its `kept_as` name, never over another file (a later
// name gets "-2", "-3"...). Success also when there is nothing left to keep. Logged.
Status keep_unreadable_settings(const std::filesystem::path& data_dir, UnreadableSettings& u);

// Writes the settings file atomically (a torn write would silently reset every setting) and keeps
// the token in protected storage, or removes it there. The caller serialises saves (and keeps an
// unreadable file first). A failed write is logged and returned, and the settings stay in effect
// for this run; without protected storage the token stays in memory only (one warning, not a
// failure). A float that is not finite is written as its default: JSON has no such number, and
// the reader would refuse the whole file.
Status write_settings(const std::filesystem::path& data_dir, const AppSettings& copy, SecretStore& secrets);

}  // namespace quorvel::desktop
