#pragma once
// QR codes as SVG images for the page (the account link, pairing links).
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::desktop {

// Error correction M, a quiet zone of 4 modules, dark "#111111" on "#ffffff", each module the
// smallest whole number of pixels that makes the image at least 240 pixels wide. Fails only for
// a text too long for any QR code.
Result<std::string> qr_svg(std::string_view text);

}  // namespace quorvel::desktop
