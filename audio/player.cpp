/*
 * Links the Player handle to the audio thread by two paths: commands go out over a channel, and
 * results come back through a shared state that both sides keep alive. A status request builds its
 * snapshot from that state without asking the thread. Track changes are queued before they are
 * heard, so the count of played frames decides which one is current. Ending the handle sends
 * Shutdown, closes the sending side and joins the thread, in that order.
 */
#include "audio/player.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/channel.hpp"
#include "audio/engine.hpp"
#include "audio/output.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"

namespace quorvel::audio {

void PlayerShared::set_device_name(std::string name) {
    MutexLock lock(device_name_mutex);
    device_name = std::move(name);
}
std::string PlayerShared::get_device_name() {
    MutexLock lock(device_name_mutex);
    return device_name;
}
// Numbers errors in the order they are set, overwriting any seq given. A folded error right after
// another folded one is merged into it: runs 11, 12 and 13 in a row leave one entry with the text
// of the first, the seq of the third and count 3. Passing none clears only last_error; errors not
// yet taken and the counter stay.
void PlayerShared::set_last_error(std::optional<PlayerError> error) {
    MutexLock lock(last_error_mutex);
    if (error) {
        error->seq = ++errors_met;
        if (error->folded() && !new_errors.empty() && new_errors.back().folded()) {
            new_errors.back().seq = error->seq;
            ++new_errors.back().count;
        } else {
            if (new_errors.size() == kKeptErrors) new_errors.pop_front();
            new_errors.push_back(*error);
        }
    }
    last_error = std::move(error);
}
std::vector<PlayerError> PlayerShared::take_new_errors(std::optional<PlayerError>* last) {
    MutexLock lock(last_error_mutex);
    if (last) *last = last_error;
    std::vector<PlayerError> out(std::make_move_iterator(new_errors.begin()),
                                 std::make_move_iterator(new_errors.end()));
    new_errors.clear();
    return out;
}
std::optional<PlayerError> PlayerShared::get_last_error_parts() {
    MutexLock lock(last_error_mutex);
    return last_error;
}
std::optional<std::string> PlayerShared::get_last_error() {
    auto e = get_last_error_parts();
    if (!e) return std::nullopt;
    return e->text();
}
void PlayerShared::set_item_ids(std::vector<std::int64_t> ids) {
    MutexLock lock(item_ids_mutex);
    item_ids = std::move(ids);
}
void PlayerShared::push_track_change(const TrackChange& change) {
    MutexLock lock(track_changes_mutex);
    track_changes.push_back(change);
}

void PlayerShared::set_track_duration(std::uint64_t start_frame, std::size_t index, std::int64_t duration_ms) {
    MutexLock lock(track_changes_mutex);
    // Both values are compared because one index can start more than once, as when an item
    // repeats. A change already dropped by status_of matches nothing.
    for (TrackChange& tc : track_changes)
        if (tc.start_frame == start_frame && tc.index == index) tc.duration_ms = duration_ms;
}

// For example, 1000 ms plus 72000 frames at 48000 Hz gives 2500. A rate of 0 counts as 1.
std::int64_t frames_to_ms(std::int64_t start_ms, std::uint64_t frames, std::uint32_t rate) {
    double v = static_cast<double>(start_ms) +
               static_cast<double>(frames) * 1000.0 / static_cast<double>(rate == 0 ? 1 : rate);
    if (std::isnan(v)) return 0;
    // The bound is 2^63, the first double past the int64 range; casting it would be undefined
    // behaviour, so the result saturates.
    if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);  // cut toward zero
}

