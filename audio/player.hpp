#pragma once
// The playback engine's face to the rest of the program: the Player handle, the commands it
// takes, the settings and queue items it plays, the status snapshot it answers and the state it
// shares with the audio thread and the output. No decoder or device headers come through here.
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/mutex.hpp"

namespace quorvel::audio {

// Replay-gain mode, one byte: 0 off, 1 track, 2 album, 3 auto.
enum class RgMode : std::uint8_t { Off = 0, Track = 1, Album = 2, Auto = 3 };
// Repeat mode of the queue, one byte: 0 off, 1 all, 2 one.
enum class Repeat : std::uint8_t { Off = 0, All = 1, One = 2 };

// The ten-band equaliser as the user set it (bands from 31 Hz to 16 kHz, see dsp.hpp).
struct EqSettings {
    float preamp_db = 0.0f;
    std::array<float, 10> gains_db{};
    bool enabled = false;
    bool operator==(const EqSettings&) const = default;
};

// What the audio thread needs of the user's settings.
struct PlayerSettings {
    std::uint32_t crossfade_ms = 0;  // 0 disables crossfading
    float rg_preamp_db = 0.0f;       // added to every replay-gain value taken from tags
    float fallback_gain_db = -6.0f;  // gain of items whose tags lack what the mode asks for
    EqSettings eq{};
    RgMode rg_mode = RgMode::Auto;
    Repeat repeat = Repeat::Off;
    bool operator==(const PlayerSettings&) const = default;
};

// One entry of the play queue as the engine sees it.
struct QueueItem {
    std::optional<std::int64_t> album_id;
    std::string path;
    std::optional<std::uint32_t> track_no;
    std::optional<float> rg_track_gain;  // dB
    std::optional<float> rg_track_peak;  // linear sample amplitude
    std::optional<float> rg_album_gain;
    std::optional<float> rg_album_peak;
    std::int64_t id = 0;           // library track id
    std::int64_t duration_ms = 0;  // used when the decoder cannot tell the duration
    bool operator==(const QueueItem&) const = default;
};

// A command for the audio thread, executed strictly in the order sent.
// Usage: player.send(PlayerCommand::Seek{5000}); player.send(PlayerCommand::Play{});
struct PlayerCommand {
    // Replaces the queue and starts item `index` at `position_ms`; `play` false loads paused.
    struct Load {
        std::vector<QueueItem> items;
        std::size_t index = 0;
        std::int64_t position_ms = 0;
        bool play = true;
    };
    // Replaces the queue while playing goes on; `index` is where the heard item sits in `items`.
    struct ReplaceQueue {
        std::vector<QueueItem> items;
        std::size_t index = 0;
    };
    struct Play {};
    struct Pause {};
    struct TogglePause {};
    struct Next {};
    struct Previous {};
    struct PlayIndex {
        std::size_t index = 0;
    };
    struct Seek {
        std::int64_t ms = 0;
    };
    struct Settings {
        PlayerSettings settings;
    };
    struct Shutdown {};

    using Variant =
        std::variant<Load, ReplaceQueue, Play, Pause, TogglePause, Next, Previous, PlayIndex, Seek, Settings, Shutdown>;
    Variant value;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, PlayerCommand>)PlayerCommand(T&& v)
        : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
};

// Pushed by the audio thread whenever an item starts to be written to the sample ring.
struct TrackChange {
    std::uint64_t start_frame = 0;  // stereo frames written to the ring before the item's first
    std::size_t index = 0;          // queue index
    std::int64_t start_ms = 0;      // the item's own position at that frame
    std::int64_t duration_ms = 0;   // 0 or less when unknown
};

