#pragma once
// The page compiled into the program: each file of the built page with its request path and its
// Brotli-compressed body, and the script-hash sources the content-security policy must admit.
// The table is generated at build time from ui/dist (gen/main.cpp).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

struct EmbeddedAsset {
    std::string_view path;                            // "/index.html", "/assets/index-….js"
    std::string_view compressed;                      // Brotli
    size_t size = 0;                                  // bytes once decompressed
    std::span<const std::string_view> script_hashes;  // this page's inline scripts
};

// The generated table (empty when the page was not built).
std::span<const EmbeddedAsset> embedded_assets();

// What the context keeps of the table: the files, the hash sources admitted in every HTML page
// and those of each page.
struct AssetDescriptor {
    std::span<const EmbeddedAsset> assets;
    std::vector<std::string> global_script_hashes;
};
AssetDescriptor embedded_asset_descriptor();

// Content type from the file name's extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

struct ServedAsset {
    std::string content_type;
    std::string body;
};
// The decompressed file for a request path; nothing for a path not in the table or a body that
// does not decompress to its recorded size.
std::optional<ServedAsset> serve_asset(const AssetDescriptor& d, std::string_view path);

}  // namespace quorvel::desktop
