// Playback and the play queue. The queue record holds no current position: wherever one is
// needed the player's status says which item is being heard. Library reads come first and
// release the library lock before the queue lock is taken.
#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/dsp.hpp"
#include "base/time.hpp"
#include "core/library/browse.hpp"
#include "core/library/radio.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/commands/bridge.hpp"
#include "desktop/commands/records.hpp"

namespace quorvel::desktop::commands {

namespace {

audio::PlayerStatus player_status_of(AppState& st) { return st.player ? st.player->status() : audio::PlayerStatus{}; }

void send(AppState& st, audio::PlayerCommand cmd) {
    if (st.player) st.player->send(std::move(cmd));
}

void replace_queue(AppState& st, const std::vector<core::Track>& tracks, size_t index) {
    send(st, audio::PlayerCommand::ReplaceQueue{queue_items_from_tracks(tracks), index});
}

std::vector<core::Track> load_ids(AppState& st, const std::vector<int64_t>& ids) {
    std::lock_guard lk(st.db.mu);
    return core::tracks_by_id_list(st.db.value, ids);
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
        std::lock_guard lk(c.st.db.mu);
        core::SqlValue p[] = {id};
        list = core::query_tracks(c.st.db.value, "t.album_id=?",
                                  "COALESCE(t.t_disc,1), COALESCE(t.t_track,9999), t.file_name", p);
    }
    play_tracks(c.st, std::move(list), index, 0);
    return answer_null();
}

CommandResult play_ids(Call& c) {
    QV_ARG(ids, std::vector<int64_t>, "ids");
    QV_ARG(index, uint64_t, "index");
    play_tracks(c.st, load_ids(c.st, ids), index, 0);
    return answer_null();
}

CommandResult play_radio(Call& c) {
    QV_ARG(track, int64_t, "track");
    std::vector<core::Track> list;
    {
        std::lock_guard lk(c.st.db.mu);
        list = core::radio_tracks(c.st.db.value, track, 60);
    }
    play_tracks(c.st, std::move(list), 0, 0);
    return answer_null();
}

CommandResult player_cmd(Call& c) {
    QV_ARG(cmd, std::string, "cmd");
    QV_OPT(arg, double, "arg");
    using PC = audio::PlayerCommand;
    if (cmd == "play") send(c.st, PC::Play{});
    else if (cmd == "pause") send(c.st, PC::Pause{});
    else if (cmd == "toggle") send(c.st, PC::TogglePause{});
    else if (cmd == "next") send(c.st, PC::Next{});
    else if (cmd == "prev") send(c.st, PC::Previous{});
    else if (cmd == "seek") send(c.st, PC::Seek{to_i64(arg.value_or(0.0))});
    else if (cmd == "jump") {
        if (c.st.player) c.st.player->play_index(to_index(arg.value_or(0.0)));
    } else if (cmd == "volume") {
        double wanted = arg.value_or(0.8);
        float limited = static_cast<float>(std::clamp(wanted, 0.0, 1.0));
        if (c.st.player) c.st.player->set_volume(limited);
        // The setting keeps the value as sent; one too large for a float is kept limited, since
        // the settings file cannot hold an infinite volume.
        bool fits = std::abs(wanted) <= static_cast<double>(std::numeric_limits<float>::max());
        std::lock_guard lk(c.st.settings.mu);
        c.st.settings.value.volume = fits ? static_cast<float>(wanted) : limited;
    }
    return answer_null();
}

CommandResult player_status(Call& c) {
    audio::PlayerStatus s = player_status_of(c.st);
    json::Value out = json::Value::object();
    {
        std::lock_guard lk(c.st.queue.mu);
        const PlayQueue& q = c.st.queue.value;
        out["track"] = s.index && *s.index < q.tracks.size() ? track_value(q.tracks[*s.index]) : json::Value();
        out["shuffle"] = q.shuffle;
        out["repeat"] = json::to_value(q.repeat);
    }
    out["status"] = player_status_value(s);
    return answer_value(out);
}

CommandResult queue_get(Call& c) {
    json::Value out = json::Value::object();
    {
        std::lock_guard lk(c.st.queue.mu);
        const PlayQueue& q = c.st.queue.value;
        out["tracks"] = track_list_value(q.tracks);
        audio::PlayerStatus s = player_status_of(c.st);
        out["index"] = s.index ? json::Value(static_cast<uint64_t>(*s.index)) : json::Value();
        out["shuffle"] = q.shuffle;
        out["repeat"] = json::to_value(q.repeat);
    }
    return answer_value(out);
}

CommandResult queue_add(Call& c) {
    QV_ARG(ids, std::vector<int64_t>, "ids");
    QV_ARG(next, bool, "next");
    std::vector<core::Track> added = load_ids(c.st, ids);
    audio::PlayerStatus s = player_status_of(c.st);
    size_t before = 0;
    std::vector<core::Track> start;
    {
        std::lock_guard lk(c.st.queue.mu);
        auto& list = c.st.queue.value.tracks;
        before = list.size();
        size_t p = next && s.index ? *s.index + 1 : before;
        for (size_t k = 0; k < added.size(); ++k) {
            size_t at = std::min(p + k, list.size());
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(added[k]));
        }
        if (before == 0) start = list;
    }
    if (before == 0) play_tracks(c.st, std::move(start), 0, 0);
    else resync_player_queue(c.st);
    return answer_null();
}

