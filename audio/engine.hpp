#pragma once
// The audio thread's state and steps: queue, item start and transitions, crossfade, the fill loop
// that keeps the sample ring full, and the output supervision. run_audio_thread drives it; tests
// and the benchmark drive an Engine directly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/dsp.hpp"
#include "audio/output.hpp"
#include "audio/player.hpp"
#include "audio/ring.hpp"
#include "audio/source.hpp"

namespace quorvel::audio {

class CommandChannel;

struct ActiveItem {
    std::unique_ptr<Source> source;
    std::size_t index = 0;
    float gain = 1.0f;
    std::uint64_t delivered = 0;  // frames this item has given to the mix
};

struct AudiblePosition {
    std::size_t index = 0;
    std::int64_t position_ms = 0;
    std::int64_t duration_ms = 0;
};

// Position in ms of `frames` frames at `rate` after `start_ms` (double precision, cut toward
// zero, NaN 0, saturated at the signed 64-bit range).
std::int64_t frames_to_ms(std::int64_t start_ms, std::uint64_t frames, std::uint32_t rate);

// The latest TrackChange the output has reached, with its position; nothing removed.
std::optional<AudiblePosition> audible_position(PlayerShared& shared);

class Engine {
public:
    using Clock = std::chrono::steady_clock;
    // Opens an output for the ring (open_output in the program; tests and the benchmark give
    // their own).
    using OutputOpener =
        std::function<AudioOutput(const std::shared_ptr<PlayerShared>&, const std::shared_ptr<SampleRing>&)>;

    // One chunk is at most 2,048 stereo frames (about 43 ms at 48 kHz): the unit in which items
    // are decoded, mixed, equalised and written to the ring.
    static constexpr std::size_t kMaxChunkFrames = 2048;
    // A pass writes at most 17 chunks, so a command waits for at most one pass. That is twice an
    // empty ring's worth of full chunks, so a decoder that hands over short chunks still fills
    // the ring in one pass.
    static constexpr int kChunksPerPass = 17;
    // The first try to reopen a failed output comes after half a second: a replugged headset
    // plays again at once.
    static constexpr std::chrono::milliseconds kFirstReopenWait{500};

    Engine(std::shared_ptr<PlayerShared> shared, OutputOpener opener,
           std::function<Clock::time_point()> now = &Clock::now);
    ~Engine();

    // Executes one command; false after Shutdown.
    bool execute(PlayerCommand& command);
    // The output supervision step (reopen back-off, idle stream).
    void supervise();
    // Produces up to 17 chunks into the ring.
    void fill_loop();
    // Sets `ended` and `paused` once the queue has run out and the ring has drained.
    void check_end_of_queue();
    // How long the main loop waits for a command.
    std::chrono::milliseconds wait_time() const;
    void shutdown();

    // Inspection for tests and the benchmark.
    SampleRing& ring() { return *ring_; }
    PlayerShared& shared() { return *shared_; }
    std::uint64_t frames_written() const { return frames_written_; }
    std::uint32_t output_rate() const { return out_rate_; }
    const AudioOutput& output() const { return output_; }
    const EqChain& eq() const { return eq_; }
    bool has_current() const { return current_.has_value(); }
    bool has_next() const { return next_.has_value(); }
    std::optional<std::size_t> current_index() const;
    const PlayerSettings& settings() const { return settings_; }
    bool stream_playing() const { return stream_playing_; }
    std::chrono::milliseconds backoff() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(backoff_);
    }

private:
    // Opens item i; on failure records the reason as the player's last error and returns none.
    // openers_busy_ then says whether the open was refused because every opening thread is
    // taken (the file itself may be fine).
    std::optional<ActiveItem> open_item(std::size_t i, std::int64_t position_ms);
    void start_item(std::size_t i, std::int64_t position_ms);
    void seek_heard(std::size_t i, std::int64_t position_ms);
    void stop_current();
    std::optional<std::size_t> heard_index();
    void replace_queue(std::vector<QueueItem> items, std::size_t e);
    void apply_settings(const PlayerSettings& s);
    void advance_after_end();

    std::shared_ptr<PlayerShared> shared_;
    std::shared_ptr<SampleRing> ring_;
    OutputOpener opener_;
    std::function<Clock::time_point()> now_;

    std::vector<QueueItem> queue_;
    std::optional<ActiveItem> current_;
    std::optional<ActiveItem> next_;
    PlayerSettings settings_{};
    EqChain eq_;
    std::vector<float> mix_;
    std::vector<float> incoming_;
    std::uint64_t frames_written_ = 0;
    std::uint64_t fade_len_ = 1;
    std::uint64_t fade_pos_ = 0;
    // Items in a row that ended without a single frame; a whole queue of them ends playback
    // instead of reopening the same empty files forever under repeat.
    std::size_t empty_run_ = 0;

    AudioOutput output_;
    std::uint32_t out_rate_ = 48000;

    Clock::duration backoff_ = kFirstReopenWait;
    std::optional<Clock::time_point> retry_at_;
    std::optional<Clock::time_point> opened_at_;
    std::optional<Clock::time_point> paused_since_;
    bool stream_playing_ = true;
    bool openers_busy_ = false;  // the last open_item was refused for want of an opening thread
};

// Body of "quorvel-audio": runs until Shutdown or until every sender has gone.
void run_audio_thread(std::shared_ptr<CommandChannel> channel, std::shared_ptr<PlayerShared> shared, bool null_audio,
                      std::shared_ptr<OutputDevices> devices);

}  // namespace quorvel::audio
