// Playback and the play queue. The queue record holds no current position: wherever one is
// needed the player's status says which item is being heard, and the queue's edits keep it.
// Library reads come first and release the library lock (or the read connection) before the
// queue lock is taken.
#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/dsp.hpp"
#include "base/time.hpp"
#include "core/library/browse.hpp"
#include "core/library/lookup.hpp"
#include "core/library/radio.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/commands/bridge.hpp"
#include "desktop/records/records.hpp"

namespace quorvel::desktop::commands {

namespace {

audio::PlayerStatus player_status_of(AppState& st) { return st.player ? st.player->status() : audio::PlayerStatus{}; }

void send(AppState& st, audio::PlayerCommand cmd) {
    if (st.player) st.player->send(std::move(cmd));
}

std::vector<core::Track> load_ids(AppState& st, const std::vector<int64_t>& ids) {
    auto lk = st.db.lock();
    return core::tracks_by_id_list(*lk, ids);
}

// Whole milliseconds toward zero, saturated at the type's ends (NaN counts as 0).
int64_t to_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}
size_t to_index(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(v);
}

}  // namespace

CommandResult play_album(Call& c) {
    QV_ARG(id, int64_t, "id");
    QV_ARG(index, uint64_t, "index");
    std::vector<core::Track> list;
    {
        auto lk = c.st.db.lock();
        list = core::album_tracks(*lk, id);
    }
    play_tracks(c.st, std::move(list), index, 0);
    return answer_null();
}

// On a command worker (the list can be a whole genre), its rows read through a view's read
// connection; the queue is replaced unless a play asked after this one has replaced it already.
CommandResult play_ids(Call& c) {
    QV_ARG(ids, std::vector<int64_t>, "ids");
    QV_ARG(index, uint64_t, "index");
    std::vector<core::Track> list;
    {
        auto lk = read_library(c.st);
        list = core::tracks_by_id_list(*lk, ids);
    }
    play_tracks(c.st, std::move(list), index, 0, &now_ms, c.asked);
    return answer_null();
}

CommandResult play_radio(Call& c) {
    QV_ARG(track, int64_t, "track");
    std::vector<core::Track> list;
    {
        auto lk = c.st.db.lock();
        list = core::radio_tracks(*lk, track, 60);
    }
    play_tracks(c.st, std::move(list), 0, 0);
    return answer_null();
}

CommandResult player_cmd(Call& c) {
    QV_ARG(cmd, std::string, "cmd");
    QV_OPT(arg, double, "arg");
    using PC = audio::PlayerCommand;
    if (cmd == "play")
        send(c.st, PC::Play{});
    else if (cmd == "pause")
        send(c.st, PC::Pause{});
    else if (cmd == "toggle")
        send(c.st, PC::TogglePause{});
    else if (cmd == "next")
        send(c.st, PC::Next{});
    else if (cmd == "prev")
        send(c.st, PC::Previous{});
    else if (cmd == "seek")
        send(c.st, PC::Seek{to_i64(arg.value_or(0.0))});
    else if (cmd == "jump") {
        if (c.st.player) c.st.player->play_index(to_index(arg.value_or(0.0)));
    } else if (cmd == "volume") {
        double wanted = arg.value_or(0.8);
        float limited = static_cast<float>(std::clamp(wanted, 0.0, 1.0));
        if (c.st.player) c.st.player->set_volume(limited);
        // The setting keeps the value as sent; one too large for a float is kept limited, since
        // the settings file cannot hold an infinite volume.
        bool fits = std::abs(wanted) <= static_cast<double>(std::numeric_limits<float>::max());
        auto lk = c.st.settings.lock();
        lk->volume = fits ? static_cast<float>(wanted) : limited;
    }
    return answer_null();
}

CommandResult player_status(Call& c) {
    audio::PlayerStatus s = player_status_of(c.st);
    json::Value out = json::Value::object();
    {
        auto lk = c.st.queue.lock();
        const PlayQueue& q = *lk;
        const core::Track* t = q.at(s.index);
        out["track"] = t ? track_value(*t) : json::Value();
        out["shuffle"] = q.shuffle();
        out["repeat"] = json::to_value(q.repeat());
    }
    out["status"] = player_status_value(s);
    return answer_value(out);
}

CommandResult queue_get(Call& c) {
    // The object as its value prints, keys in byte order, written without the value: a queue
    // can hold the whole library.
    json::Writer w;
    {
        auto lk = c.st.queue.lock();
        const PlayQueue& q = *lk;
        const audio::PlayerStatus s = player_status_of(c.st);
        w.reserve(256 + q.tracks().size() * 700);
        w.begin_object();
        w.key("index");
        if (s.index)
            w.unsigned_integer(static_cast<uint64_t>(*s.index));
        else
            w.null();
        w.key("repeat");
        w.value(json::to_value(q.repeat()));
        w.key("shuffle");
        w.boolean(q.shuffle());
        w.key("tracks");
        write_list_in_key_order(w, q.tracks());
        w.end_object();
    }
    return w.take();
}

CommandResult queue_add(Call& c) {
    QV_ARG(ids, std::vector<int64_t>, "ids");
    QV_ARG(next, bool, "next");
    std::vector<core::Track> added = load_ids(c.st, ids);
    audio::PlayerStatus s = player_status_of(c.st);
    bool was_empty = false;
    std::vector<core::Track> start;
    {
        auto lk = c.st.queue.lock();
        PlayQueue& q = *lk;
        was_empty = q.insert(std::move(added), next, s.index) == 0;
        if (was_empty) start = q.tracks();
    }
    // Adding to an empty queue starts it from its first track (shuffled when shuffle is on).
    if (was_empty)
        play_tracks(c.st, std::move(start), 0, 0);
    else
        resync_player_queue(c.st);
    return answer_null();
}

CommandResult queue_remove(Call& c) {
    QV_ARG(index, uint64_t, "index");
    audio::PlayerStatus s = player_status_of(c.st);
    auto lk = c.st.queue.lock();
    PlayQueue& q = *lk;
    // Sent also when nothing was removed: the player's list is the queue's again.
    send_queue(c.st, q, q.remove(index, s.index));
    return answer_null();
}

CommandResult queue_move(Call& c) {
    QV_ARG(from, uint64_t, "from");
    QV_ARG(to, uint64_t, "to");
    audio::PlayerStatus s = player_status_of(c.st);
    auto lk = c.st.queue.lock();
    PlayQueue& q = *lk;
    if (auto current = q.move(from, to, s.index)) send_queue(c.st, q, *current);
    return answer_null();
}

CommandResult set_shuffle(Call& c) {
    QV_ARG(on, bool, "on");
    audio::PlayerStatus s = player_status_of(c.st);
    auto lk = c.st.queue.lock();
    PlayQueue& q = *lk;
    if (!q.set_shuffle(on, s.index, shuffle_seed(now_ms()))) return answer_null();
    // The item still being heard, wherever the new order put it.
    audio::PlayerStatus now = player_status_of(c.st);
    send_queue(c.st, q, now.item_id ? q.find_id(*now.item_id).value_or(0) : 0);
    return answer_null();
}

CommandResult set_repeat(Call& c) {
    QV_ARG(mode, audio::Repeat, "mode");
    {
        auto lk = c.st.queue.lock();
        lk->set_repeat(mode);
    }
    send(c.st, audio::PlayerCommand::Settings{player_settings(c.st)});
    return answer_null();
}

CommandResult eq_preset(Call& c) {
    QV_ARG(name, std::string, "name");
    return answer(audio::eq_preset_gains(name));
}

}  // namespace quorvel::desktop::commands
