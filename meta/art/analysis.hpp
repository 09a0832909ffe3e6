#pragma once
// What the cover choice knows of one picture: two 64-bit fingerprints of the whole picture (a
// DCT hash and a difference hash), one of the picture without its dark borders, the spread of
// its grey values, its size, the size and shape of its content, and whether it is a stock
// placeholder or a wide picture letterboxed inside a square.
//
// Every measurement works on a thumbnail of at most 256 x 256 pixels and on 32 x 32 and 9 x 8
// grey grids, so the cost per picture is bounded whatever its size, apart from decoding. The
// grids and the thumbnail come from our own tent resampler (meta/art/resample.hpp), so the
// hashes do not move with the image library. All functions are pure and may be called from any
// number of threads at once.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "meta/art/image.hpp"

namespace quorvel::meta {

struct CoverInfo {
    std::optional<uint64_t> cropped_phash;  // phash of the content region when dark borders were cut
    uint64_t phash = 0;                     // DCT hash of the thumbnail
    uint64_t dhash = 0;                     // difference hash of the thumbnail
    double content_aspect = 1.0;            // content width / content height, in thumbnail pixels
    double std_dev = 0.0;                   // of the thumbnail's grey values, 0..255 scale
    uint32_t width = 0;                     // of the decoded picture (or as the candidate declares)
    uint32_t height = 0;
    uint32_t content_size = 0;  // shorter side of the content, in pixels of the decoded picture
    bool placeholder = false;   // flat, or one of the known stock placeholder pictures
    bool letterbox = false;     // square, showing a wide picture between two uniform bands

    bool operator==(const CoverInfo&) const = default;
};

// Grey values as numbers, 0..255, row by row from the top.
struct GreyGrid {
    std::vector<double> values;
    uint32_t width = 0;
    uint32_t height = 0;

    double at(uint32_t x, uint32_t y) const { return values[size_t(y) * width + x]; }
};

// The phash values of three stock placeholder pictures; a picture within 6 bits of one of them
// is a placeholder.
inline constexpr uint64_t kPlaceholderHashes[3] = {0xC9A6661A9C697387ull, 0x199665699E796187ull, 0x9E98656979A69459ull};

// Thumbnails fit within this square.
inline constexpr uint32_t kThumbnailSide = 256;

// The picture resized (tent filter) to exactly w x h, as 8-bit luma values.
GreyGrid grey_grid(const Image& image, uint32_t w, uint32_t h);

// The picture itself when it fits within 256 x 256, else reduced to fit keeping its aspect.
Image cover_thumbnail(const Image& image);

// The 32 x 32 orthonormal DCT-II basis the hash uses: row u, column x = a(u) cos((2x + 1) u pi / 64).
using DctBasis = std::array<std::array<double, 32>, 32>;
const DctBasis& dct_basis();

// 64-bit DCT hash of the 32 x 32 grey grid: bit 8v + u is set when the low-frequency
// coefficient (v, u) lies above the mean of the 32nd and 33rd smallest of the 63 coefficients
// other than (0, 0).
uint64_t phash(const Image& image);

// 64-bit difference hash of the 9 x 8 grey grid: bit 8r + j is set when pixel j of row r is
// brighter than its right neighbour.
uint64_t dhash(const Image& image);

// The number of rows from `start` on (step +1 or -1) that stay uniform (deviation at most 6)
// and within 10 of the start row's mean; 0 for a negative start or a non-uniform start row.
uint32_t uniform_band_rows(const GreyGrid& grid, int64_t start, int step);

// The analysis of a decoded picture; width and height are the sizes its header announced.
CoverInfo analyze_cover(const Image& image, uint32_t width, uint32_t height);

// The analysis of picture bytes: nothing when they are no JPEG, PNG, GIF or WebP picture, when
// the header cannot be read, when decoding would need more than kMaxDecodedBytes (refused
// before decoding) or when the data is truncated or corrupt. Never throws.
std::optional<CoverInfo> inspect_cover(std::span<const uint8_t> bytes);

// Bits in which two hashes differ.
int hash_distance(uint64_t a, uint64_t b);

}  // namespace quorvel::meta
