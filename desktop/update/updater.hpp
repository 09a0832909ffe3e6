#pragma once
// The update component: the one `Updater` record through which every check, download and install
// goes, its state as the page reads it, the background checker and the command-line update.
//
// Threads: any function may run on any thread. The state and the stored feed each have their own
// lock, held only to copy or replace a value, never across a network wait; `on_change` runs after
// the state lock is released, on the writer's thread. Checks and downloads block their caller.
#include <atomic>
#include <chrono>
#include <compare>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread.hpp"
#include "desktop/update/feed.hpp"

namespace quorvel::desktop {

struct MakerServices;
class AppHandle;

struct UpdateState {
    struct Idle {};
    struct Checking {};
    struct UpToDate {
        int64_t at = 0;  // ms since 1970 when the check ended
    };
    struct Available {
        std::string version;
        std::string notes;
        std::optional<std::string> kind;  // the kind this program updates itself with; none: by hand
        std::optional<std::string> page;
        std::optional<uint64_t> size;  // the signed size of that package
    };
    struct Downloading {
        std::string version;
        uint64_t done = 0;
        uint64_t total = 0;
    };
    struct Ready {
        std::string version;
        std::string path;
        std::string notes;
    };
    struct Failed {
        std::string error;
    };
    using Value = std::variant<Idle, Checking, UpToDate, Available, Downloading, Ready, Failed>;
    Value v;

    std::string_view name() const;  // "idle", "checking", "upToDate", ...
};

// The state's diagnostic text: Idle, Failed { error: "..." }, Available { version: "0.4.0", ... }.
std::string state_debug(const UpdateState& s);

// The desktop's facilities that the install and the manual-install help use.
class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    // Whether the desktop has a default application for the file's type.
    virtual bool has_handler(const std::filesystem::path& file) = 0;
    // Hands the file to that application (the counterpart of the shell's "open").
    virtual Status launch(const std::filesystem::path& file) = 0;
    // Shows the file selected in the file manager.
    virtual Status reveal(const std::filesystem::path& file) = 0;
    // Opens an address in the default web browser.
    virtual Status open_uri(std::string_view uri) = 0;
};
// The real one, through GIO (and the file manager's D-Bus interface for `reveal`).
std::shared_ptr<DesktopOpener> gio_opener();

struct Updater {
    std::filesystem::path data_dir;
    std::string feed_url;
    std::string current;
    std::optional<std::string> kind;
    std::function<void()> on_change;
    KeyTable keys;             // the feed's signing keys
    std::string product_page;  // opened when an update names no https page
    std::shared_ptr<DesktopOpener> opener;
    // The monotonic clock of the download's progress spacing (tests move it by hand).
    std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };

    // `Updater::new`: the feed address from QUORVEL_UPDATE_FEED when it passes the address rule,
    // else the maker's; the kind detected for this process; every change announced as the
    // "update" event.
    static std::shared_ptr<Updater> create(const std::filesystem::path& data_dir, const MakerServices& maker);

    UpdateState state() const EXCLUDES(state_mu_);
    std::optional<Feed> feed() const EXCLUDES(feed_mu_);
    void store_feed(Feed f) EXCLUDES(feed_mu_);

private:
    friend void set_update_state(Updater& u, UpdateState s);
    friend Result<std::filesystem::path> download_update(Updater& u);
    mutable Mutex state_mu_;
    UpdateState state_ GUARDED_BY(state_mu_);
    mutable Mutex feed_mu_;
    std::optional<Feed> feed_ GUARDED_BY(feed_mu_);
    // The download under way in this process, which a second caller waits for.
    Mutex flight_mu_;
    std::optional<std::shared_future<Result<std::filesystem::path>>> flight_ GUARDED_BY(flight_mu_);
};

// QUORVEL_UPDATE_FEED when it is valid UTF-8 and passes the address rule; else `fallback` when it
// does; else the built-in address.
std::string choose_feed_url(const std::string& fallback);

// Replaces the state under its lock, then calls `on_change`.
void set_update_state(Updater& u, UpdateState s);

// Fetches and verifies the feed and decides between up to date and available; stores the
// verified feed. Never fails: every failure is the state `Failed`, which it also returns.
UpdateState check_update(Updater& u, std::string_view language);

