#pragma once
// What the status thread tells the operating system's media controls, and the channel it goes
// over. The application state holds the sending end; the media-controls thread receives.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::desktop {

struct MediaUpdate {
    struct Metadata {
        std::string title;
        std::string artist;
        std::string album;
        std::optional<std::string> cover_url;  // "file://…" when the album has a cover file
        int64_t duration_ms = 0;
        bool operator==(const Metadata&) const = default;
    };
    struct Playback {
        bool playing = false;
        int64_t position_ms = 0;
        // Nothing is loaded to play: the queue ended or no item could be opened. The controls
        // then say "stopped" and show no track.
        bool stopped = false;
        float volume = 1.0f;  // the player's volume, 0 to 1
        bool operator==(const Playback&) const = default;
    };
    std::variant<Metadata, Playback> value;
    bool operator==(const MediaUpdate&) const = default;
};

// The sending end the application state holds (`AppState::media`). The window layer puts its
// media-controls sender behind this; sending must not block.
struct MediaChannel {
    virtual ~MediaChannel() = default;
    // False when the receiving side has gone (the update is dropped).
    virtual bool send(MediaUpdate u) = 0;
};

// An unbounded in-process channel: for receivers that poll, and for tests.
class MediaQueue : public MediaChannel {
public:
    bool send(MediaUpdate u) override {
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
            queue_.push_back(std::move(u));
        }
        cv_.notify_one();
        return true;
    }
    // The next update, or nothing after `wait` or once closed.
    std::optional<MediaUpdate> receive(std::chrono::milliseconds wait) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, wait, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return std::nullopt;
        MediaUpdate u = std::move(queue_.front());
        queue_.pop_front();
        return u;
    }
    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<MediaUpdate> queue_;
    bool closed_ = false;
};

}  // namespace quorvel::desktop
