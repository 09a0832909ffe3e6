#pragma once
// The set-up step: what the window layer runs once, on the main thread, when its event loop has
// started and the main window exists. It keeps the application handle, registers the shared
// state for the handlers, builds the tray, starts the media controls and the background
// threads, and plays the files given on the command line or else restores the saved queue.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvel::desktop {

struct AppState;
class AppHandle;
class ManagedState;

// The threads the set-up step starts, each answering false when it cannot be created. The
// defaults are the real ones; tests replace some of them. The long-lived ones (status, metadata
// worker, sync monitor, suggestion thread, update checker) are owned by AppState::threads and
// end with the state.
struct SetupThreads {
    std::function<bool(std::shared_ptr<AppState>)> status;        // "quorvel-status"
    std::function<bool(std::shared_ptr<AppState>)> initial_scan;  // the folder watcher, then the scan 1.5 s after start
    std::function<bool(std::shared_ptr<AppState>)> resume;        // "quorvel-resume"
    std::function<void(std::shared_ptr<AppState>)> suggest;       // "quorvel-suggest", the outbox's flush
    std::function<void(std::shared_ptr<AppState>)> update_checker;    // "quorvel-update", when enabled
    std::function<bool(std::shared_ptr<AppState>)> meta_worker = {};  // "quorvel-meta"
    std::function<void(std::shared_ptr<AppState>)> lan;               // the LAN service and the "quorvel-sync" monitor
    static SetupThreads real();
};

// `args` is the whole command line, `cwd` the working directory (empty when unknown). An error
// (no tray, a thread that cannot start) ends the program.
Status setup_app(ManagedState& managed, const std::shared_ptr<AppState>& st, std::shared_ptr<AppHandle> app,
                 const std::vector<std::string>& args, const std::filesystem::path& cwd,
                 const SetupThreads& threads = SetupThreads::real());

}  // namespace quorvel::desktop
