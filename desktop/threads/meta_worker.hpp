#pragma once
// The metadata worker's thread, "quorvel-meta": started once by the set-up step, it runs the
// engine's worker loop for as long as the application state lives. Between cycles it holds the
// state only weakly (its idle wait included), so the end of the program is never held up by an
// idle worker, and the loop ends once the state is gone.
#include <memory>

#include "core/engine/engine.hpp"

namespace quorvel::desktop {

struct AppState;

// The engine's view of the running application: the shared connection under the library lock,
// the art folder, the sources, the page's events and the wall clock.
core::EngineHost engine_host(AppState& st);

// The loop's view of the application: a host per cycle, the network setting, the wait on
// `meta_wake`, the end of the state as the end of the loop, and a full disk told to the page
// ("disk-full") and kept in `AppState::disk_full`.
core::WorkerHooks meta_worker_hooks(const std::shared_ptr<AppState>& st);

// False when the thread could not be started.
bool spawn_meta_worker(std::shared_ptr<AppState> st);

}  // namespace quorvel::desktop
