#include "desktop/commands/dispatch.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <future>
#include <vector>

#include "base/log.hpp"
#include "desktop/commands/bodies.hpp"

namespace quorvel::desktop {

namespace commands {

std::string missing_key_text(std::string_view command, std::string_view key) {
    std::string s = "command ";
    s.append(command).append(" missing required key ").append(key);
    return s;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return s;
}

}  // namespace commands

namespace {

using Body = CommandResult (*)(commands::Call&);

struct Entry {
    std::string_view name;
    CommandKind kind;
    Body body;
};

using K = CommandKind;
namespace c = commands;

// The commands this build answers; any other name answers like an unknown one.
constexpr Entry kTable[] = {
    {"add_folder", K::Inline, c::add_folder},
    {"remove_folder", K::Inline, c::remove_folder},
    {"rescan", K::Inline, c::rescan},
    {"settings_set", K::Inline, c::settings_set},
    {"app_info", K::Inline, c::app_info},
    {"notice_seen", K::Inline, c::notice_seen},
    {"app_ready", K::Inline, c::app_ready},
    {"update_check", K::Async, c::update_check},
    {"update_state", K::Inline, c::update_state},
    {"update_install", K::AsyncBlocking, c::update_install},
    {"update_manual", K::Inline, c::update_manual},
    {"update_reveal", K::Inline, c::update_reveal},
    {"update_open_page", K::Inline, c::update_open_page},
    {"suggest_send", K::AsyncBlocking, c::suggest_send},
    {"lan_missing", K::AsyncBlocking, c::lan_missing},
    {"lan_copy", K::AsyncBlocking, c::lan_copy},
    {"suggest_info", K::Inline, c::suggest_info},
    {"mini_toggle", K::Inline, c::mini_toggle},
    {"tag_edit", K::AsyncBlocking, c::tag_edit},
    {"account_link_start", K::AsyncBlocking, c::account_link_start},
    {"account_link_poll", K::AsyncBlocking, c::account_link_poll},
    {"sync_now", K::AsyncBlocking, c::sync_now},
    {"art_candidates", K::Inline, c::art_candidates},
    {"art_choose", K::Async, c::art_choose},
    {"art_embed", K::AsyncBlocking, c::art_embed},
    {"art_research", K::Async, c::art_research},
    {"art_fix_all", K::Inline, c::art_fix_all},
    {"play_album", K::Inline, c::play_album},
    // A whole genre is tens of thousands of rows, a third of a second to read: on the main
    // thread that held the window as long. Read as the views read; the queue still goes to the
    // play asked last (PlayQueue::claim).
    {"play_ids", K::Async, c::play_ids},
    {"play_radio", K::Inline, c::play_radio},
    {"player_cmd", K::Inline, c::player_cmd},
    {"player_status", K::Inline, c::player_status},
    {"queue_get", K::Inline, c::queue_get},
    {"queue_add", K::Inline, c::queue_add},
    {"queue_remove", K::Inline, c::queue_remove},
    {"queue_move", K::Inline, c::queue_move},
    {"set_shuffle", K::Inline, c::set_shuffle},
    {"set_repeat", K::Inline, c::set_repeat},
    {"eq_preset", K::Inline, c::eq_preset},
    {"playlists", K::Inline, c::playlists},
    {"playlist_create", K::Inline, c::playlist_create},
    {"playlist_add", K::Inline, c::playlist_add},
    {"playlist_delete", K::Inline, c::playlist_delete},
    {"rate", K::Inline, c::rate},
    {"favorite", K::Inline, c::favorite},
    {"library_stats", K::Async, c::library_stats},
    {"albums", K::Async, c::albums},
    {"album", K::Async, c::album},
    {"tracks", K::Async, c::tracks},
    {"tracks_by_ids", K::Async, c::tracks_by_ids},
    {"artists", K::Async, c::artists},
    {"artist", K::Async, c::artist},
    {"genres", K::Async, c::genres},
    {"genre", K::Async, c::genre},
    {"genre_ids", K::Async, c::genre_ids},
    {"folder", K::Async, c::folder},
    {"search", K::Async, c::search},
    {"duplicates", K::Async, c::duplicates},
    {"duplicate_ids", K::Async, c::duplicate_ids},
    {"quality", K::Async, c::quality},
    // Waits seconds on the lyrics and artist services: off the view workers.
    {"context", K::AsyncBlocking, c::context},
    {"play_smart", K::Inline, c::play_smart},
    {"smart", K::Async, c::smart},
    {"playlist_tracks", K::Async, c::playlist_tracks},
    {"sync_status", K::Inline, c::sync_status},
    {"sync_start", K::AsyncBlocking, c::sync_start},
    {"sync_join", K::AsyncBlocking, c::sync_join},
    {"sync_leave", K::Inline, c::sync_leave},
    {"recovery_export", K::Inline, c::recovery_export},
    {"recovery_import", K::Inline, c::recovery_import},
    {"paired_forget", K::Inline, c::paired_forget},
    {"sync_folder_set", K::Inline, c::sync_folder_set},
    {"sync_received_clear", K::Inline, c::sync_received_clear},
    {"pair_start", K::AsyncBlocking, c::pair_start},
    {"pair_cancel", K::Inline, c::pair_cancel},
    {"sync_join_code", K::AsyncBlocking, c::sync_join_code},
    {"lan_add_peer", K::Inline, c::lan_add_peer},
    {"lan_peers", K::AsyncBlocking, c::lan_peers},
    {"handoff", K::Inline, c::handoff},
};

constexpr size_t kMinName = 4;
constexpr size_t kMaxName = 19;

// Every name must fall in a group of ByLength below: a longer one would be written past its
// array, a shorter one never found.
constexpr bool names_fit() {
    for (const Entry& e : kTable)
        if (e.name.size() < kMinName || e.name.size() > kMaxName) return false;
    return true;
}
static_assert(names_fit(), "a command name is shorter than kMinName or longer than kMaxName");

// Names grouped by length: a lookup compares only names of the caller's length.
struct ByLength {
    std::array<std::vector<const Entry*>, kMaxName + 1> groups;
    ByLength() {
        for (const Entry& e : kTable) groups[e.name.size()].push_back(&e);
    }
};

const Entry* find_command(std::string_view name) {
    static const ByLength table;
    if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
    for (const Entry* e : table.groups[name.size()])
        if (e->name == name) return e;
    return nullptr;
}

constexpr std::chrono::milliseconds kPageQueryBudget{2000};

// The shared connection's handle, read under the library lock only until it is first found
// open: a command that never touches the library (player_status) must not wait for a worker's
// query to start its time limit. The progress handler the limit relies on is set once, when
// the connection opens, and the limit itself is the calling thread's own state, so nothing here
// is shared with the thread running a query.
sqlite3* page_connection(AppState& st) {
    sqlite3* conn = st.db_handle.load(std::memory_order_acquire);
    if (conn) return conn;
    conn = st.db.lock()->raw();
    if (conn) st.db_handle.store(conn, std::memory_order_release);
    return conn;
}

CommandResult run_body(const std::shared_ptr<AppState>& st, const CommandCall& call, const Entry& e, uint64_t asked) {
    // The page always sends an object; anything else is read as an object without keys, so
    // every required argument reports itself missing.
    static const json::Value kNoArgs = json::Value::object();
    json::Value parsed;
    const json::Value* args = &kNoArgs;
    if (!call.args.empty()) {
        auto v = json::parse(call.args);
        if (!v) return std::unexpected("invalid args for command `" + call.name + "`: " + v.error().message);
        parsed = std::move(*v);
        if (parsed.is_object()) args = &parsed;
    }
    commands::Call c{*st, call.window, call.name, *args, asked};
    try {
        // Every statement a body runs on the shared connection for the page ends by this
        // deadline, so none holds the library lock, which main-thread commands wait for, for
        // long; so does every statement on a view's read connection. Long work of its own (a
        // rebuild, a rescan) runs on connections of its own, which the deadline leaves alone.
        std::optional<core::PageDeadline> deadline;
        if (st) deadline.emplace(page_connection(*st), kPageQueryBudget);
        CommandResult r = e.body(c);
        if (deadline && deadline->fired())
            log::warn("quorvel_desktop::commands", "{}: consulta cortada tras {} ms", call.name,
                      kPageQueryBudget.count());
        return r;
    } catch (const std::exception& ex) {
        // A body never throws by design; should a library do so, the page gets its text
        // instead of the program ending.
        log::error("quorvel_desktop::commands", "{}: {}", call.name, ex.what());
        return std::unexpected(std::string(ex.what()));
    }
}

}  // namespace

std::string command_not_found(std::string_view name) {
    std::string s = "Command ";
    s.append(name).append(" not found");
    return s;
}

std::optional<CommandKind> command_kind(std::string_view name) {
    const Entry* e = find_command(name);
    if (!e) return std::nullopt;
    return e->kind;
}

bool invoke_handler(const std::shared_ptr<AppState>& st, CommandCall call, CommandResponder respond) {
    const Entry* e = find_command(call.name);
    if (!e) return false;
    // Numbered here, on the calling thread, in the order the page asked.
    const uint64_t asked = st ? st->next_asked() : 0;
    switch (e->kind) {
        case CommandKind::Inline: respond(run_body(st, call, *e, asked)); return true;
        case CommandKind::Async:
        case CommandKind::AsyncBlocking: {
            // The state's own workers (AppThreads); the job's share of the state keeps it, and
            // so the pool, alive until the job has run.
            auto& pool = e->kind == CommandKind::Async ? st->threads.commands : st->threads.blocking_commands;
            pool.submit([st, call = std::move(call), e, asked, respond = std::move(respond)]() {
                respond(run_body(st, call, *e, asked));
            });
            return true;
        }
    }
    return false;
}

CommandResult invoke_and_wait(const std::shared_ptr<AppState>& st, std::string_view name, std::string_view args,
                              std::string_view window) {
    // The responder alone holds the promise: a job dropped unrun (the workers were stopped)
    // breaks it instead of leaving this wait without an end.
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto answer = done->get_future();
    CommandCall call{std::string(window), std::string(name), std::string(args)};
    if (!invoke_handler(st, std::move(call),
                        [done = std::move(done)](CommandResult r) { done->set_value(std::move(r)); }))
        return std::unexpected(command_not_found(name));
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::unexpected("command `" + std::string(name) + "` was not run: the program is ending");
    }
}

}  // namespace quorvel::desktop
