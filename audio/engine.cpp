#include "audio/engine.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "audio/channel.hpp"
#include "base/log.hpp"

namespace quorvel::audio {

namespace {
constexpr const char* kTarget = "quorvel_audio::player";

// The two mix buffers are reserved for a full chunk of stereo frames twice over, so that they
// never grow on the audio thread while playing.
constexpr std::size_t kBufferSamples = 2 * 2 * Engine::kMaxChunkFrames;
// How long the loop waits for a command while an item plays: short against the ring (about
// 360 ms at 48 kHz), so the ring is topped up long before the output drains it, and a command
// is taken up within this time.
constexpr std::chrono::milliseconds kPlayingWait{4};
// Paused or idle nothing is produced; the wait only bounds how late the output supervision
// (reopen delays, idle stream) runs.
constexpr std::chrono::milliseconds kIdleWait{50};
// Below this much free room (256 stereo frames, about 5 ms at 48 kHz) a pass waits for the
// output instead of decoding a sliver.
constexpr std::size_t kMinFreeSamples = 512;
// "Previous" within the first 3 s of an item goes to the item before; later it restarts the
// item, as players usually do.
constexpr std::int64_t kPreviousRestartMs = 3000;
// A crossfade starts only with at least this much of the item left (more than 200 ms): a
// shorter fade sounds like a cut, so the last 200 ms of an item play as they are.
constexpr std::int64_t kMinFadeLeftMs = 201;
// Reopening a failed output (the first wait is Engine::kFirstReopenWait): each further try
// after twice the wait, up to 10 s so that a missing device is retried without spinning; an
// output that then runs for 30 s counts as sound again, and its next failure starts from the
// short wait.
constexpr std::chrono::seconds kMaxReopenWait{10};
constexpr std::chrono::seconds kOutputSettled{30};
// A device stream paused this long is stopped, so the system may power the device down; it
// starts again with playback.
constexpr std::chrono::seconds kIdleStreamStop{20};

// Playing as the status reports it.
bool is_playing(const PlayerShared& shared) { return !shared.paused.load() && !shared.ended.load(); }
}  // namespace

std::optional<AudiblePosition> audible_position(PlayerShared& shared) {
    const std::uint64_t f = shared.frames_played.load(std::memory_order_acquire);
    std::uint32_t rate = shared.sample_rate.load(std::memory_order_relaxed);
    if (rate == 0) rate = 1;
    MutexLock lock(shared.track_changes_mutex);
    for (auto it = shared.track_changes.rbegin(); it != shared.track_changes.rend(); ++it) {
        if (it->start_frame <= f) {
            return AudiblePosition{it->index, frames_to_ms(it->start_ms, f - it->start_frame, rate), it->duration_ms};
        }
    }
    return std::nullopt;
}

Engine::Engine(std::shared_ptr<PlayerShared> shared, OutputOpener opener, std::function<Clock::time_point()> now)
    : shared_(std::move(shared)),
      ring_(std::make_shared<SampleRing>()),
      opener_(std::move(opener)),
      now_(std::move(now)) {
    output_ = opener_(shared_, ring_);
    out_rate_ = output_.rate();
    shared_->sample_rate.store(out_rate_);
    eq_ = EqChain::create(static_cast<float>(out_rate_));
    mix_.reserve(kBufferSamples);
    incoming_.reserve(kBufferSamples);
}

Engine::~Engine() { shutdown(); }

void Engine::shutdown() {
    // Nothing here waits for a file's thread: one still busy is left to end alone.
    followers_.clear();
    starting_.reset();
    seeking_.reset();
    next_.reset();
    current_.reset();
    queue_.clear();
    output_.stop();
}

std::optional<std::size_t> Engine::current_index() const {
    if (current_) return current_->index;
    return std::nullopt;
}

std::chrono::milliseconds Engine::wait_time() const {
    if ((current_ || starting_) && !shared_->paused.load()) return kPlayingWait;
    return kIdleWait;
}

std::optional<std::size_t> Engine::heard_index() {
    if (auto ap = audible_position(*shared_)) return ap->index;
    if (current_) return current_->index;
    if (starting_) return starting_->index;
    return std::nullopt;
}

StopWaiting Engine::wait_stop() const {
    if (!commands_waiting_) return {};
    const auto until = std::chrono::steady_clock::now() + kIdleWait;
    return [this, until] { return commands_waiting_() || std::chrono::steady_clock::now() >= until; };
}

void Engine::report_open_failure(const std::string& path, const Error& error, bool chosen) {
    log::warn(kTarget, "no se puede abrir {}: {}", path, error.message);
    skip_run_ = chosen ? 0 : skip_run_ + 1;
    shared_->set_last_error(PlayerError{path, error.message, 0, skip_run_});
}

ActiveItem Engine::make_item(std::size_t i, std::unique_ptr<Source> src) {
    float gain = 1.0f;
    if (i < queue_.size()) {
        const QueueItem& item = queue_[i];
        // An unknown duration takes the library's; so does a guessed one, since a duration that
        // is too short would fade an item out before its real end.
        if (src->duration_ms() <= 0 || (src->duration_estimated() && item.duration_ms > 0)) {
            src->set_duration_ms(item.duration_ms > 0 ? item.duration_ms : src->duration_ms());
        }
        gain = replay_gain_factor(queue_, settings_, i);
    }
    return ActiveItem{std::move(src), i, gain};
}

std::optional<std::size_t> Engine::following(std::size_t i) const {
    std::size_t f = settings_.repeat == Repeat::One ? i : i + 1;
    if (f < queue_.size()) return f;
    if (settings_.repeat == Repeat::All && !queue_.empty()) return 0;
    return std::nullopt;
}

bool Engine::fits(const Follower& f) const {
    return f.index < queue_.size() && queue_[f.index].id == f.id && queue_[f.index].path == f.path &&
           f.rate == out_rate_;
}

// Only one thread opens ahead at a time, and only files that open: one that fails (known without
// waiting) brings the next one on, so that the first that opens follows without a gap, as the
// items that cannot be opened are skipped at the change.
void Engine::prepare_followers() {
    if (!current_ || next_ || starting_) return;
    const std::optional<std::size_t> f = following(current_->index);
    bool still = f.has_value();
    std::size_t at = f.value_or(0);
    for (const Follower& x : followers_) {
        if (!still || x.index != at || !fits(x)) {
            still = false;
            break;
        }
        ++at;
    }
    if (!still) followers_.clear();  // the queue, the repeat mode or the rate changed meanwhile
    if (!f) return;
    auto begin_follower = [&](std::size_t i) {
        followers_.push_back(
            Follower{i, queue_[i].id, queue_[i].path, out_rate_, Opening::begin(queue_[i].path, out_rate_)});
    };
    if (followers_.empty()) begin_follower(*f);
    static const StopWaiting no_wait = [] { return true; };
    for (;;) {
        Follower& last = followers_.back();
        if (!last.open->wait(no_wait)) return;  // still opening
        const int code = last.open->error_code();
        if (code == 0 || code == EBUSY || last.index + 1 >= queue_.size()) return;
        begin_follower(last.index + 1);
    }
}

std::unique_ptr<Opening> Engine::open_for(std::size_t i) {
    for (auto it = followers_.begin(); it != followers_.end(); ++it) {
        if (it->index != i || !fits(*it)) continue;
        std::unique_ptr<Opening> o = std::move(it->open);
        followers_.erase(followers_.begin(), it + 1);
        if (o->file_unchanged()) return o;
        break;  // the file was replaced or rewritten since: it is opened as it is now
    }
    followers_.clear();  // opened ahead for another place in the queue
    return Opening::begin(queue_[i].path, out_rate_);
}

void Engine::stop_current() {
    MutexLock ring_lock(ring_->reader_mutex);
    ring_->drop_all();
    shared_->frames_played.store(frames_written_, std::memory_order_release);
    MutexLock tc_lock(shared_->track_changes_mutex);
    shared_->track_changes.clear();
}

void Engine::begin_start(std::size_t i, std::int64_t position_ms, bool after_end) {
    if (i >= queue_.size()) {
        if (!after_end) shared_->ended.store(true);
        return;
    }
    starting_.emplace(Starting{i, position_ms, after_end, !after_end, queue_[i].path, open_for(i), nullptr});
}

void Engine::start_item(std::size_t i, std::int64_t position_ms) {
    empty_run_ = 0;
    stop_current();
    next_.reset();
    current_.reset();
    seeking_.reset();
    starting_.reset();  // an open still running for another item is left to end alone
    shared_->ended.store(false);
    openers_busy_ = false;
    begin_start(i, position_ms, false);
    (void)settle(wait_stop());
}

bool Engine::settle(const StopWaiting& stop) {
    while (starting_) {
        Starting& s = *starting_;
        if (s.open) {
            if (!s.open->wait(stop)) return false;
            auto opened = s.open->take();
            s.open.reset();
            if (!opened) {
                report_open_failure(s.path, opened.error(), s.chosen);
                s.chosen = false;
                // A file refused because it passed its deadline while the threads given up on
                // before are all still running is not known to be at fault (the machine is busy
                // with them), nor are the ones after it: the queue stops there, with that reason,
                // instead of leaving a thread behind for each file it skips.
                openers_busy_ = opened.error().code == EBUSY;
                const std::size_t next = s.index + 1;
                if (openers_busy_ || next >= queue_.size()) {
                    const bool after_end = s.after_end;
                    starting_.reset();
                    current_.reset();
                    if (!after_end) shared_->ended.store(true);
                    return true;
                }
                s.index = next;  // the same start position applies to whichever item opens
                s.path = queue_[next].path;
                s.open = open_for(next);
                continue;
            }
            s.source = std::move(*opened);
            // A fresh source is idle, so the seek starts; should it fail, the item plays from
            // where the source stands.
            if (s.position > 0 && !s.source->start_seek(s.position)) s.position = 0;
        }
        if (s.position > 0 && !s.source->finish_seek(stop)) return false;
        skip_run_ = 0;
        ActiveItem item = make_item(s.index, std::move(s.source));
        const Source& src = *item.source;
        shared_->push_track_change(TrackChange{frames_written_, item.index,
                                               frames_to_ms(0, src.frames_out(), src.out_rate()), src.duration_ms()});
        item.change_frame = frames_written_;
        current_ = std::move(item);
        starting_.reset();
    }
    if (seeking_ && current_) {
        const std::optional<Status> sought = current_->source->finish_seek(stop);
        if (!sought) return false;
        const std::int64_t ms = *seeking_;
        seeking_.reset();
        if (!*sought) {
            start_item(current_->index, ms);  // the item starts anew there
            return !starting_;
        }
        const Source& src = *current_->source;
        shared_->push_track_change(TrackChange{frames_written_, current_->index,
                                               frames_to_ms(0, src.frames_out(), src.out_rate()), src.duration_ms()});
        current_->change_frame = frames_written_;
    }
    return true;
}

// When the heard item is the one being decoded and no crossfade has begun, its source is seeked
// where it stands: opening the file anew can cost more than the seek (FFmpeg builds the whole
// index of an hour-long M4A at every open), and what the demuxer learnt while playing is kept.
// The position reached is the same. Else, or when that seek fails, the item starts anew there.
void Engine::seek_heard(std::size_t i, std::int64_t position_ms) {
    if (current_ && current_->index == i && !next_ && current_->source->start_seek(position_ms)) {
        empty_run_ = 0;
        stop_current();
        shared_->ended.store(false);
        seeking_ = position_ms;  // a seek asked for while one runs follows it (the latest)
        (void)settle(wait_stop());
        return;
    }
    start_item(i, position_ms);
}

void Engine::apply_settings(const PlayerSettings& s) {
    eq_.configure(s.eq);
    settings_ = s;
    if (current_ && current_->index < queue_.size()) {
        current_->gain = replay_gain_factor(queue_, settings_, current_->index);
    }
}

void Engine::replace_queue(std::vector<QueueItem> items, std::size_t e) {
    const std::optional<std::size_t> a = heard_index();
    std::vector<std::int64_t> ids;
    ids.reserve(items.size());
    for (const auto& it : items) ids.push_back(it.id);
    shared_->set_item_ids(std::move(ids));

    bool unchanged;
    if (a) {
        if (*a + 1 < queue_.size()) {
            unchanged = e + 1 < items.size() && items[e + 1].id == queue_[*a + 1].id;
        } else {
            unchanged = !(e + 1 < items.size());
        }
    } else {
        unchanged = !(e + 1 < items.size());
    }
    queue_ = std::move(items);

    if (current_ && a && current_->index == *a) current_->index = e;
    if (!current_ && starting_ && a && starting_->index == *a) starting_->index = e;
    if ((current_ || starting_) && a) {
        MutexLock lock(shared_->track_changes_mutex);
        for (auto& tc : shared_->track_changes) {
            if (tc.index == *a) tc.index = e;
        }
    }
    // The item being decoded, or being opened to be decoded next.
    const std::optional<std::size_t> decoding = current_    ? std::optional(current_->index)
                                                : starting_ ? std::optional(starting_->index)
                                                            : std::nullopt;
    if (!unchanged && decoding && *decoding != e) {
        auto ap = audible_position(*shared_);
        start_item(e, ap ? ap->position_ms : 0);
    }
}

bool Engine::execute(PlayerCommand& command) {
    using C = PlayerCommand;
    bool keep_going = true;
    const bool was_playing = is_playing(*shared_);
    const bool load = std::holds_alternative<C::Load>(command.value);
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::Load>) {
                std::vector<std::int64_t> ids;
                ids.reserve(c.items.size());
                for (const auto& it : c.items) ids.push_back(it.id);
                shared_->set_item_ids(std::move(ids));
                queue_ = std::move(c.items);
                start_item(c.index, c.position_ms);
                shared_->paused.store(!c.play);
            } else if constexpr (std::is_same_v<T, C::ReplaceQueue>) {
                replace_queue(std::move(c.items), c.index);
            } else if constexpr (std::is_same_v<T, C::Play>) {
                if (!current_ && !starting_ && shared_->ended.load() && !queue_.empty()) start_item(0, 0);
                shared_->paused.store(false);
            } else if constexpr (std::is_same_v<T, C::Pause>) {
                shared_->paused.store(true);
            } else if constexpr (std::is_same_v<T, C::TogglePause>) {
                const bool paused = shared_->paused.load();
                if (paused && !current_ && !starting_ && !queue_.empty()) start_item(0, 0);
                shared_->paused.store(!paused);
            } else if constexpr (std::is_same_v<T, C::Next>) {
                if (auto h = heard_index()) {
                    if (*h + 1 < queue_.size()) {
                        start_item(*h + 1, 0);
                    } else if (!queue_.empty() && settings_.repeat == Repeat::All) {
                        start_item(0, 0);
                    }
                }
            } else if constexpr (std::is_same_v<T, C::Previous>) {
                if (auto ap = audible_position(*shared_)) {
                    if (ap->index > 0 && ap->position_ms <= kPreviousRestartMs) {
                        start_item(ap->index - 1, 0);
                    } else {
                        start_item(ap->index, 0);
                    }
                }
            } else if constexpr (std::is_same_v<T, C::PlayIndex>) {
                if (c.index < queue_.size()) {
                    start_item(c.index, 0);
                    shared_->paused.store(false);
                }
            } else if constexpr (std::is_same_v<T, C::Seek>) {
                if (auto h = heard_index()) seek_heard(*h, std::max<std::int64_t>(c.ms, 0));
            } else if constexpr (std::is_same_v<T, C::Settings>) {
                apply_settings(c.settings);
            } else if constexpr (std::is_same_v<T, C::Shutdown>) {
                shutdown();
                keep_going = false;
            }
        },
        command.value);
    if (load || is_playing(*shared_) != was_playing) shared_->play_changes.fetch_add(1);
    return keep_going;
}

