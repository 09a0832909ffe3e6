#include "desktop/state/app_state.hpp"

#include <sqlite3.h>

#include "desktop/locale/language.hpp"

namespace quorvel::desktop {

bool stop_app_threads(AppState& st, std::chrono::milliseconds cap) {
    bool ended = st.threads.commands.stop(cap);
    ended = st.threads.blocking_commands.stop(cap) && ended;
    // The views are done: their read connections close (one still lent closes when given back).
    st.readers.close();
    ended = st.threads.rebuild.stop(cap) && ended;
    ended = st.threads.update_download.stop(cap) && ended;
    ended = st.threads.suggest.stop(cap) && ended;
    ended = st.threads.update_checker.stop(cap) && ended;
    ended = st.threads.art.stop(cap) && ended;
    ended = st.threads.sync_monitor.stop(cap) && ended;
    // The worker may sit in its idle wait on `meta_wake`.
    st.threads.meta_worker.request_stop();
    st.meta_wake.notify();
    ended = st.threads.meta_worker.stop(cap) && ended;
    ended = st.threads.status.stop(cap) && ended;
    // The last owner of the channel closes it and waits for the media thread (shell/media.hpp);
    // outside the lock, which is a leaf.
    std::shared_ptr<MediaChannel> media;
    {
        auto lk = st.media.lock();
        media = std::move(*lk);
    }
    media.reset();
    return ended;
}

AppState::~AppState() { (void)stop_app_threads(*this, std::chrono::milliseconds::max()); }

LibraryRead read_library(AppState& st) {
    LibraryRead r;
    if (!st.readers.has_file()) {
        // The file `db` opened, taken once under its lock (it is set at start-up and never
        // replaced); none for a library in memory or not yet open.
        std::filesystem::path file;
        {
            auto lk = st.db.lock();
            if (lk->raw())
                if (const char* name = sqlite3_db_filename(lk->raw(), "main"); name && *name) file = name;
        }
        if (!file.empty()) st.readers.use_file(file);
    }
    if (auto lease = st.readers.lease())
        r.lease_.emplace(std::move(*lease));
    else
        r.shared_.emplace(st.db.lock());
    return r;
}

audio::PlayerSettings player_settings(AppState& st) {
    audio::PlayerSettings ps;
    auto sl = st.settings.lock();
    const AppSettings& s = *sl;
    ps.crossfade_ms = s.crossfade_ms;
    ps.rg_preamp_db = s.rg_preamp_db;
    ps.fallback_gain_db = -6.0f;
    ps.eq = s.eq;
    ps.rg_mode = s.rg_mode;
    auto ql = st.queue.lock();
    ps.repeat = ql->repeat();
    return ps;
}

AppSettings settings_for_page(AppState& st) {
    auto lk = st.settings.lock();
    AppSettings copy = *lk;
    copy.account_token.reset();
    return copy;
}

Status save_settings(AppState& st) {
    // The save lock spans copy, encode and write: two saves never land out of order.
    MutexLock save(st.settings_save_mu);
    AppSettings copy;
    {
        auto lk = st.settings.lock();
        copy = *lk;
    }
    Status r;
    if (st.settings_unreadable && !st.settings_unreadable->kept)
        r = keep_unreadable_settings(st.data_dir, *st.settings_unreadable);
    if (r) r = write_settings(st.data_dir, copy, *st.secrets);
    if (r)
        st.settings_unsaved.reset();
    else if (!st.settings_unsaved)
        st.settings_unsaved = UnsavedSettings{r.error().message};
    return r;
}

std::optional<std::string> take_settings_notice(AppState& st) {
    MutexLock save(st.settings_save_mu);
    auto& u = st.settings_unreadable;
    if (!u || u->told) return std::nullopt;
    u->told = true;
    return u->kept_as;
}

std::optional<std::string> take_unsaved_notice(AppState& st) {
    MutexLock save(st.settings_save_mu);
    auto& u = st.settings_unsaved;
    if (!u || u->told) return std::nullopt;
    u->told = true;
    return u->reason;
}

std::string ui_language(AppState& st) {
    std::string setting;
    {
        auto lk = st.settings.lock();
        setting = lk->language;
    }
    return resolve_ui_language(setting, setting == "system" ? system_ui_language() : std::nullopt);
}

void emit_event(AppState& st, std::string_view event, const json::Value& payload) {
    auto lk = st.app.lock();
    if (*lk) (*lk)->emit(event, payload);
}

void emit_event_json(AppState& st, std::string_view event, std::string_view json_text) {
    auto lk = st.app.lock();
    if (*lk) (*lk)->emit_json(event, json_text);
}

}  // namespace quorvel::desktop
