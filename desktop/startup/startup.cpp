#include "desktop/startup/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/fs.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "core/library/checkpoint.hpp"
#include "core/library/db.hpp"
#include "core/library/folders.hpp"
#include "desktop/handlers/handlers.hpp"
#include "desktop/locale/language.hpp"
#include "desktop/session/session.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/secret_store.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/state/sync_key.hpp"
#include "desktop/update/updater.hpp"
#include "meta/fingerprint/fingerprint.hpp"
#include "meta/sources/sources.hpp"

namespace quorvel::desktop {

namespace {
// Present with a value that is valid UTF-8 (an empty value included).
bool env_switch(const char* name) {
    const char* v = std::getenv(name);
    return v && is_valid_utf8(v);
}
}  // namespace

std::filesystem::path data_dir() {
    if (const char* v = std::getenv("QUORVEL_DATA_DIR")) return std::filesystem::path(v);
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        base = std::filesystem::path(h) / ".local" / "share";
    }
    return base / "Brenhold Systems" / "Quorvel";
}

std::string start_language(const std::filesystem::path& dir) {
    std::string setting = "system";
    // Only a regular file is read (opening a named pipe would wait for a writer), and no more of
    // it than the settings' own reader takes.
    if (auto text = read_regular_file(dir / "settings.json", false, kSettingsFileLimit); text) {
        if (auto v = json::parse(*text); v && v->is_object()) {
            if (const json::Value* l = v->find("language"); l && l->is_string()) setting = l->as_string();
        }
    }
    return resolve_ui_language(setting, setting == "system" ? system_ui_language() : std::nullopt);
}

namespace {
StartFailure start_failure(std::string_view language, std::string_view body_key, std::string_view name,
                           const std::filesystem::path& path, std::string_view error) {
    auto fill = [](std::string text, std::string_view name, std::string_view value) {
        const std::string mark = "{" + std::string(name) + "}";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
        return text;
    };
    std::string body = tray_label_for(language, body_key);
    body = fill(fill(std::move(body), name, to_valid_utf8(path.string())), "e", error);
    return StartFailure{tray_label_for(language, "startup.libraryTitle"), std::move(body)};
}

// Why nothing can be created in `dir`, or nothing when it can. Asked only after the library
// failed to open: SQLite says "unable to open database file" for a read-only folder as for
// much else, and its dialog would speak of a file that may not exist.
std::optional<std::string> folder_unwritable(const std::filesystem::path& dir) {
    if (::access(dir.c_str(), W_OK | X_OK) == 0) return std::nullopt;
    return std::system_category().message(errno);
}
}  // namespace

StartFailure library_failure(std::string_view language, const std::filesystem::path& file, std::string_view error) {
    return start_failure(language, "startup.libraryBody", "file", file, error);
}

StartFailure folder_failure(std::string_view language, const std::filesystem::path& folder, std::string_view reason) {
    return start_failure(language, "startup.folderBody", "folder", folder, reason);
}

std::shared_ptr<AppState> start_up(const std::vector<std::string>& args, int& exit_code,
                                   std::optional<StartFailure>* failure) {
    log::init();
    std::filesystem::path dir = data_dir();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);  // later steps report failures

    if (std::find(args.begin(), args.end(), "--version") != args.end()) {
        std::printf("%.*s %.*s\n", int(kProductName.size()), kProductName.data(), int(kVersion.size()),
                    kVersion.data());
        std::fflush(stdout);
        exit_code = 0;
        return nullptr;
    }
    if (std::find(args.begin(), args.end(), "--update-now") != args.end()) {
        exit_code = update_now_cli(dir);
        std::fflush(stdout);
        return nullptr;
    }

    auto db = core::open_library(dir / "library.db");
    if (!db) {
        std::fprintf(stderr, "library.db: %s\n", db.error().message.c_str());
        if (failure) {
            if (auto why = folder_unwritable(dir)) {
                std::fprintf(stderr, "%s: %s\n", dir.c_str(), why->c_str());
                *failure = folder_failure(start_language(dir), dir, *why);
            } else {
                *failure = library_failure(start_language(dir), dir / "library.db", db.error().message);
            }
        }
        exit_code = 101;
        return nullptr;
    }
    // The log of a library opened after a clean exit is empty; the first write would start it
    // and sync it, often a rating on the main thread: the checkpoint thread does it now.
    core::checkpoint_soon(*db);
    if (const char* seed = std::getenv("QUORVEL_SEED_FOLDER")) {
        if (auto added = core::add_library_folder(*db, to_valid_utf8(seed), now_ms()); !added)
            log::warn("quorvel_desktop", "QUORVEL_SEED_FOLDER: no se puede añadir la carpeta: {}",
                      added.error().message);
    }

    auto secrets = system_secret_store();
    LoadedSettings loaded = load_settings_checked(dir, *secrets);
    AppSettings settings = std::move(loaded.settings);

    bool offline = env_switch("QUORVEL_OFFLINE");
    auto client = meta::http_client_new(meta::http_cache_dir(dir), offline);
    auto sources = meta::Sources::make(client, meta::load_api_keys(), settings.country);
    sources->set_fingerprint(&meta::fingerprint_callback);

    auto player = std::make_unique<audio::Player>(env_switch("QUORVEL_NULL_AUDIO"));
    player->set_volume(std::clamp(settings.volume, 0.0f, 1.0f));

    auto st = std::make_shared<AppState>();
    *st->db.lock() = std::move(*db);
    st->data_dir = dir;
    st->art_dir = dir / "art";
    st->sources = std::move(sources);
    LoadedSyncKey key = load_sync_key_checked(dir);
    st->sync.lock()->sync_key = key.key;
    {
        MutexLock lk(st->sync_key_mu);  // no other thread yet; the lock states the contract
        st->sync_key_unreadable = std::move(key.unreadable);
    }
    st->updater = Updater::create(dir, maker_services(settings));
    st->secrets = std::move(secrets);
    *st->settings.lock() = std::move(settings);
    {
        MutexLock lk(st->settings_save_mu);  // no other thread yet; the lock states the contract
        st->settings_unreadable = std::move(loaded.unreadable);
        st->settings_overlong = loaded.overlong;
    }
    keep_unreadable_files(*st);
    st->player = std::move(player);

    mark_not_playing(*st);
    st->player->send(audio::PlayerCommand::Settings{player_settings(*st)});
    log::info("quorvel_desktop", "Quorvel {} en marcha; datos en {}", kVersion, dir.string());
    exit_code = 0;
    return st;
}

}  // namespace quorvel::desktop