void Engine::advance_after_end() {
    if (next_) {
        current_ = std::move(next_);
        next_.reset();
        return;
    }
    const std::optional<std::size_t> f = following(current_->index);
    current_.reset();  // close the old file before the next one plays
    // The following item (or the first after it that opens) is written right after the last
    // frame of this one; it was opened ahead, so normally it is there at once.
    if (f) begin_start(*f, 0, true);
}

void Engine::note_outrun(ActiveItem& item) {
    Source& src = *item.source;
    const std::int64_t dur = src.duration_ms();
    if (dur <= 0) return;  // unknown: the position counts on unlimited
    const std::int64_t given = frames_to_ms(0, src.frames_out(), src.out_rate());
    if (given <= dur) return;
    // The output hears this item's frames after they are given, so the position stays behind.
    src.set_duration_ms(given);
    shared_->set_track_duration(item.change_frame, item.index, given);
}

void Engine::maybe_start_fade(std::size_t n, const StopWaiting& stop) {
    const Source& src = *current_->source;
    const std::int64_t dur = src.duration_ms();
    if (dur <= 0 || settings_.crossfade_ms == 0) return;  // an unlimited item never fades out
    const std::int64_t remaining = dur - frames_to_ms(0, src.frames_out() + n, src.out_rate());
    const std::size_t idx = current_->index;
    const std::size_t j = idx + 1 < queue_.size() ? idx + 1 : 0;
    if (settings_.repeat == Repeat::One || j == idx ||
        !(idx + 1 < queue_.size() || (settings_.repeat == Repeat::All && !queue_.empty())) ||
        remaining < kMinFadeLeftMs || remaining > static_cast<std::int64_t>(settings_.crossfade_ms))
        return;
    if (idx < queue_.size() && j < queue_.size()) {
        const QueueItem& a = queue_[idx];
        const QueueItem& b = queue_[j];
        if (a.album_id && b.album_id && *a.album_id == *b.album_id && a.track_no && b.track_no &&
            *b.track_no == *a.track_no + 1) {
            return;  // consecutive tracks of one album play gapless
        }
    }
    // The incoming item is the one opened ahead; until it has opened the check is made again with
    // the next chunk (the audio thread does not wait for it while the output plays, and waits when
    // nothing can come between: its steps driven by hand). One that failed to open is not faded
    // into: it is skipped, and said, at the end of this one.
    if (followers_.empty() || followers_.front().index != j || !fits(followers_.front())) return;
    static const StopWaiting no_wait = [] { return true; };
    Opening& open = *followers_.front().open;
    if (!open.wait(commands_waiting_ ? no_wait : stop) || open.error_code() != 0) return;
    if (!open.file_unchanged()) {
        followers_.clear();  // replaced or rewritten since it was opened: opened anew for the change
        return;
    }
    auto opened = open.take();
    followers_.pop_front();
    if (!opened) return;
    ActiveItem incoming = make_item(j, std::move(*opened));
    fade_len_ = static_cast<std::uint64_t>(remaining) * out_rate_ / 1000;
    fade_pos_ = 0;
    shared_->push_track_change(TrackChange{frames_written_, j, 0, incoming.source->duration_ms()});
    incoming.change_frame = frames_written_;
    next_ = std::move(incoming);
}

