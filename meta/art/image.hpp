#pragma once
// Pictures as plain pixels, and the one door through which untrusted picture bytes become
// pixels. Cover images come from the network and from users' folders, so decoding is careful:
// the format is named from the first bytes (JPEG, PNG, GIF and WebP only), the loader of exactly
// that format reads the header, the size it announces is checked against a cap on decoded data
// before any pixel is decoded, and a truncated or corrupt file is an error, not a grey picture.
//
// The image library stays inside image.cpp; callers see `Image` and texts. Every function may be
// called from any number of threads at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::meta {

// An 8-bit RGB picture, row by row from the top, each row from the left, three bytes a pixel.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3 bytes

    const uint8_t* pixel(uint32_t x, uint32_t y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
    bool operator==(const Image&) const = default;
};

enum class ImageFormat : uint8_t { Jpeg, Png, Gif, Webp };

// The format named by the first bytes: JPEG (FF D8 FF), PNG (its 8-byte signature), GIF
// ("GIF87a", "GIF89a"), WebP ("RIFF", 4 bytes, "WEBP"). Nothing for anything else.
std::optional<ImageFormat> sniff_format(std::span<const uint8_t> bytes);

// The most decoded data one picture may need: 512 MiB.
inline constexpr uint64_t kMaxDecodedBytes = 536'870'912;

// The longest picture file read from disk (a folder picture, a picture file chosen as a cover):
// 32 MiB. A cover is kept at most 1200 pixels wide and a FLAC file cannot even embed a picture
// over 16 MiB (a picture block's length has 24 bits), so a real cover, a large scan included,
// stays well below it; a sparse file of gigabytes or a runaway one is refused before it is read.
inline constexpr size_t kMaxPictureFileBytes = 33'554'432;

struct ImageHeader {
    ImageFormat format;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t decoded_bytes = 0;  // what decoding the picture as the header describes it needs
};

// The sniffed format and the size the header announces, read without decoding pixels. Errors:
// an unknown format, or a header the format's loader cannot read.
std::expected<ImageHeader, std::string> read_image_header(std::span<const uint8_t> bytes);

// The first frame of the picture as 8-bit RGB: other colour spaces and 16-bit samples are
// converted, an alpha channel is dropped (a transparent pixel keeps the colour stored under it).
// Errors (with the library's text): an unknown format, an unreadable header, a picture whose
// decoded data would exceed kMaxDecodedBytes (refused before decoding), truncated or corrupt data.
std::expected<Image, std::string> decode_image(std::span<const uint8_t> bytes);
// The same for a header already read from these bytes.
std::expected<Image, std::string> decode_image(std::span<const uint8_t> bytes, const ImageHeader& header);

// The rows of that first frame as decode_image makes them (width * 3 bytes each, from the top),
// handed to `row` as they are decoded, without the whole picture being held: `header` must be
// the one of these bytes, whose size the rows have. Fails as decode_image does, possibly once
// some rows were handed over.
using RowSink = std::function<void(const uint8_t* rgb)>;
std::expected<void, std::string> decode_image_rows(std::span<const uint8_t> bytes, const ImageHeader& header,
                                                   const RowSink& row);

// Baseline JPEG of an RGB picture at the given quality (1..100), without metadata.
std::expected<std::string, std::string> encode_jpeg(const Image& image, int quality);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace quorvel::meta
