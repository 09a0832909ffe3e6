#pragma once
// The product icon compiled into the program: the bundle's PNG pictures (desktop/app/icons/,
// drawn from quorvel.svg) at 32, 128, 256 and 512 pixels, smallest first. The windows and the
// tray show them.
#include <string_view>
#include <vector>

namespace quorvel::desktop {

std::vector<std::string_view> product_icon_pngs();

}  // namespace quorvel::desktop
