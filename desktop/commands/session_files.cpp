/*
 * Drops the saved player session: both files first, a failed removal ignored, then the in-memory
 * save state under its own lock.
 */
#include <filesystem>
#include <system_error>

#include "desktop/commands/bridge.hpp"

namespace quorvel::desktop::commands {

void clear_session(AppState& st) {
    std::error_code ec;
    std::filesystem::remove(st.data_dir / "player-queue.json", ec);
    std::filesystem::remove(st.data_dir / "player-pos.json", ec);
    std::lock_guard lk(st.session_save.mu);
    st.session_save.value = SessionSaveState{};
}

}  // namespace quorvel::desktop::commands
