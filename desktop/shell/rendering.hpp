#pragma once
// How the web view draws. On a machine without a graphics render node, WebKit's compositor runs
// through software GL: every frame of a long list then costs tens of milliseconds, and the
// software renderer has been seen to crash under load. Plain drawing is several times faster
// there, so it is chosen unless the user has set the choice themselves.
#include <filesystem>

namespace quorvel::desktop::shell {

// Whether `dri_dir` (normally /dev/dri) offers no render node ("renderD…").
bool lacks_render_node(const std::filesystem::path& dri_dir);

// Sets WEBKIT_DISABLE_COMPOSITING_MODE=1 when /dev/dri has no render node and the variable is
// not set already. Call first thing in main, before any thread starts and before WebKit runs.
void choose_rendering();

}  // namespace quorvel::desktop::shell