void Engine::fill_loop() {
    const StopWaiting stop = wait_stop();
    for (int chunk = 0; chunk < kChunksPerPass; ++chunk) {
        if (!settle(stop)) return;
        prepare_followers();
        const std::size_t free_room = ring_->free_room();
        if (free_room < kMinFreeSamples || !current_) return;
        const std::size_t frames = std::min(free_room / 2, kMaxChunkFrames);

        // Both sides of the chunk are decoded before any of it is taken, so that a wait cut short
        // by a command loses nothing.
        if (!current_->source->prepare(frames, stop)) return;
        if (!next_) maybe_start_fade(std::min(frames, current_->source->ready_frames()), stop);
        if (next_ && !next_->source->prepare(frames, stop)) return;

        mix_.clear();
        const std::size_t n = current_->source->read_chunk(mix_, frames);
        current_->delivered += n;
        note_outrun(*current_);
        const float gain = current_->gain;
        for (std::size_t i = 0; i < 2 * n; ++i) mix_[i] *= gain;

        std::size_t v = n;
        if (next_) {
            incoming_.clear();
            const std::size_t m = next_->source->read_chunk(incoming_, frames);
            next_->delivered += m;
            note_outrun(*next_);
            v = std::max(n, m);
            mix_.resize(2 * v, 0.0f);
            incoming_.resize(2 * v, 0.0f);
            const float len = static_cast<float>(fade_len_ == 0 ? 1 : fade_len_);
            const float g2 = next_->gain;
            constexpr float half_pi = std::numbers::pi_v<float> / 2.0f;
            for (std::size_t k = 0; k < v; ++k) {
                const float t = std::min(static_cast<float>(fade_pos_ + k) / len, 1.0f) * half_pi;
                const float co = std::cos(t), si = std::sin(t);
                mix_[2 * k] = mix_[2 * k] * co + incoming_[2 * k] * g2 * si;
                mix_[2 * k + 1] = mix_[2 * k + 1] * co + incoming_[2 * k + 1] * g2 * si;
            }
            fade_pos_ += v;
        }
        // A fade that has run its length leaves nothing of the outgoing item to hear: the incoming
        // one takes over. The outgoing item has usually ended by then; one that goes on (its file
        // lasts longer than its duration said) would be decoded unheard to its end, and an
        // incoming item shorter than that would end in silence.
        const bool faded_out = next_ && fade_pos_ >= fade_len_;

        eq_process(eq_, mix_.data(), 2 * v);
        soft_clip_all(mix_.data(), 2 * v);
        ring_->write(mix_.data(), 2 * v);
        frames_written_ += v;

        if (faded_out && !(current_->source->done() && current_->source->pending_samples() == 0)) {
            current_ = std::move(next_);
            next_.reset();
            continue;
        }
        if (current_->source->done() && current_->source->pending_samples() == 0) {
            empty_run_ = current_->delivered == 0 ? empty_run_ + 1 : 0;
            if (empty_run_ > queue_.size()) {
                current_.reset();
                next_.reset();
                empty_run_ = 0;
                return;
            }
            advance_after_end();
        }
    }
}

