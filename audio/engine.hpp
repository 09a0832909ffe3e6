#pragma once
// The audio thread's state and steps: queue, item start and transitions, crossfade, the fill loop
// that keeps the sample ring full, and the output supervision. run_audio_thread drives it; tests
// and the benchmark drive an Engine directly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
    std::uint64_t delivered = 0;     // frames this item has given to the mix
    std::uint64_t change_frame = 0;  // start_frame of its latest TrackChange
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

    // Says whether a command is waiting: the audio thread's channel. Every wait for a file's
    // thread (an open, a fill, a seek) then ends as soon as one is, and at the latest after 50 ms,
    // so that the command is taken at once whatever the file does; what the thread was at goes on
    // and is waited for again on the next pass. Without it (tests, the benchmark) the waits last
    // until the thread is done or given up on, so that everything happens in step.
    void set_command_check(std::function<bool()> commands_waiting) { commands_waiting_ = std::move(commands_waiting); }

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
    bool starting() const { return starting_.has_value(); }  // an item is being opened to play
    bool has_next() const { return next_.has_value(); }
    std::optional<std::size_t> current_index() const;
    const PlayerSettings& settings() const { return settings_; }
    bool stream_playing() const { return stream_playing_; }
    std::chrono::milliseconds backoff() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(backoff_);
    }

private:
    // The item being opened to become the current one: by start_item (index i, or the first after
    // it that opens, at `position`) or at the end of the current item (`after_end`: the following
    // one, gapless). `open` runs until it has an answer; an item that opened at a position then
    // seeks there (`source`).
    struct Starting {
        std::size_t index = 0;
        std::int64_t position = 0;
        bool after_end = false;
        bool chosen = false;  // `index` is the item asked for (not one the queue went on to)
        std::string path;
        std::unique_ptr<Opening> open;
        std::unique_ptr<Source> source;
    };
    // An item after the current one, opened ahead on a thread of its own while the current one
    // plays, so that the change (gapless or a crossfade) never waits for a file to open. The chain
    // runs from the item that follows the current one on past those that failed to open; each is
    // what the queue held at its index when it was begun (and for the output rate then).
    struct Follower {
        std::size_t index = 0;
        std::int64_t id = 0;
        std::string path;
        std::uint32_t rate = 0;
        std::unique_ptr<Opening> open;
    };

    void start_item(std::size_t i, std::int64_t position_ms);
    void begin_start(std::size_t i, std::int64_t position_ms, bool after_end);
    // Carries the start and the seek in flight as far as they go; false while one of them still
    // runs once `stop` said so.
    bool settle(const StopWaiting& stop);
    ActiveItem make_item(std::size_t i, std::unique_ptr<Source> source);
    // Said as the item asked for (`chosen`), else as one more of the run the queue skipped.
    void report_open_failure(const std::string& path, const Error& error, bool chosen);
    std::optional<std::size_t> following(std::size_t i) const;
    bool fits(const Follower& f) const;
    void prepare_followers();
    // The open for item i: the follower prepared for it, else a new one.
    std::unique_ptr<Opening> open_for(std::size_t i);
    // A crossfade into the following item, when it is due with `n` more frames of the current one
    // and that item is open.
    void maybe_start_fade(std::size_t n, const StopWaiting& stop);
    StopWaiting wait_stop() const;
    void seek_heard(std::size_t i, std::int64_t position_ms);
    void stop_current();
    std::optional<std::size_t> heard_index();
    void replace_queue(std::vector<QueueItem> items, std::size_t e);
    void apply_settings(const PlayerSettings& s);
    void advance_after_end();
    // An item whose decoding has gone past the duration it was opened with (a file that under-
    // reports its length) lasts at least as long as what it has given: the position the status
    // shows keeps counting, never past the duration beside it.
    void note_outrun(ActiveItem& item);

    std::shared_ptr<PlayerShared> shared_;
    std::shared_ptr<SampleRing> ring_;
    OutputOpener opener_;
    std::function<Clock::time_point()> now_;

    std::function<bool()> commands_waiting_;

    std::vector<QueueItem> queue_;
    std::optional<ActiveItem> current_;
    std::optional<ActiveItem> next_;
    std::optional<Starting> starting_;
    std::deque<Follower> followers_;
    std::optional<std::int64_t> seeking_;  // current_'s source seeks there; its TrackChange follows the seek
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
    // Items in a row that the queue went on to by itself and that failed to open (PlayerError::run).
    std::uint64_t skip_run_ = 0;

    AudioOutput output_;
    std::uint32_t out_rate_ = 48000;

    Clock::duration backoff_ = kFirstReopenWait;
    std::optional<Clock::time_point> retry_at_;
    std::optional<Clock::time_point> opened_at_;
    std::optional<Clock::time_point> paused_since_;
    bool stream_playing_ = true;
    bool openers_busy_ = false;  // the last open was refused while the threads given up on are all running
};

// Body of "quorvel-audio": runs until Shutdown or until every sender has gone.
void run_audio_thread(std::shared_ptr<CommandChannel> channel, std::shared_ptr<PlayerShared> shared, bool null_audio,
                      std::shared_ptr<OutputDevices> devices);

}  // namespace quorvel::audio
