#pragma once
// The page's named commands: selection by name, argument decoding, where each body runs, and
// the answer. The window layer hands every page call to `invoke_handler` and passes the answer
// back; nothing here needs a window, so tests and benchmarks call it directly.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

struct AppState;

// Success: the answer as one JSON value in text ("null" for a body without a value).
// Failure: the error text the page's call is rejected with.
using CommandResult = std::expected<std::string, std::string>;
using CommandResponder = std::function<void(CommandResult)>;

// Where a body runs, which says what it may do. Every body may take the state's locks (in the
// order app_state.hpp gives), never throws by design (an exception from a library is caught
// and answered as its text) and answers each failure as an error text. Each statement a body
// runs on the shared library connection, or on a read connection of the views, is cut off
// after 2 s, so none holds the library lock, or a view worker, long.
enum class CommandKind : uint8_t {
    // On the calling thread (the window layer's main thread for the page's calls), answered
    // before invoke_handler returns. The window's event loop waits for them, so their work is
    // kept short: library statements under the library lock, commands to the player (which
    // never wait), a setting or its file, a window, starting a thread; never the network.
    // Anything longer starts a thread of its own (a scan).
    Inline,
    // On one of the four command workers, answered later from that thread: the library views
    // and searches, which may read the whole library, and the play of a list of ids, each
    // through a read connection of its own (read_library), not under the library lock. No
    // waits on the network or on other commands (the views would queue behind them).
    Async,
    // On the four-thread blocking pool, answered later from that thread: long file and
    // library work (tag writing with its rescan), which may take seconds without holding up
    // the views.
    AsyncBlocking,
};

struct CommandCall {
    std::string window;  // label of the calling window ("main", "mini")
    std::string name;
    std::string args;  // the JSON object of arguments as the page sent it
};

// Selects the command by name (length first, then byte for byte). Unknown name: returns false
// and never calls `respond` (the caller answers with `command_not_found`). Known name: returns
// true; `respond` is called exactly once, before returning for inline commands,
// later from one of the state's command workers (AppThreads) for asynchronous ones. Once the
// end of the program has stopped those workers, an asynchronous command is dropped unrun and
// `respond` is released without being called.
bool invoke_handler(const std::shared_ptr<AppState>& st, CommandCall call, CommandResponder respond);

// "Command <name> not found".
std::string command_not_found(std::string_view name);

// The kind of a known command; nothing for an unknown name.
std::optional<CommandKind> command_kind(std::string_view name);

// One call answered in full: waits for asynchronous commands, answers unknown names with the
// not-found text. For tests, benchmarks and tools.
CommandResult invoke_and_wait(const std::shared_ptr<AppState>& st, std::string_view name, std::string_view args,
                              std::string_view window = "main");

}  // namespace quorvel::desktop
