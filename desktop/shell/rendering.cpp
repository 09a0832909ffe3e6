/*
 * Turns WebKit compositing off through the environment on machines where no render node shows up.
 */
#include "desktop/shell/rendering.hpp"

#include <cstdlib>
#include <string>

namespace quorvel::desktop::shell {

bool lacks_render_node(const std::filesystem::path& dri_dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return false;
    // A missing or unreadable directory ends up here too and counts as having no render node.
    return true;
}

void choose_rendering() {
    if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) return;
    if (lacks_render_node("/dev/dri")) ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

}  // namespace quorvel::desktop::shell
