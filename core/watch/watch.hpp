#pragma once
// The folder watcher: follows the library folders with inotify (one watch per directory, new
// directories watched as they appear), collects the folders where audio files appeared, changed,
// vanished or were renamed, and once the file system has been quiet for more than two seconds
// hands those folders to the scan.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace quorvel::core {

// How long the loop waits for a notification at a time, and the quiet time before a hand-over.
inline constexpr std::chrono::milliseconds kWatchWait{500};
inline constexpr std::chrono::milliseconds kWatchQuiet{2000};

struct WatchTiming {
    std::chrono::milliseconds wait = kWatchWait;
    std::chrono::milliseconds quiet = kWatchQuiet;
};

// Kinds of file-system notifications.
enum class WatchEventKind {
    Create,
    Remove,
    ModifyAny,
    ModifyData,
    ModifyName,      // a rename, old or new name
    ModifyMetadata,  // times, attributes, permissions
    ModifyOther,
    Access,  // includes a file closed after writing
    Other,
};

// Kinds that can change what the library holds.
bool is_handled_kind(WatchEventKind kind);

struct WatchEvent {
    WatchEventKind kind = WatchEventKind::Other;
    std::vector<std::filesystem::path> paths;
};
struct WatchError {
    std::string message;
};
using WatchNotification = std::variant<WatchEvent, WatchError>;

// Unbounded channel from the notifier to the loop. Closing it wakes the receiver.
class WatchChannel {
public:
    void send(WatchNotification n);
    void close();
    struct Timeout {};
    struct Closed {};
    using Received = std::variant<WatchNotification, Timeout, Closed>;
    // Waits at most `wait` for the next notification. Once closed, Closed is returned at once,
    // even when notifications are still queued.
    Received receive(std::chrono::milliseconds wait);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<WatchNotification> queue_;
    bool closed_ = false;
};

// Receives the collected folders; the shell plugs its `start_scan` in here.
using ScanHandOver = std::function<void(std::vector<std::filesystem::path>)>;

// The folder an event path maps to, when the path should cause a rescan.
std::optional<std::filesystem::path> folder_to_rescan(const std::filesystem::path& path);

// The folders waiting for their scan and the quiet rule of the loop, apart from its thread and
// its clock (the loop gives the instants).
class PendingFolders {
public:
    using Clock = std::chrono::steady_clock;
    PendingFolders(std::chrono::milliseconds quiet, Clock::time_point start) : quiet_(quiet), last_event_(start) {}
    // Takes one notification at `now`. An event of a handled kind adds the folders its paths map
    // to and restarts the quiet time; false for an event of another kind, after which the loop
    // waits again at once (no check), true otherwise (a notifier error included).
    bool take(const WatchNotification& n, Clock::time_point now);
    // The pending folders, once strictly more than the quiet time has passed since the last
    // handled event; the set is then empty. Nothing otherwise.
    std::optional<std::vector<std::filesystem::path>> due(Clock::time_point now);

private:
    std::chrono::milliseconds quiet_;
    Clock::time_point last_event_;
    std::unordered_set<std::string> pending_;  // native paths
};

// Runs until the channel is closed: collects folders and calls `start_scan` with them once more
// than `timing.quiet` has passed since the last relevant notification.
void watch_loop(WatchChannel& rx, const ScanHandOver& start_scan, WatchTiming timing = {});

// Owns the inotify subscription and the "quorvel-watch" thread. Dropping it stops the
// notifications, closes the channel (pending folders are dropped) and joins both threads.
class Watcher {
public:
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    struct Impl;

private:
    friend Result<std::unique_ptr<Watcher>> start_watch(const std::vector<std::string>&, ScanHandOver, WatchTiming);
    explicit Watcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Watches every folder (and everything below it). A folder that cannot be watched is logged and
// skipped. Fails only when the notifier itself cannot be created.
Result<std::unique_ptr<Watcher>> start_watch(const std::vector<std::string>& folders, ScanHandOver start_scan,
                                             WatchTiming timing = {});

}  // namespace quorvel::core
