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
    if (current_ && !shared_->paused.load()) return kPlayingWait;
    return kIdleWait;
}

std::optional<std::size_t> Engine::heard_index() {
    if (auto ap = audible_position(*shared_)) return ap->index;
    if (current_) return current_->index;
    return std::nullopt;
}

std::optional<ActiveItem> Engine::open_item(std::size_t i, std::int64_t position_ms) {
    if (i >= queue_.size()) return std::nullopt;
    const QueueItem& item = queue_[i];
    auto src = open_source(item.path, out_rate_);
    openers_busy_ = !src && src.error().code == EBUSY;
    if (!src) {
        log::warn(kTarget, "no se puede abrir {}: {}", item.path, src.error().message);
        shared_->set_last_error(PlayerError{item.path, src.error().message});
        return std::nullopt;
    }
    if (position_ms > 0) (void)(*src)->seek(position_ms);  // a failed seek plays from where it stands
    // An unknown duration takes the library's; so does a guessed one, since a duration that is
    // too short would fade an item out before its real end.
    if ((*src)->duration_ms() <= 0 || ((*src)->duration_estimated() && item.duration_ms > 0)) {
        (*src)->set_duration_ms(item.duration_ms > 0 ? item.duration_ms : (*src)->duration_ms());
    }
    return ActiveItem{std::move(*src), i, replay_gain_factor(queue_, settings_, i)};
}

void Engine::stop_current() {
    MutexLock ring_lock(ring_->reader_mutex);
    ring_->drop_all();
    shared_->frames_played.store(frames_written_, std::memory_order_release);
    MutexLock tc_lock(shared_->track_changes_mutex);
    shared_->track_changes.clear();
}

void Engine::start_item(std::size_t i, std::int64_t position_ms) {
    empty_run_ = 0;
    stop_current();
    next_.reset();
    shared_->ended.store(false);
    std::optional<ActiveItem> item;
    // A file refused because it passed its deadline while the openers given up on before are all
    // still running is not known to be at fault (the machine is busy with them), nor are the
    // ones after it: the queue stops there, with that reason, instead of leaving an opener behind
    // for each file it skips.
    openers_busy_ = false;
    for (std::size_t idx = i; idx < queue_.size() && !item && !openers_busy_; ++idx) item = open_item(idx, position_ms);
    if (!item) {
        current_.reset();
        shared_->ended.store(true);
        return;
    }
    const Source& s = *item->source;
    shared_->push_track_change(
        TrackChange{frames_written_, item->index, frames_to_ms(0, s.frames_out(), s.out_rate()), s.duration_ms()});
    current_ = std::move(item);
}

// When the heard item is the one being decoded and no crossfade has begun, its source is seeked
// where it stands: opening the file anew can cost more than the seek (FFmpeg builds the whole
// index of an hour-long M4A at every open), and what the demuxer learnt while playing is kept.
// The position reached is the same. Else, or when that seek fails, the item starts anew there.
void Engine::seek_heard(std::size_t i, std::int64_t position_ms) {
    if (current_ && current_->index == i && !next_ && current_->source->seek(position_ms)) {
        empty_run_ = 0;
        stop_current();
        shared_->ended.store(false);
        const Source& s = *current_->source;
        shared_->push_track_change(
            TrackChange{frames_written_, i, frames_to_ms(0, s.frames_out(), s.out_rate()), s.duration_ms()});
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
    if (current_ && a) {
        MutexLock lock(shared_->track_changes_mutex);
        for (auto& tc : shared_->track_changes) {
            if (tc.index == *a) tc.index = e;
        }
    }
    if (!unchanged && current_ && current_->index != e) {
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
                if (!current_ && shared_->ended.load() && !queue_.empty()) start_item(0, 0);
                shared_->paused.store(false);
            } else if constexpr (std::is_same_v<T, C::Pause>) {
                shared_->paused.store(true);
            } else if constexpr (std::is_same_v<T, C::TogglePause>) {
                const bool paused = shared_->paused.load();
                if (paused && !current_ && !queue_.empty()) start_item(0, 0);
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
    const std::size_t idx = current_->index;
    std::size_t following = settings_.repeat == Repeat::One ? idx : idx + 1;
    if (following >= queue_.size()) {
        if (settings_.repeat == Repeat::All && !queue_.empty()) {
            following = 0;
        } else {
            current_.reset();
            return;
        }
    }
    current_.reset();  // close the old file before the next one opens
    for (std::size_t i = following; i < queue_.size(); ++i) {
        auto item = open_item(i, 0);
        if (!item && openers_busy_) break;  // as in start_item: stop here rather than skip the rest
        if (!item) continue;
        const Source& s = *item->source;
        shared_->push_track_change(
            TrackChange{frames_written_, i, frames_to_ms(0, s.frames_out(), s.out_rate()), s.duration_ms()});
        current_ = std::move(item);
        return;
    }
}

void Engine::fill_loop() {
    for (int chunk = 0; chunk < kChunksPerPass; ++chunk) {
        const std::size_t free_room = ring_->free_room();
        if (free_room < kMinFreeSamples || !current_) return;
        const std::size_t frames = std::min(free_room / 2, kMaxChunkFrames);

        mix_.clear();
        const std::size_t n = current_->source->read_chunk(mix_, frames);
        current_->delivered += n;
        const float gain = current_->gain;
        for (std::size_t i = 0; i < 2 * n; ++i) mix_[i] *= gain;

        if (!next_) {
            const Source& src = *current_->source;
            const std::int64_t dur = src.duration_ms();
            const bool unlimited = dur <= 0;
            const std::int64_t remaining = unlimited ? 0 : dur - frames_to_ms(0, src.frames_out(), src.out_rate());
            const std::size_t idx = current_->index;
            const std::size_t j = idx + 1 < queue_.size() ? idx + 1 : 0;
            bool fade = settings_.repeat != Repeat::One && j != idx &&
                        (idx + 1 < queue_.size() || (settings_.repeat == Repeat::All && !queue_.empty())) &&
                        settings_.crossfade_ms != 0 && !unlimited && remaining >= kMinFadeLeftMs &&
                        remaining <= static_cast<std::int64_t>(settings_.crossfade_ms);
            if (fade && idx < queue_.size() && j < queue_.size()) {
                const QueueItem& a = queue_[idx];
                const QueueItem& b = queue_[j];
                if (a.album_id && b.album_id && *a.album_id == *b.album_id && a.track_no && b.track_no &&
                    *b.track_no == *a.track_no + 1) {
                    fade = false;  // consecutive tracks of one album play gapless
                }
            }
            if (fade) {
                if (auto incoming = open_item(j, 0)) {
                    fade_len_ = static_cast<std::uint64_t>(remaining) * out_rate_ / 1000;
                    fade_pos_ = 0;
                    shared_->push_track_change(TrackChange{frames_written_, j, 0, incoming->source->duration_ms()});
                    next_ = std::move(incoming);
                }
            }
        }

        std::size_t v = n;
        if (next_) {
            incoming_.clear();
            const std::size_t m = next_->source->read_chunk(incoming_, frames);
            next_->delivered += m;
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

        eq_process(eq_, mix_.data(), 2 * v);
        soft_clip_all(mix_.data(), 2 * v);
        ring_->write(mix_.data(), 2 * v);
        frames_written_ += v;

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
    if (current_ || shared_->ended.load() || queue_.empty()) return;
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
