// Fuzzing target: the cover analysis of untrusted picture bytes (sniffing, header, size cap,
// decoding, thumbnail, hashes, borders, letterbox), and the album-art conversion's resizes of
// whatever decodes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "meta/art/analysis.hpp"
#include "meta/art/image.hpp"
#include "meta/art/resample.hpp"

// Pictures whose header announces more decoded data than this are left out. Up to the decoder's
// cap (kMaxDecodedBytes) they are allowed and only slow: a GIF of 1,228 bytes that decodes to
// 768 x 37120 pixels takes seconds, and such inputs would end every run as a timeout before the
// readers of the formats had been explored.
constexpr uint64_t kMaxFuzzedDecodedBytes = 16 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (auto header = quorvel::meta::read_image_header(bytes); header && header->decoded_bytes > kMaxFuzzedDecodedBytes)
        return 0;
    (void)quorvel::meta::inspect_cover(bytes);  // the result may be anything; a fault stops the run
    auto image = quorvel::meta::decode_image(bytes);
    if (image && uint64_t(image->width) * image->height <= 4'000'000) {
        auto [w, h] = quorvel::meta::fit_size(image->width, image->height, 320, 320);
        (void)quorvel::meta::resize_image(*image, w, h, quorvel::meta::ResizeFilter::Lanczos3);
    }
    return 0;
}