PlayerStatus status_of(PlayerShared& shared) {
    const std::uint64_t f = shared.frames_played.load(std::memory_order_acquire);
    std::uint32_t rate = shared.sample_rate.load(std::memory_order_relaxed);
    if (rate == 0) rate = 1;

    std::optional<TrackChange> heard;
    {
        MutexLock lock(shared.track_changes_mutex);
        // Drops an entry once its successor has started. With starts 0, 48000 and 96000 and f =
        // 50000, the first goes and the second is heard; the third stays for a later call.
        auto& q = shared.track_changes;
        while (q.size() >= 2 && q[1].start_frame <= f) q.pop_front();
        if (!q.empty() && q.front().start_frame <= f) heard = q.front();
    }

    PlayerStatus st;
    // Held until return, with the device name and last error locks taken inside it, so code
    // holding either of those must not wait for this one.
    MutexLock ids_lock(shared.item_ids_mutex);
    if (heard) {
        st.index = heard->index;
        if (heard->index < shared.item_ids.size()) st.item_id = shared.item_ids[heard->index];
        st.position_ms = frames_to_ms(heard->start_ms, f - heard->start_frame, rate);
        if (heard->duration_ms > 0) st.position_ms = std::min(st.position_ms, heard->duration_ms);
        st.duration_ms = heard->duration_ms;
    }
    const bool ended = shared.ended.load();
    st.playing = !shared.paused.load() && !ended;
    st.ended = ended;
    st.volume = shared.volume();
    st.sample_rate = rate;
    st.device = shared.get_device_name();
    st.set_error(shared.get_last_error_parts());
    st.play_changes = shared.play_changes.load();
    return st;
}

namespace {
// The audio thread's stack, set rather than left to the system's default for new threads
// (which may be far smaller): FFmpeg's demuxers and decoders run on it with deep call chains.
// 8 MiB is the usual main-thread size; it is reserved, not committed.
constexpr std::size_t kAudioThreadStack = 8u << 20;
}  // namespace

struct Player::ThreadHandle {
    Thread thread;
};

Player::Player(bool null_audio) : Player(null_audio, nullptr) {}

Player::Player(bool null_audio, std::shared_ptr<OutputDevices> devices)
    : channel_(std::make_shared<CommandChannel>()), shared_(std::make_shared<PlayerShared>()) {
    // The thread captures its own shares and not this, so the handle can be moved while the thread
    // runs.
    auto channel = channel_;
    auto shared = shared_;
    auto started = Thread::spawn("quorvel-audio", kAudioThreadStack, [channel, shared, null_audio, devices] {
        run_audio_thread(channel, shared, null_audio, devices);
        channel->close_receiver();
    });
    if (started) {
        thread_ = std::make_unique<ThreadHandle>(ThreadHandle{std::move(*started)});
    } else {
        log::warn("quorvel_audio::player", "no se puede iniciar el hilo de audio: {}", started.error().message);
        channel_->close_receiver();
    }
}

Player::~Player() { shutdown(); }

// The source is left with null pointers, which is why send, set_volume, status and shutdown test
// them first.
Player::Player(Player&&) noexcept = default;

Player& Player::operator=(Player&& other) noexcept {
    if (this != &other) {
        shutdown();
        channel_ = std::move(other.channel_);
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

// A second call does nothing, as channel_ and thread_ are null by then. shared_ is kept, so
// status() still answers from the last state.
void Player::shutdown() {
    if (channel_) {
        channel_->send(PlayerCommand::Shutdown{});
        channel_->close_senders();
    }
    if (thread_) {
        thread_->thread.join();
        thread_.reset();
    }
    channel_.reset();
}

void Player::send(PlayerCommand command) {
    if (channel_) channel_->send(std::move(command));
}

void Player::play_index(std::size_t index) { send(PlayerCommand::PlayIndex{index}); }

void Player::set_volume(float v) {
    if (!shared_) return;
    // std::clamp would let NaN through, because its comparisons with NaN are false.
    if (std::isnan(v)) v = 0.0f;
    shared_->store_volume(std::clamp(v, 0.0f, 1.0f));
}

PlayerStatus Player::status() const {
    if (!shared_) return PlayerStatus{};
    return status_of(*shared_);
}

}  // namespace quorvel::audio
