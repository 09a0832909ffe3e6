#include "desktop/state/app_state.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include "desktop/locale/language.hpp"
#include "sync/keys/key_file.hpp"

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

namespace {

std::optional<FileNotice> notice_of(const std::optional<UnreadableFile>& u, bool overlong) {
    if (!u || u->told) return std::nullopt;
    FileNotice n;
    if (u->kept)
        n.kept_as = u->kept_as;
    else
        n.keep_error = u->keep_error.empty() ? std::string("?") : u->keep_error;
    n.overlong = overlong;
    return n;
}

}  // namespace

void keep_unreadable_files(AppState& st) {
    bool rewrite = false;
    {
        MutexLock save(st.settings_save_mu);
        if (st.settings_unreadable && !st.settings_unreadable->kept)
            rewrite = keep_unreadable_settings(st.data_dir, *st.settings_unreadable) && st.settings_overlong;
    }
    // The settings in effect are the file's but for the text too long to use: moved aside, the
    // file is written again at once, so a run that ends before any save keeps them.
    if (rewrite) (void)save_settings(st);  // a failure is logged and told as any failed save
    MutexLock file(st.sync_key_mu);
    if (st.sync_key_unreadable && !st.sync_key_unreadable->kept)
        (void)keep_unreadable_sync_key(st.data_dir, *st.sync_key_unreadable);  // a failure is said by the notice
}

std::optional<FileNotice> settings_notice(AppState& st) {
    MutexLock save(st.settings_save_mu);
    return notice_of(st.settings_unreadable, st.settings_overlong);
}

std::optional<FileNotice> sync_key_notice(AppState& st) {
    MutexLock file(st.sync_key_mu);
    return notice_of(st.sync_key_unreadable, false);
}

bool notice_seen(AppState& st, std::string_view notice) {
    if (notice == "settings") {
        MutexLock save(st.settings_save_mu);
        if (st.settings_unreadable) st.settings_unreadable->told = true;
        return true;
    }
    if (notice == "sync_key") {
        MutexLock file(st.sync_key_mu);
        if (st.sync_key_unreadable) st.sync_key_unreadable->told = true;
        return true;
    }
    return false;
}

Status write_sync_key(AppState& st, const SyncKey& key) {
    MutexLock file(st.sync_key_mu);
    if (st.sync_key_unreadable)
        if (auto kept = keep_unreadable_sync_key(st.data_dir, *st.sync_key_unreadable); !kept)
            return fail(fmt::format("{} could not be kept aside: {}", sync::kSyncKeyFile, kept.error().message),
                        kept.error().code);
    if (auto r = sync::store_sync_key(st.data_dir, key); !r) return r;
    auto lk = st.sync.lock();
    lk->sync_key = key;
    return {};
}

Status remove_sync_key(AppState& st) {
    MutexLock file(st.sync_key_mu);
    Status r;
    if (st.sync_key_unreadable && !st.sync_key_unreadable->kept)
        r = keep_unreadable_sync_key(st.data_dir, *st.sync_key_unreadable);
    else
        r = sync::remove_sync_key(st.data_dir);
    auto lk = st.sync.lock();
    lk->sync_key.reset();
    return r;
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

void emit_notice(AppState& st, std::string_view event, const json::Value& payload) {
    emit_notice_json(st, event, json::print(payload));
}

void emit_notice_json(AppState& st, std::string_view event, std::string_view json_text) {
    auto out = st.page_outbox.lock();
    if (out->listening) {
        emit_event_json(st, event, json_text);
        return;
    }
    if (out->kept.size() == AppState::PageOutbox::kKept) out->kept.pop_front();
    out->kept.emplace_back(std::string(event), std::string(json_text));
}

bool page_listening(AppState& st) { return st.page_outbox.lock()->listening; }

void page_listens(AppState& st) {
    // Sent under the outbox's lock, so that a notice emitted meanwhile cannot overtake them.
    auto out = st.page_outbox.lock();
    out->listening = true;
    for (const auto& [event, payload] : out->kept) emit_event_json(st, event, payload);
    out->kept.clear();
}

}  // namespace quorvel::desktop
