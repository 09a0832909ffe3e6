#pragma once
// Operating-system media controls over MPRIS 2 (D-Bus). A thread named "quorvel-media" holds
// the controls (the bus connection, its own main context and loop, the last metadata and
// playback published): it receives MediaUpdate messages over a channel and publishes them, and
// it turns the desktop's media keys into MediaKey calls. The sending end owns the thread: when
// its last copy goes, the channel closes, the thread releases the bus name and ends, and that
// last copy waits for it (at most 2 s). No GTK or GIO types here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::desktop::shell {

struct MediaMetadata {
    std::string title;
    std::string artist;
    std::string album;
    std::optional<std::string> cover_url;  // e.g. a "file://" URL of the cover image
    std::int64_t duration_ms = 0;          // 0 or less: no duration is published
};

struct MediaPlayback {
    bool playing = false;
    std::int64_t position_ms = 0;
    bool stopped = false;  // nothing to play: "Stopped", and no track is shown
    double volume = 1.0;   // 0 to 1
};

using MediaUpdate = std::variant<MediaMetadata, MediaPlayback>;

enum class MediaKey { play, pause, toggle, next, previous, stop, set_position, seek_by, raise, quit };

// Called on the thread that receives the desktop's media events; `number` is the position for
// set_position and the signed offset for seek_by, in milliseconds, else 0. It must not block.
using MediaKeyHandler = std::function<void(MediaKey key, std::int64_t number)>;

struct MediaOptions {
    std::string display_name = "Quorvel";
    std::string identifier = "quorvel";  // bus name org.mpris.MediaPlayer2.<identifier>
    // The installed desktop entry's name without ".desktop", by which desktops find the
    // program's name and icon; empty: none is published.
    std::string desktop_entry;
    std::optional<std::uint64_t> window_handle;  // not needed on this platform
    MediaKeyHandler on_key;
};

// The sending end of the media channel. Copies share it; when the last copy goes, the channel
// closes and the thread releases the controls and ends, and the release waits for that (at most
// 2 s; not on the media thread itself). Sending never blocks.
class MediaSender {
public:
    // False when the media thread has ended (the message is dropped).
    bool send(MediaUpdate update) const;

    struct Channel;
    struct Handle;
    explicit MediaSender(std::shared_ptr<Handle> h) : h_(std::move(h)) {}

private:
    std::shared_ptr<Handle> h_;
};

// Starts "quorvel-media" and returns the sending end, or nothing when the thread cannot start.
// When the controls cannot be created (no session bus, ...) the thread logs
// "controles multimedia no disponibles: <error>" and ends; sends then fail quietly.
std::optional<MediaSender> start_media_controls(MediaOptions options);

// The playback state last handed to the controls.
struct AppliedPlayback {
    bool playing = false;
    std::int64_t position_ms = 0;
    std::chrono::steady_clock::time_point at;
};

// Whether a Playback message is worth publishing: always the first one, on a change of the
// playing flag, every 5 whole seconds while playing, and when the position jumped.
bool media_playback_due(const std::optional<AppliedPlayback>& last, const MediaPlayback& next,
                        std::chrono::steady_clock::time_point now);
// Whether the position jumped (a seek): 1,501 ms or more away from where the last published
// state says it should be by now, or any move while paused (a paused position does not move by
// itself). The desktop hears of a jump through the Seeked signal.
bool media_position_jumped(const std::optional<AppliedPlayback>& last, const MediaPlayback& next,
                           std::chrono::steady_clock::time_point now);

}  // namespace quorvel::desktop::shell