// Offered against running version: text before the first "-", dotted unsigned numbers (anything
// else counts 0), missing places 0.
std::strong_ordering is_newer_version(std::string_view offered, std::string_view running);

// The release notes for an interface language: exact, then "es" as "es-ES" or "_" as "-", then
// "en", then nothing.
std::string choose_notes(const std::map<std::string, std::string>& notes, std::string_view language);

// The state as JSON text with "installKind" and "current": an updater's, or one given whole (a
// program without the update component answers a fresh state).
std::string update_snapshot(const Updater& u);
std::string update_snapshot(const UpdateState& s, const std::optional<std::string>& install_kind,
                            std::string_view current);

// The package of a `Ready` state, while its file is still a regular file.
std::optional<std::filesystem::path> ready_path(const Updater& u);
// The signed record of this kind's package in the stored feed.
std::optional<Download> ready_package(const Updater& u);

// Streams the package into "updates" of the data directory, checking it against its signed size
// and digest; the path of the verified file. One run at a time: a caller that finds a run going
// waits for its result, and another process's run is waited for through a lock on the folder.
Result<std::filesystem::path> download_update(Updater& u);

// The body of `update_manual`: {"path", "command"} as JSON text.
std::string manual_install_command(const Updater& u);
// The bodies of `update_reveal` and `update_open_page`.
Status reveal_update(Updater& u);
Status open_update_page(Updater& u);

// What the install needs of the running application.
struct InstallHooks {
    std::atomic<bool>* installing = nullptr;
    std::function<void()> save_settings;
    std::function<void()> pause;
    std::function<void()> exit;
};
// Verifies the package again and hands it to the desktop's handler for its type, from a folder
// only this user can write; fails with a text holding "update_manual" where no handler exists.
// A second install while one runs does nothing.
Status install_update(Updater& u, const std::filesystem::path& package, const InstallHooks& hooks);

// --- lifecycle -------------------------------------------------------------------------------

// The application the "update" event goes to; the first call wins.
void set_update_app(const std::shared_ptr<AppHandle>& app);
// Sends "update" (no payload) to every window, once an application is set.
void emit_update();

// The checker's view of the world, so that tests can run it on a clock of their own.
struct CheckerEnv {
    std::function<void(std::chrono::seconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<bool()> auto_update;
    std::function<std::string()> language;
    std::function<bool()> keep_going = [] { return true; };  // checked before each pass
};
// MUSIC_UPDATE_DELAY_S as unsigned seconds ("+" allowed), else 20.
std::chrono::seconds first_check_delay(const char* value);
// The checker loop: the first delay, then every 300 s a pass that checks (at most every 4 h,
// never while a package is ready) and downloads what it may.
void run_update_checker(Updater& u, std::chrono::seconds first_delay, const CheckerEnv& env);
// Whether the environment switches let the checker start (QUORVEL_NO_UPDATE without
// QUORVEL_UPDATE_FEED stops it).
bool update_checker_enabled();
// Starts the checker, when the switches let it, on "quorvel-update", owned by `owner`
// (AppState::threads.update_checker). The thread holds a share of the updater and the two
// functions it is given, nothing else; it waits through its owner's stop signal and ends at the
// owner's stop, at once from a wait, else after the check or download under way. Fails only when
// the thread cannot be made.
Status start_update_checker(OwnedThread& owner, std::shared_ptr<Updater> u, std::function<bool()> auto_update,
                            std::function<std::string()> language);
// Downloads on `owner`'s worker ("quorvel-dl"), unless a verified package is there by then. The
// job holds a share of the updater and touches nothing else but the updates folder; a package
// cut short by the end of the process (whose wait for the worker is bounded) is never used: it is
// checked against its signed size and digest before it is offered or installed. A failure is
// logged.
void background_auto_download(WorkerPool& owner, std::shared_ptr<Updater> u);

// `--update-now`: checks, downloads and verifies, prints its lines on standard output; 0 (current
// or downloaded), 2 (newer but no package for this computer) or 3 (failed).
int update_now_cli(const std::filesystem::path& data_dir);
int update_now(Updater& u, std::function<void(std::string_view line)> print);

}  // namespace quorvel::desktop
