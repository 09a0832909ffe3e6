// Fuzzing target: the cover analysis of untrusted picture bytes (sniffing, header, size cap,
// decoding, thumbnail, hashes, borders, letterbox), and the album-art conversion's resizes of
// whatever decodes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "meta/art/analysis.hpp"
#include "meta/art/resample.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    (void)quorvel::meta::inspect_cover(bytes);  // the result may be anything; a fault stops the run
    auto image = quorvel::meta::decode_image(bytes);
    if (image && uint64_t(image->width) * image->height <= 4'000'000) {
        auto [w, h] = quorvel::meta::fit_size(image->width, image->height, 320, 320);
        (void)quorvel::meta::resize_image(*image, w, h, quorvel::meta::ResizeFilter::Lanczos3);
    }
    return 0;
}
