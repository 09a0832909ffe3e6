#include "desktop/threads/status.hpp"

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/library/db.hpp"
#include "core/library/kv.hpp"
#include "core/library/listens.hpp"
#include "core/library/lookup.hpp"
#include "desktop/records/records.hpp"
#include "desktop/session/session.hpp"
#include "desktop/shell/media_channel.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/threads/group_push.hpp"
#include "sync/state/devices.hpp"

namespace quorvel::desktop {

namespace {
constexpr std::string_view kTarget = "quorvel_desktop";
constexpr int64_t kHandoffMarkerMs = 300'000;
constexpr int64_t kNowPlayingRefreshMs = 15'001;
// How far the position may stray from the time played since the last tick before it counts as
// a seek: the output's clock moves in blocks, but never by a second.
constexpr int64_t kSeekMs = 1'000;

std::shared_ptr<MediaChannel> media_channel(AppState& st) {
    auto lk = st.media.lock();
    return *lk;
}

void send_media(AppState& st, MediaUpdate u) {
    if (auto ch = media_channel(st)) (void)ch->send(std::move(u));  // a closed channel drops it
}

// The cover file for the media controls; they show none when it cannot be read.
std::optional<std::string> album_art_file(AppState& st, std::optional<int64_t> album_id) {
    if (!album_id) return std::nullopt;
    auto lk = st.db.lock();
    return core::album_art_file(*lk, *album_id).value_or(std::nullopt);
}
}  // namespace

json::Value track_event_payload(const std::optional<core::Track>& t) {
    json::Value v = json::Value::object();
    v["track"] = t ? track_value(*t) : json::Value();
    return v;
}

StatusTracker::StatusTracker(AppState& st, StatusClocks clocks, std::optional<uint64_t> busy_seen)
    : st_(st), clocks_(std::move(clocks)) {
    emitted_at_ = mono();
    busy_seen_ = busy_seen.value_or(core::library_waits_given_up());
}

// A write of the library that waited 5 s for a lock and gave up: another program holds the
// file (most writes are the program's own, a listen, the now-playing record, and fail with a
// line in the log only). The page is told with "library-busy", again at most once a minute
// while it lasts; a page that does not listen yet hears it once it does.
void StatusTracker::tell_library_busy() {
    const uint64_t given_up = core::library_waits_given_up();
    if (given_up == busy_seen_) return;
    busy_seen_ = given_up;
    const auto t = mono();
    if (busy_told_at_ && t - *busy_told_at_ < std::chrono::minutes(1)) return;
    busy_told_at_ = t;
    emit_notice(st_, "library-busy", json::Value::object());
}

int64_t StatusTracker::wall() const { return clocks_.wall ? clocks_.wall() : now_ms(); }
std::chrono::steady_clock::time_point StatusTracker::mono() const {
    return clocks_.mono ? clocks_.mono() : std::chrono::steady_clock::now();
}

void StatusTracker::tick(const audio::PlayerStatus& s, const std::vector<audio::PlayerError>& new_errors) {
    ++ticks_;
    const bool playing = s.playing;

    // The queue entry being heard.
    std::optional<core::Track> entry;
    if (s.index) {
        auto lk = st_.queue.lock();
        if (const core::Track* t = lk->at(s.index)) entry = t->clone();
    }

    // A change of item: the one that was current has been listened to.
    const bool changed =
        (s.item_id && (!current_item_ || *current_item_ != *s.item_id)) || (!s.item_id && current_item_);
    if (changed) {
        if (current_item_) {
            auto lk = st_.db.lock();
            if (auto r = core::record_listen(*lk, *current_item_, static_cast<int64_t>(listened_), item_duration_); !r)
                log::warn(kTarget, "escucha de {} sin guardar: {}", *current_item_, r.error().message);
        }
        current_item_ = s.item_id;
        item_duration_ = s.duration_ms;
        previous_position_ = s.position_ms;
        update_media(s, entry, true);
        emit_event(st_, "track", track_event_payload(entry));
        listened_ = 0;
        last_now_playing_write_ = 0;
    }

    if (playing && s.position_ms >= 2000 && current_item_ && logged_item_ != current_item_) {
        log::info(kTarget, "sonando: {} ({} ms)", entry ? entry->path : std::string("?"), s.position_ms);
        logged_item_ = current_item_;
    }

    // The player counts its play-state changes: one that moved since the last tick changed
    // playback even when it reads as before (paused and started again within one tick).
    const bool play_moved = seen_play_changes_ && *seen_play_changes_ != s.play_changes;
    seen_play_changes_ = s.play_changes;

    // A seek moves the position by other than the time played since the last tick (none while
    // paused). The position is the one thing of the record that it changes, and what a hand-off
    // to another device starts from.
    const auto tick_at = mono();
    bool sought = false;
    if (!changed && s.index && previous_tick_) {
        const int64_t played =
            playing && was_playing_
                ? std::chrono::duration_cast<std::chrono::milliseconds>(tick_at - *previous_tick_).count()
                : 0;
        sought = std::abs(s.position_ms - previous_position_ - played) > kSeekMs;
    }
    previous_tick_ = tick_at;

    // Only time really played counts: seeks forward and backward add nothing.
    if (playing) {
        int64_t d = s.position_ms - previous_position_;
        if (d >= 0 && d < 2000) listened_ += static_cast<uint64_t>(d);
        if (!was_playing_ || play_moved) play_started_at_ = wall();
    } else {
        play_started_at_ = 0;
    }
    previous_position_ = s.position_ms;

    // Another device took playback over (checked about once a second).
    if (ticks_ % 5 == 0) {
        std::optional<sync::HandoffNotice> notice;
        {
            auto lk = st_.db.lock();
            notice = sync::clear_handoff_pending(*lk);
        }
        if (notice && playing && play_started_at_ > 0 && play_started_at_ <= notice->at) {
            log::info(kTarget, "traspaso: sigue en {} → pausa", notice->from_name);
            if (st_.player) st_.player->send(audio::PlayerCommand::Pause{});
            json::Value v = json::Value::object();
            v["device"] = notice->from_device;
            v["device_name"] = notice->from_name;
            emit_event(st_, "handed-off", v);
        }
    }

    update_media(s, entry, false);

    // The now-playing record: at once at every play-state change and seek, then about every 15 s;
    // the group hears of the changes and seeks at once.
    const int64_t now = wall();
    bool push_now = false;
    if (playing) {
        auto lk = st_.sync.lock();
        push_now = lk->publish_now_playing;
    }
    const bool changed_playing = playing != was_playing_ || play_moved;
    if (changed_playing || sought || (playing && (now - last_now_playing_write_ >= kNowPlayingRefreshMs || push_now)))
        write_now_playing(s, entry, now, changed_playing || sought, push_now);

    save_session(st_, s, changed || (was_playing_ && !playing));
    was_playing_ = playing;
    tell_library_busy();

    // Each error met since the last tick in a "status" of its own, oldest first: files skipped
    // one after another fail within one tick, and the page says each error a status brings
    // (those of a long run come as one, folded, told in one toast that counts them). A page
    // that does not listen yet gets them once it does, before any other status: the status
    // it reads itself at its start says nothing, so that the latest error is said once, in turn.
    for (const audio::PlayerError& e : new_errors) {
        audio::PlayerStatus with = s;
        with.set_error(e);
        emit_notice_json(st_, "status", player_status_json(with));
    }

    // "status": at once when something changed, else at most every 500 ms; none before the page
    // listens (it reads the status itself at its start).
    const auto t = mono();
    const bool differs = s.index.has_value() != emitted_has_item_ || s.item_id != emitted_item_ ||
                         playing != emitted_playing_ || s.ended != emitted_ended_;
    if ((differs || t - emitted_at_ >= std::chrono::milliseconds(500)) && page_listening(st_)) {
        emit_event_json(st_, "status", player_status_json(s));
        emitted_has_item_ = s.index.has_value();
        emitted_item_ = s.item_id;
        emitted_playing_ = playing;
        emitted_ended_ = s.ended;
        emitted_at_ = t;
    }
}

// The media controls follow the status: the entry's metadata whenever the item they show is not
// the one current (an item change, or playing again after a stop), and the playback state on
// every tick while playing and on any change otherwise (a pause, a seek or a volume change while
// paused, a stop). The controls' own rules keep what reaches the desktop few.
void StatusTracker::update_media(const audio::PlayerStatus& s, const std::optional<core::Track>& entry,
                                 bool item_changed) {
    if (!media_channel(st_)) return;
    const bool stopped = !s.index || s.ended;
    if (!stopped && entry && media_item_ != s.item_id) {
        auto art = album_art_file(st_, entry->album_id);
        MediaUpdate::Metadata m{entry->title, entry->artist, entry->album, std::nullopt, entry->duration_ms};
        if (art) m.cover_url = "file://" + *art;
        send_media(st_, MediaUpdate{std::move(m)});
        media_item_ = s.item_id;
    }
    const MediaUpdate::Playback p{s.playing, s.position_ms, stopped, s.volume};
    if (item_changed || s.playing || !media_sent_ || !(*media_sent_ == p)) {
        send_media(st_, MediaUpdate{p});
        media_sent_ = p;
    }
    if (stopped) media_item_.reset();  // the controls show no track now
}

void StatusTracker::write_now_playing(const audio::PlayerStatus& s, const std::optional<core::Track>& entry,
                                      int64_t now, bool push, bool push_now) {
    sync::NowPlaying np;
    {
        auto lk = st_.sync.lock();
        SyncRuntime& sr = *lk;
        sr.publish_now_playing = false;
        if (sr.handoff_from) {
            if (now - static_cast<int64_t>(sr.handoff_at) <= kHandoffMarkerMs) {
                np.handoff_from = *sr.handoff_from;
                np.handoff_at = static_cast<int64_t>(sr.handoff_at);
            } else {
                sr.handoff_from.reset();
                sr.handoff_at = 0;
            }
        }
    }
    // Each lock alone: taking queue, library and settings nested would invert the settings →
    // queue order that player_settings uses.
    {
        auto lk = st_.queue.lock();
        for (const auto& t : lk->tracks()) np.queue.push_back(t.tkey);
    }
    {
        auto lk = st_.db.lock();
        np.device = core::device_id(*lk);
    }
    {
        auto lk = st_.settings.lock();
        np.device_name = lk->device_name;
    }
    np.platform = std::string(sync::kPlatform);
    np.index = s.index ? static_cast<uint64_t>(*s.index) : 0;
    np.position_ms = s.position_ms;
    np.playing = s.playing;
    np.at = now;
    if (entry) {
        np.title = entry->title;
        np.artist = entry->artist;
    }
    {
        auto lk = st_.db.lock();
        sync::store_now_playing_local(*lk, np);
    }
    if (push || push_now) spawn_group_thread(st_, np, push_now && !np.handoff_from.empty());
    last_now_playing_write_ = now;
}

void status_loop(AppState& st, const StopSignal& stop) {
    // Every write given up since the program started is told, those of its start-up included.
    StatusTracker tracker(st, {}, 0);
    while (!stop.wait_for(std::chrono::milliseconds(200))) {
        // The status's own error is the last of the errors taken with it: never older than one
        // said before it, nor one met since (the next tick says that one, in turn, before any
        // status carries it), so the page hears the errors in the order met, each once.
        std::optional<audio::PlayerError> last;
        std::vector<audio::PlayerError> errors =
            st.player ? st.player->shared()->take_new_errors(&last) : std::vector<audio::PlayerError>{};
        audio::PlayerStatus s = st.player ? st.player->status() : audio::PlayerStatus{};
        s.set_error(last);
        tracker.tick(s, errors);
    }
}

bool spawn_status_thread(std::shared_ptr<AppState> st) {
    AppState* s = st.get();
    auto started =
        st->threads.status.start("quorvel-status", 0, [s](const StopSignal& stop) { status_loop(*s, stop); });
    if (!started) log::warn(kTarget, "no se puede iniciar el hilo de estado: {}", started.error().message);
    return started.has_value();
}

}  // namespace quorvel::desktop