// An error the player met: the file it is about (none for the audio output's) and why. The
// status carries both apart, so that a reason holding a "/" or ": " is never taken for a path.
struct PlayerError {
    std::optional<std::string> file;
    std::string reason;
    // Which error this is: the n-th the player met (set_last_error numbers them from 1). The same
    // file refused twice in a row gives the same text twice; the number tells them apart.
    std::uint64_t seq = 0;
    // Its place in a run of files the queue went on to by itself, one failing after another: 1 for
    // the first after the file chosen (or after the last that played), 0 for a file the user chose
    // and for the output's errors. The first kNamedInRun of a run are told one by one; the rest
    // are told together (folded), as a drive that has gone fails every file of a long queue.
    std::uint64_t run = 0;
    static constexpr std::uint64_t kNamedInRun = 10;
    bool folded() const { return run > kNamedInRun; }
    // The errors it stands for: folded ones met in a row are kept as their first, counted here.
    std::uint64_t count = 1;
    // "<file>: <reason>", or the reason alone.
    std::string text() const { return file ? *file + ": " + reason : reason; }
    bool operator==(const PlayerError&) const = default;
};

// State shared by the handle, the audio thread, the output callback and the silent clock.
// Text and list members each have their own lock, held only for a copy or a replacement; the
// output's data callback touches only the atomics (frames_played, volume, paused). Writers:
// the audio thread, except `volume_bits` (the handle), `frames_played` (advanced by the output;
// the audio thread only resets it when it drops the ring) and `reopen_needed` and `last_error`,
// which a failing stream's error callback sets too.
struct PlayerShared {
    Mutex device_name_mutex;
    std::string device_name GUARDED_BY(device_name_mutex);
    Mutex last_error_mutex;
    std::optional<PlayerError> last_error GUARDED_BY(last_error_mutex);
    std::uint64_t errors_met GUARDED_BY(last_error_mutex) = 0;
    // Every error set since the status reader last took them, oldest first: files skipped one
    // after another fail faster than the status is read, and each is to be said. Folded errors
    // in a row are kept as one: the first of them, numbered as the latest and counting them. At
    // most kKeptErrors stay; a longer run keeps its latest ones.
    static constexpr std::size_t kKeptErrors = 32;
    std::deque<PlayerError> new_errors GUARDED_BY(last_error_mutex);
    Mutex item_ids_mutex;
    std::vector<std::int64_t> item_ids GUARDED_BY(item_ids_mutex);
    std::atomic<std::uint64_t> frames_played{0};
    Mutex track_changes_mutex;
    std::deque<TrackChange> track_changes GUARDED_BY(track_changes_mutex);
    std::atomic<std::uint32_t> volume_bits{std::bit_cast<std::uint32_t>(0.8f)};
    std::atomic<std::uint32_t> sample_rate{48000};
    std::atomic<bool> paused{true};
    std::atomic<bool> ended{false};
    std::atomic<bool> reopen_needed{false};
    // One more each time the audio thread starts, pauses or ends playback, and at every load:
    // a reader that finds it moved knows playback changed since it last looked, even when it
    // looks playing (or paused) again by then. Writer: the audio thread.
    std::atomic<std::uint64_t> play_changes{0};

    float volume() const { return std::bit_cast<float>(volume_bits.load(std::memory_order_relaxed)); }
    void store_volume(float v) { volume_bits.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }

    void set_device_name(std::string name) EXCLUDES(device_name_mutex);
    std::string get_device_name() EXCLUDES(device_name_mutex);
    void set_last_error(std::optional<PlayerError> error) EXCLUDES(last_error_mutex);
    std::optional<PlayerError> get_last_error_parts() EXCLUDES(last_error_mutex);
    std::optional<std::string> get_last_error() EXCLUDES(last_error_mutex);  // its text
    // The errors set since the last call, oldest first; the next call gives only later ones. With
    // `last`, the last error as it stood then (none after a clear), taken with them.
    std::vector<PlayerError> take_new_errors(std::optional<PlayerError>* last = nullptr) EXCLUDES(last_error_mutex);
    void set_item_ids(std::vector<std::int64_t> ids) EXCLUDES(item_ids_mutex);
    void push_track_change(const TrackChange& change) EXCLUDES(track_changes_mutex);
    // Sets the duration of the TrackChange of item `index` that starts at `start_frame`.
    void set_track_duration(std::uint64_t start_frame, std::size_t index, std::int64_t duration_ms)
        EXCLUDES(track_changes_mutex);
};

