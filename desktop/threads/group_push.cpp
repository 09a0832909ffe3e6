#include "desktop/threads/group_push.hpp"

namespace quorvel::desktop {

void spawn_group_thread(AppState&, const sync::NowPlaying&, bool) {}

}  // namespace quorvel::desktop
