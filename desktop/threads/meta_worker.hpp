#pragma once
// The metadata worker's thread, "quorvel-meta": started once by the set-up step, it runs the
// engine's worker loop for as long as the application state lives. Owned by
// AppState::threads.meta_worker: it holds the state by a plain reference (the owner stops it
// before the state goes) and ends between cycles once asked to stop; its owner wakes the idle
// wait for that (stop_app_threads). A cycle under way finishes its two passes first.
#include <memory>

#include "base/thread.hpp"
#include "core/engine/engine.hpp"

namespace quorvel::desktop {

struct AppState;

// The engine's view of the running application: the shared connection under the library lock,
// the art folder, the sources, the page's events and the wall clock.
core::EngineHost engine_host(AppState& st);

// The loop's view of the application: a host per cycle, the network setting, the wait on
// `meta_wake`, `stop` as the end of the loop, a pause while a scan runs (`AppState::scanning`;
// the scan wakes it at its end), and a full disk told to the page ("disk-full") and kept in
// `AppState::disk_full`.
core::WorkerHooks meta_worker_hooks(AppState& st, const StopSignal& stop);

// Starts it on the state's owner; false when the thread could not be started.
bool spawn_meta_worker(std::shared_ptr<AppState> st);

}  // namespace quorvel::desktop
