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

// The size of w x h fitted into W x H keeping its aspect: ratio = min(W / w, H / h) in double
// precision, each side rounded half away from zero and at least 1. Enlarges as well as reduces.
std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, uint32_t box_w, uint32_t box_h);

// The region of `image` from column x, row y, of w x h pixels (the caller keeps it inside).
Image crop_image(const Image& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// 8-bit luma of every pixel, row by row: 0.2126 R + 0.7152 G + 0.0722 B as 32-bit floats,
// rounded to the nearest integer.
std::vector<uint8_t> luma_bytes(const Image& image);

}  // namespace quorvel::meta
