/*
 * Encodes a text as a QR code and draws it as one self-contained SVG string, with the dark modules
 * gathered into a single path over a white square.
 */
#include "desktop/commands/qr.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <fmt/format.h>

namespace quorvel::desktop {

Result<std::string> qr_svg(std::string_view text) {
    try {
        // encodeText takes a C string and a string_view need not end in a NUL, hence the copy.
        auto qr = qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
        constexpr int kBorder = 4;
        const int modules = qr.getSize() + 2 * kBorder;
        // Rounds up: 25 modules make 33 with the border, so 272 / 33 gives 8 pixels each and a
        // side of 264.
        const int px = std::max(1, (240 + modules - 1) / modules);
        const int side = modules * px;
        std::string path;
        for (int y = 0; y < qr.getSize(); ++y)
            for (int x = 0; x < qr.getSize(); ++x)
                if (qr.getModule(x, y))
                    path += fmt::format("M{},{}h{}v{}h-{}z", (x + kBorder) * px, (y + kBorder) * px, px, px, px);
        return fmt::format(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
            "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
            "<path fill=\"#111111\" d=\"{1}\"/></svg>",
            side, path);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace quorvel::desktop
