#pragma once
// The metadata worker's thread, "quorvel-meta": started once by the set-up step, it runs the
// engine's cycles for as long as the application state lives. Between cycles it holds the state
// only weakly, so the end of the program is never held up by an idle worker.
#include <memory>

#include "core/engine/engine.hpp"

namespace quorvel::desktop {

struct AppState;

// The engine's view of the running application: the shared connection under the library lock,
// the art folder, the sources, the page's events and the wall clock.
core::EngineHost engine_host(AppState& st);

// False when the thread could not be started.
bool spawn_meta_worker(std::shared_ptr<AppState> st);

}  // namespace quorvel::desktop
