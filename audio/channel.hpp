#pragma once
// The command channel between the Player handle and the audio thread: unbounded, many senders,
// one receiver. Sending only takes a short lock around a push and never waits for the receiver.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "audio/player.hpp"
#include "base/mutex.hpp"

namespace quorvel::audio {

class CommandChannel {
public:
    enum class RecvStatus { Command, Timeout, Closed };

    // False when the receiver has gone; the command is then discarded.
    bool send(PlayerCommand command) {
        {
            MutexLock lock(mutex_);
            if (receiver_gone_) return false;
            queue_.push_back(std::move(command));
        }
        cv_.notify_one();
        return true;
    }

    // Waits up to `timeout` for the next command. Closed once every sender has gone and the
    // queue is empty.
    RecvStatus recv(std::chrono::milliseconds timeout, std::optional<PlayerCommand>& out) {
        MutexLock lock(mutex_);
        lock.wait_for(cv_, timeout, [&]() REQUIRES(mutex_) { return !queue_.empty() || senders_gone_; });
        if (!queue_.empty()) {
            out.emplace(std::move(queue_.front()));
            queue_.pop_front();
            return RecvStatus::Command;
        }
        return senders_gone_ ? RecvStatus::Closed : RecvStatus::Timeout;
    }

    // A command waits to be received (or every sender has gone): the audio thread's waits for a
    // file's thread end on it.
    bool has_pending() {
        MutexLock lock(mutex_);
        return !queue_.empty() || senders_gone_;
    }

    void close_senders() {
        {
            MutexLock lock(mutex_);
            senders_gone_ = true;
        }
        cv_.notify_all();
    }
    void close_receiver() {
        MutexLock lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
    }

private:
    Mutex mutex_;
    std::condition_variable cv_;
    std::deque<PlayerCommand> queue_ GUARDED_BY(mutex_);
    bool senders_gone_ GUARDED_BY(mutex_) = false;
    bool receiver_gone_ GUARDED_BY(mutex_) = false;
};

}  // namespace quorvel::audio