CommandResult queue_remove(Call& c) {
    QV_ARG(index, uint64_t, "index");
    c.st.queue_rev.fetch_add(1);
    audio::PlayerStatus s = player_status_of(c.st);
    {
        std::lock_guard lk(c.st.queue.mu);
        auto& list = c.st.queue.value.tracks;
        if (index < list.size() && (!s.index || index != *s.index))
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
    }
    size_t current = 0;
    if (s.index) current = index < *s.index ? *s.index - 1 : *s.index;
    std::lock_guard lk(c.st.queue.mu);
    replace_queue(c.st, c.st.queue.value.tracks, current);
    return answer_null();
}

CommandResult queue_move(Call& c) {
    QV_ARG(from, uint64_t, "from");
    QV_ARG(to, uint64_t, "to");
    c.st.queue_rev.fetch_add(1);
    audio::PlayerStatus s = player_status_of(c.st);
    std::lock_guard lk(c.st.queue.mu);
    auto& list = c.st.queue.value.tracks;
    if (from >= list.size() || to >= list.size()) return answer_null();
    core::Track moved = std::move(list[from]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
    size_t current = 0;
    if (s.index) {
        size_t cur = *s.index;
        if (cur == from) current = to;
        else if (cur > from && to >= cur) current = cur - 1;
        else if (from > cur && to <= cur) current = cur + 1;
        else current = cur;
    }
    replace_queue(c.st, list, current);
    return answer_null();
}

CommandResult set_shuffle(Call& c) {
    QV_ARG(on, bool, "on");
    c.st.queue_rev.fetch_add(1);
    audio::PlayerStatus s = player_status_of(c.st);
    {
        std::lock_guard lk(c.st.queue.mu);
        PlayQueue& q = c.st.queue.value;
        if (on == q.shuffle) return answer_null();
        q.shuffle = on;
        if (q.tracks.empty()) return answer_null();
        if (on) {
            size_t cur = s.index ? std::min(*s.index, q.tracks.size() - 1) : 0;
            q.unshuffled = q.tracks;
            core::Track current = q.tracks[cur];
            std::vector<core::Track> rest;
            rest.reserve(q.tracks.size() - 1);
            for (size_t i = 0; i < q.tracks.size(); ++i)
                if (i != cur) rest.push_back(q.tracks[i]);
            XorShift64 rng(shuffle_seed(now_ms()));
            shuffle_from_end(rest, rng);
            q.tracks.clear();
            q.tracks.push_back(std::move(current));
            for (auto& t : rest) q.tracks.push_back(std::move(t));
        } else {
            if (q.unshuffled) q.tracks = std::move(*q.unshuffled);
            q.unshuffled.reset();
        }
    }
    std::lock_guard lk(c.st.queue.mu);
    const auto& list = c.st.queue.value.tracks;
    audio::PlayerStatus now = player_status_of(c.st);
    size_t current = 0;
    if (now.item_id) {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].id == *now.item_id) {
                current = i;
                break;
            }
    }
    replace_queue(c.st, list, current);
    return answer_null();
}

CommandResult set_repeat(Call& c) {
    QV_ARG(mode, audio::Repeat, "mode");
    {
        std::lock_guard lk(c.st.queue.mu);
        c.st.queue.value.repeat = mode;
    }
    c.st.queue_rev.fetch_add(1);
    send(c.st, audio::PlayerCommand::Settings{player_settings(c.st)});
    return answer_null();
}

CommandResult eq_preset(Call& c) {
    QV_ARG(name, std::string, "name");
    return answer(audio::eq_preset_gains(name));
}

}  // namespace quorvel::desktop::commands
