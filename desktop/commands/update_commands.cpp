// The page's side of the self-updater and the suggestion box.
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/version.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/suggest/suggest.hpp"
#include "desktop/update/updater.hpp"

namespace quorvel::desktop::commands {

namespace {

// Copies the shared handle under the `app` lock and releases that lock on return, so callers use
// the handle unlocked and must test it for null.
std::shared_ptr<AppHandle> app_of(AppState& st) {
    auto lk = st.app.lock();
    return *lk;
}

// A state built without the update component (tests of other parts) reads as a fresh one.
CommandResult idle_snapshot() { return update_snapshot(UpdateState{}, std::nullopt, kVersion); }
// The answer of the commands that act on a package or the update page; update_check and
// update_state give idle_snapshot instead.
CommandResult no_updater() { return answer_error("sin actualizador"); }

}  // namespace

CommandResult update_check(Call& c) {
    if (!c.st.updater) return idle_snapshot();
    Updater& u = *c.st.updater;
    // A package already downloaded and verified is not checked for again.
    if (!ready_path(u)) {
        UpdateState s = check_update(u, ui_language(c.st));
        // An available update without a kind starts no background download, but the page still
        // hears of it through the snapshot below.
        if (const auto* a = std::get_if<UpdateState::Available>(&s.v); a && a->kind)
            background_auto_download(c.st.threads.update_download, c.st.updater);
    }
    // Taken from the updater rather than from `s`, because the branch above may have been skipped
    // and a download may have started since.
    return update_snapshot(u);
}

CommandResult update_state(Call& c) {
    if (!c.st.updater) return idle_snapshot();
    return update_snapshot(*c.st.updater);
}

CommandResult update_install(Call& c) {
    if (!c.st.updater) return no_updater();
    Updater& u = *c.st.updater;
    auto path = ready_path(u);
    // With no package ready, the download runs inside this command, and the answer waits for it.
    if (!path) {
        auto d = download_update(u);
        if (!d) return answer_error(d.error().message);
        path = *d;
    }
    AppState& st = c.st;
    // The hooks hold references and a pointer into the application state, so they must not outlive
    // it.
    InstallHooks hooks;
    hooks.installing = &st.installing;
    hooks.save_settings = [&st] { save_settings(st); };
    hooks.pause = [&st] {
        if (st.player) (void)st.player->send(audio::PlayerCommand::Pause{});  // a gone audio thread is fine
    };
    hooks.exit = [&st] {
        if (auto app = app_of(st)) app->exit(0);
    };
    auto r = install_update(u, *path, hooks);
    if (!r) {
        // An error that contains "update_manual" anywhere is cut down to exactly that word; other
        // messages pass through whole.
        if (r.error().message.find("update_manual") != std::string::npos) return answer_error("update_manual");
        return answer_error(r.error().message);
    }
    return answer_null();
}

CommandResult update_manual(Call& c) {
    if (!c.st.updater) return no_updater();
    return manual_install_command(*c.st.updater);
}

CommandResult update_reveal(Call& c) {
    if (!c.st.updater) return no_updater();
    if (auto r = reveal_update(*c.st.updater); !r) return answer_error(r.error().message);
    return answer_null();
}

CommandResult update_open_page(Call& c) {
    if (!c.st.updater) return no_updater();
    if (auto r = open_update_page(*c.st.updater); !r) return answer_error(r.error().message);
    return answer_null();
}

CommandResult suggest_send(Call& c) {
    QV_ARG(req, SuggestReq, "req");
    auto r = submit_suggestion(suggest_outbox(c.st), req, kVersion, post_on_thread);
    if (!r) return answer_error(r.error());
    return answer(*r);
}

CommandResult suggest_info(Call& c) {
    (void)c;
    // The qualifier is required: unqualified, the name would find this command itself, which hides
    // the outer function and needs a Call.
    SuggestInfo info = desktop::suggest_info();
    json::Writer w;
    w.begin_object();
    w.key("version");
    w.string(info.version);
    w.key("os");
    w.string(info.os);
    w.end_object();
    return w.take();
}

}  // namespace quorvel::desktop::commands
