#pragma once
// What the command bodies use of the shell: the play-queue bridge, the scan start and the
// session files. Internal to the command layer.
#include "desktop/app_state.hpp"
#include "desktop/queue.hpp"
#include "desktop/session.hpp"

namespace quorvel::desktop::commands {

// Deletes both session files and forgets what the session save last wrote.
void clear_session(AppState& st);

}  // namespace quorvel::desktop::commands
