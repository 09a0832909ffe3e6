/*
 * Finds a file of the embedded page by its request path and hands it out decompressed, with a
 * content type. serve_asset unpacks the matching table entry into a fresh string on each call and
 * keeps no copy. The type comes from the extension alone, not from the bytes.
 */
#include "desktop/app/assets.hpp"

#include <brotli/decode.h>

#include <utility>

#include "base/text/ascii.hpp"
#include "base/text/file_name.hpp"

namespace quorvel::desktop {

AssetDescriptor embedded_asset_descriptor() {
    // The window layer injects no inline script into the pages, so it needs no global source.
    return AssetDescriptor{embedded_assets(), {}};
}

std::string_view content_type_for(std::string_view path) {
    struct Ext {
        std::string_view ext, type;
    };
    static constexpr Ext kTypes[] = {
        {".html", "text/html"},      {".htm", "text/html"},         {".js", "text/javascript"},
        {".mjs", "text/javascript"}, {".css", "text/css"},          {".json", "application/json"},
        {".svg", "image/svg+xml"},   {".png", "image/png"},         {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},     {".webp", "image/webp"},       {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},    {".woff", "font/woff"},        {".ttf", "font/ttf"},
        {".txt", "text/plain"},      {".wasm", "application/wasm"}, {".map", "application/json"},
    };
    const size_t slash = path.rfind('/');
    // Cutting the folders off first keeps a dot in a folder name from passing for an extension:
    // "/v1.2/LICENSE" is examined as "LICENSE".
    const auto found = text::split_last_dot(slash == std::string_view::npos ? path : path.substr(slash + 1)).second;
    if (!found) return "application/octet-stream";
    const std::string ext = "." + text::ascii_lower(*found);
    for (const auto& t : kTypes)
        if (t.ext == ext) return t.type;
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetDescriptor& d, std::string_view path) {
    for (const auto& a : d.assets) {
        if (a.path != path) continue;
        std::string body(a.size, '\0');
        // Goes in as the room available and comes back as the bytes written. A longer body fails
        // for want of room; a shorter one, say 990 bytes for a recorded 1000, is caught by the
        // comparison with a.size.
        size_t out = body.size();
        if (BrotliDecoderDecompress(a.compressed.size(), reinterpret_cast<const uint8_t*>(a.compressed.data()), &out,
                                    reinterpret_cast<uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
            out != a.size)
            return std::nullopt;
        return ServedAsset{std::string(content_type_for(path)), std::move(body)};
    }
    return std::nullopt;
}

}  // namespace quorvel::desktop