void Engine::check_end_of_queue() {
    if (current_ || starting_ || shared_->ended.load() || queue_.empty()) return;
    MutexLock lock(ring_->reader_mutex);
    if (ring_->readable() == 0) {
        const bool was_playing = is_playing(*shared_);
        shared_->ended.store(true);
        shared_->paused.store(true);
        if (was_playing) shared_->play_changes.fetch_add(1);
    }
}

void Engine::supervise() {
    const auto now = now_();
    if (shared_->reopen_needed.load()) {
        if (!retry_at_) {
            output_.stop();  // the inert output takes its place: nothing consumes the ring
            retry_at_ = now + backoff_;
        } else if (now >= *retry_at_) {
            shared_->reopen_needed.store(false);
            AudioOutput fresh = opener_(shared_, ring_);
            output_ = std::move(fresh);
            if (!shared_->reopen_needed.load()) {
                log::info(kTarget, "salida de audio reabierta ({} Hz)", output_.rate());
                shared_->set_last_error(std::nullopt);
            }
            backoff_ = std::min<Clock::duration>(backoff_ * 2, kMaxReopenWait);
            const std::uint32_t rate = output_.rate();
            if (rate != out_rate_) {
                out_rate_ = rate;
                shared_->sample_rate.store(rate);
                eq_ = EqChain::create(static_cast<float>(rate));
                eq_.configure(settings_.eq);
                auto ap = audible_position(*shared_);
                if (ap) {
                    start_item(ap->index, ap->position_ms);
                } else if (current_) {
                    start_item(current_->index, 0);
                }
            }
            retry_at_.reset();
            opened_at_ = now;
            paused_since_.reset();
            stream_playing_ = true;
        }
    } else if (opened_at_ && now - *opened_at_ > kOutputSettled) {
        backoff_ = Engine::kFirstReopenWait;
        opened_at_.reset();
    }

    if (shared_->paused.load()) {
        if (!paused_since_) paused_since_ = now;
        if (stream_playing_ && now - *paused_since_ >= kIdleStreamStop) {
            set_stream_playing(output_, false);
            stream_playing_ = false;
        }
    } else {
        paused_since_.reset();
        if (!stream_playing_) {
            set_stream_playing(output_, true);
            stream_playing_ = true;
        }
    }
}

void run_audio_thread(std::shared_ptr<CommandChannel> channel, std::shared_ptr<PlayerShared> shared, bool null_audio,
                      std::shared_ptr<OutputDevices> devices) {
    Engine engine(shared,
                  [null_audio, devices](const std::shared_ptr<PlayerShared>& s, const std::shared_ptr<SampleRing>& r) {
                      return open_output(s, r, null_audio, devices.get());
                  });
    engine.set_command_check([&channel] { return channel->has_pending(); });
    for (;;) {
        std::optional<PlayerCommand> command;
        auto got = channel->recv(engine.wait_time(), command);
        if (got == CommandChannel::RecvStatus::Closed) {
            engine.shutdown();
            return;
        }
        if (got == CommandChannel::RecvStatus::Command && !engine.execute(*command)) return;
        engine.supervise();
        engine.fill_loop();
        engine.check_end_of_queue();
    }
}

}  // namespace quorvel::audio
