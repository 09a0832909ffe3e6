#pragma once
// Resizing of our own, so that the kernels the hashes and the saved covers depend on are fixed
// here and do not move with the image library: a tent (triangle, linear) filter for the
// analysis grids and thumbnails, Lanczos with three lobes for the full-size covers. Separable
// (rows, then columns) in 32-bit floats, one rounding at the end; a kernel is widened by the
// reduction factor when shrinking, so every source pixel counts.
#include <cstdint>
#include <utility>
#include <vector>

#include "meta/art/image.hpp"

namespace quorvel::meta {

enum class ResizeFilter : uint8_t { Triangle, Lanczos3 };

// The picture resized to exactly width x height (both at least 1). The same size comes back
// unchanged. `image` must hold at least one pixel.
Image resize_image(const Image& image, uint32_t width, uint32_t height, ResizeFilter filter);

// The same resize fed one source row at a time, from the top, so that a picture being decoded
// is resized as its rows come and is never held whole: each row gets its pass along the row as
// it arrives, and each output row is made once the last source row it weighs is in. Holds only
// the rows that one output row weighs. The result is resize_image's, to the bit (a source of the
// output's own size is copied as it is).
class RowResizer {
public:
    RowResizer(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h, ResizeFilter filter);
    RowResizer(const RowResizer&) = delete;
    RowResizer& operator=(const RowResizer&) = delete;
    // The next source row: in_w pixels of 8-bit RGB. Rows past the last are ignored.
    void push_row(const uint8_t* rgb);
    // Whether every source row is in.
    bool complete() const { return next_in_ == in_h_; }
    // The resized picture; call once, when complete.
    Image take() { return std::move(out_); }

    // For each output position: the first source index and the normalised weights of the source
    // positions from there on.
    struct Taps {
        std::vector<uint32_t> first;
        std::vector<uint32_t> count;
        std::vector<uint32_t> offset;  // into weights
        std::vector<float> weights;
    };

private:
    uint32_t in_w_, in_h_;
    bool copy_;  // the output has the source's size
    Taps hx_, vy_;
    uint32_t next_in_ = 0, next_out_ = 0;
    std::vector<float> src_;   // the row being pushed, as floats, and one float of padding (if not too wide)
    std::vector<float> ring_;  // the latest rows after their pass along the row, by row % slots
    std::vector<float> acc_;   // the output row being summed
    uint32_t slots_ = 1;
    Image out_;
};

// The size of w x h fitted into W x H keeping its aspect: ratio = min(W / w, H / h) in double
// precision, each side rounded half away from zero and at least 1. Enlarges as well as reduces.
std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, uint32_t box_w, uint32_t box_h);

// The region of `image` from column x, row y, of w x h pixels (the caller keeps it inside).
Image crop_image(const Image& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// 8-bit luma of every pixel, row by row: 0.2126 R + 0.7152 G + 0.0722 B as 32-bit floats,
// rounded to the nearest integer.
std::vector<uint8_t> luma_bytes(const Image& image);

}  // namespace quorvel::meta