// The snapshot returned by Player::status (event "status": keys in this order).
struct PlayerStatus {
    std::optional<std::size_t> index;     // queue index of the item being heard
    std::optional<std::int64_t> item_id;  // its library id
    std::int64_t position_ms = 0;
    std::int64_t duration_ms = 0;
    bool playing = false;
    bool ended = false;
    float volume = 0.8f;
    std::uint32_t sample_rate = 48000;
    std::string device;
    std::optional<std::string> error;         // PlayerError::text
    std::optional<std::string> error_file;    // the file it is about, none for the output's errors
    std::optional<std::string> error_reason;  // why, without the file
    std::uint64_t error_seq = 0;              // PlayerError::seq, 0 without an error
    // For an error told with others (PlayerError::folded): how many it stands for.
    std::optional<std::uint64_t> error_folded;
    std::uint64_t play_changes = 0;  // PlayerShared::play_changes; not part of the "status" event
    // Carries `e` as its error.
    void set_error(const std::optional<PlayerError>& e) {
        error = e ? std::optional(e->text()) : std::nullopt;
        error_file = e ? e->file : std::nullopt;
        error_reason = e ? std::optional(e->reason) : std::nullopt;
        error_seq = e ? e->seq : 0;
        error_folded = e && e->folded() ? std::optional(e->count) : std::nullopt;
    }
    bool operator==(const PlayerStatus&) const = default;
};

// The status computed from the shared state (what Player::status returns).
PlayerStatus status_of(PlayerShared& shared);

class OutputDevices;  // output device interface (output.hpp); PortAudio unless a test gives one
class CommandChannel;

// The handle. Owns the audio thread "quorvel-audio": destroying the handle sends Shutdown and
// joins the thread (it waits for the command in progress, never for a file: files are opened and
// decoded on threads of their own, and one still busy is left to end alone). Movable, not
// copyable. Every other member may be called from any thread at any time, holding any lock:
// none of them waits for the audio thread, and none fails — commands are executed later, in
// the order sent, and their outcome shows in status() (an item that cannot be played sets its
// `error` and playback moves on).
class Player {
public:
    // `null_audio` (QUORVEL_NULL_AUDIO) selects the silent clock instead of a device. When the
    // thread cannot be started (logged), the handle still works and every command is dropped.
    explicit Player(bool null_audio);
    // Same, with the device interface to try (tests hand a fake one here).
    Player(bool null_audio, std::shared_ptr<OutputDevices> devices);
    ~Player();
    Player(Player&&) noexcept;
    Player& operator=(Player&&) noexcept;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Queues a command and returns at once (a short lock around a push); discarded when the
    // audio thread is gone.
    void send(PlayerCommand command);
    // send(PlayIndex{index}); an index beyond the queue is ignored by the audio thread.
    void play_index(std::size_t index);
    // Stores v limited to 0..1 (NaN as 0) in the shared state; no command, the output ramps to
    // it by itself.
    void set_volume(float v);
    // A snapshot built from the shared state: what the output is heard playing, not what the
    // audio thread has decoded ahead. Takes only the shared state's short locks.
    PlayerStatus status() const;
    // The shared state, for observers that need more than the snapshot (tests, diagnostics).
    std::shared_ptr<PlayerShared> shared() const { return shared_; }

private:
    void shutdown();
    std::shared_ptr<CommandChannel> channel_;
    std::shared_ptr<PlayerShared> shared_;
    struct ThreadHandle;
    std::unique_ptr<ThreadHandle> thread_;
};

}  // namespace quorvel::audio
