/*
 * Measures a cover picture for comparison and quality checks: two 64-bit hashes, dark borders,
 * contrast, letterbox bands and the size of the real content. inspect_cover starts from encoded
 * bytes and analyze_cover from a decoded picture; both reduce it to a thumbnail and pass that to
 * analyze_thumbnail with the original dimensions. The measurements are made on the grey values of
 * the thumbnail, and the original dimensions serve to scale the content size back up. The sole
 * shared state is the cosine table behind phash.
 */
#include "meta/art/analysis.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

#include "meta/art/resample.hpp"

namespace quorvel::meta {

namespace {

GreyGrid grid_of_luma(const Image& image) {
    GreyGrid g;
    g.width = image.width;
    g.height = image.height;
    const std::vector<uint8_t> l = luma_bytes(image);
    g.values.assign(l.begin(), l.end());
    return g;
}

// Mean, standard deviation and brightest value of one row.
struct RowStats {
    double mean = 0, dev = 0, max = 0;
};

RowStats row_stats(const GreyGrid& g, uint32_t y) {
    double s = 0, sq = 0, mx = 0;
    for (uint32_t x = 0; x < g.width; ++x) {
        const double v = g.at(x, y);
        s += v;
        sq += v * v;
        mx = std::max(mx, v);
    }
    const double n = double(g.width);
    const double mean = s / n;
    // Rounding can push the variance of an even row slightly below zero; the max keeps sqrt from
    // returning NaN.
    return {mean, std::sqrt(std::max(sq / n - mean * mean, 0.0)), mx};
}

// The limit on the maximum keeps a dark row that has a few bright pixels, such as small lettering,
// from counting as border.
bool dark(double mean, double max) { return mean < 40.0 && max < 70.0; }

bool dark_row(const GreyGrid& g, uint32_t y) {
    const RowStats s = row_stats(g, y);
    return dark(s.mean, s.max);
}

// Looks at rows top to bottom - 1. The range must not be empty, as the mean divides by its length.
bool dark_column(const GreyGrid& g, uint32_t x, uint32_t top, uint32_t bottom) {
    double s = 0, mx = 0;
    for (uint32_t y = top; y < bottom; ++y) {
        const double v = g.at(x, y);
        s += v;
        mx = std::max(mx, v);
    }
    return dark(s / double(bottom - top), mx);
}

}  // namespace

// C[u][x] = a(u) cos(u (2x + 1) pi / 64). Built on first use; a function-local static is built
// by exactly one caller while concurrent first callers wait, and is read-only afterwards.
const DctBasis& dct_basis() {
    static const DctBasis table = [] {
        DctBasis t{};
        for (int u = 0; u < 32; ++u) {
            // The smaller factor for u = 0 gives all 32 basis rows length 1, so the coefficients
            // share one scale.
            const double a = u == 0 ? std::sqrt(1.0 / 32.0) : std::sqrt(2.0 / 32.0);
            for (int x = 0; x < 32; ++x)
                t[u][x] = a * std::cos(double(u * (2 * x + 1)) * std::numbers::pi * (1.0 / 64.0));
        }
        return t;
    }();
    return table;
}

// Counts differing bits: 1010 and 0110 differ in two places, so the distance is 2.
int hash_distance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

GreyGrid grey_grid(const Image& image, uint32_t w, uint32_t h) {
    return grid_of_luma(resize_image(image, w, h, ResizeFilter::Triangle));
}

// Never enlarges: a picture that already fits is returned at its own size.
Image cover_thumbnail(const Image& image) {
    if (image.width <= kThumbnailSide && image.height <= kThumbnailSide) return image;
    auto [w, h] = fit_size(image.width, image.height, kThumbnailSide, kThumbnailSide);
    return resize_image(image, w, h, ResizeFilter::Triangle);
}

// Takes the 8 by 8 lowest frequencies of a 32 by 32 cosine transform, rows first and then columns,
// and sets a bit for each coefficient above a common threshold.
uint64_t phash(const Image& image) {
    const GreyGrid g = grey_grid(image, 32, 32);
    const DctBasis& c = dct_basis();
    double t[32][8];
    for (int y = 0; y < 32; ++y)
        for (int u = 0; u < 8; ++u) {
            double s = 0.0;
            for (int x = 0; x < 32; ++x) s += g.values[size_t(y) * 32 + x] * c[u][x];
            t[y][u] = s;
        }
    std::array<double, 64> d{};
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            double s = 0.0;
            for (int y = 0; y < 32; ++y) s += c[v][y] * t[y][u];
            d[size_t(8 * v + u)] = s;
        }
    // Leaves out d[0], which carries the overall brightness and would distort the threshold.
    std::array<double, 63> rest{};
    std::copy(d.begin() + 1, d.end(), rest.begin());
    std::sort(rest.begin(), rest.end());
    // Lies between the 32nd and 33rd smallest of the 63 values, so at most 31 of them set their
    // bit.
    const double threshold = (rest[31] + rest[32]) / 2.0;
    uint64_t hash = 0;
    for (int i = 0; i < 64; ++i)
        if (d[size_t(i)] > threshold) hash |= uint64_t(1) << i;
    return hash;
}

// Nine columns give eight neighbouring pairs per row. A bit is set where the left value is
// brighter; equal values leave it clear.
uint64_t dhash(const Image& image) {
    const GreyGrid d = grey_grid(image, 9, 8);
    uint64_t hash = 0;
    for (uint32_t r = 0; r < 8; ++r)
        for (uint32_t j = 0; j < 8; ++j)
            if (d.at(j, r) > d.at(j + 1, r)) hash |= uint64_t(1) << (8 * r + j);
    return hash;
}

// Counts like rows from start in the direction of step, which must not be zero. A start outside
// the grid or an uneven first row gives 0.
uint32_t uniform_band_rows(const GreyGrid& grid, int64_t start, int step) {
    if (start < 0 || start >= int64_t(grid.height) || grid.width == 0) return 0;
    const RowStats first = row_stats(grid, uint32_t(start));
    if (first.dev > 6.0) return 0;
    uint32_t n = 0;
    for (int64_t r = start; r >= 0 && r < int64_t(grid.height); r += step) {
        const RowStats s = row_stats(grid, uint32_t(r));
        // Compares with the first row, not the previous one, so a slow gradient ends the band:
        // means of 100, 106 and 111 count as two rows.
        if (s.dev > 6.0 || std::fabs(s.mean - first.mean) > 10.0) break;
        ++n;
    }
    return n;
}

namespace {

// Everything of the analysis after the thumbnail.
CoverInfo analyze_thumbnail(const Image& thumb, uint32_t width, uint32_t height) {
    CoverInfo info;
    info.phash = phash(thumb);
    info.dhash = dhash(thumb);
    const GreyGrid g = grid_of_luma(thumb);
    const uint32_t w = g.width, h = g.height;

    // Dark borders: rows from the top and the bottom, then columns over the content rows.
    uint32_t top = 0;
    while (top < h - 1 && dark_row(g, top)) ++top;
    uint32_t bottom = h;
    for (uint32_t r = h - 1; r > top; --r) {
        if (!dark_row(g, r)) break;
        bottom = r;
    }
    uint32_t left = 0;
    while (left < w - 1 && dark_column(g, left, top, bottom)) ++left;
    uint32_t right = w;
    for (uint32_t c = w - 1; c > left; --c) {
        if (!dark_column(g, c, top, bottom)) break;
        right = c;
    }
    // Borders that leave less than an eighth of the width or height are taken for a dark picture,
    // and the whole area counts as content again.
    auto abandon = [&] { left = 0, right = w, top = 0, bottom = h; };
    // Borders under 3 percent of the side are ignored.
    if (double(left) < 0.03 * w) left = 0;
    if (double(w - right) < 0.03 * w) right = w;
    if (right - left < w / 8) {
        abandon();
    } else {
        if (double(top) < 0.03 * h) top = 0;
        if (double(h - bottom) < 0.03 * h) bottom = h;
        if (bottom - top < h / 8) abandon();
    }
    const uint32_t cw = right - left, ch = bottom - top;

    // Hashes the content separately if it is large enough and at least three pixels were trimmed
    // in one direction.
    if (cw >= 16 && ch >= 16 && (cw + 2 < w || ch + 2 < h))
        info.cropped_phash = phash(crop_image(thumb, left, top, cw, ch));

    double s = 0, sq = 0;
    for (double v : g.values) {
        s += v;
        sq += v * v;
    }
    const double n = double(g.values.size());
    info.std_dev = std::sqrt(std::max(sq / n - (s / n) * (s / n), 0.0));

    info.placeholder = info.std_dev < 6.0;
    for (uint64_t p : kPlaceholderHashes)
        if (hash_distance(info.phash, p) < 7) info.placeholder = true;

    info.content_aspect = double(cw) / double(ch);
    // Scales the shorter content side back to the original: 150 pixels in a thumbnail 300 wide,
    // from a picture 1200 wide, give 600.
    const double cs = double(std::min(cw, ch)) * (double(width) / double(w));
    // The form !(cs > 0.0) also catches NaN. The upper limit is needed because converting a double
    // that does not fit is undefined.
    info.content_size = !(cs > 0.0) ? 0 : cs >= 4294967295.0 ? 4294967295u : uint32_t(cs);

    const double aspect = double(w) / double(h);
    if (aspect >= 0.87 && aspect <= 1.15) {
        const int64_t t = uniform_band_rows(g, 0, +1);
        const int64_t b = uniform_band_rows(g, int64_t(h) - 1, -1);
        const int64_t inner = int64_t(h) - t - b;
        // Looks for a wide picture padded to a square with similar bands. At 320 by 320 with bands
        // of 70 rows, inner is 180 and 320 / 180 is about 1.78, inside the range. A fully even
        // picture makes inner negative and fails.
        info.letterbox = double(t) >= 0.08 * h && double(b) >= 0.08 * h &&
                         double(std::llabs(t - b)) <= 0.35 * double(std::max(t, b)) && inner > 0 &&
                         double(w) / double(inner) >= 1.6 && double(w) / double(inner) <= 1.95;
    }

    info.width = width;
    info.height = height;
    return info;
}

}  // namespace

CoverInfo analyze_cover(const Image& image, uint32_t width, uint32_t height) {
    return analyze_thumbnail(cover_thumbnail(image), width, height);
}

std::optional<CoverInfo> inspect_cover(std::span<const uint8_t> bytes) {
    auto header = read_image_header(bytes);
    if (!header) return std::nullopt;
    if (header->width <= kThumbnailSide && header->height <= kThumbnailSide) {
        auto image = decode_image(bytes, *header);
        if (!image) return std::nullopt;
        return analyze_cover(*image, header->width, header->height);
    }
    // A larger picture is reduced to its thumbnail as it is decoded, never held whole: the
    // thumbnail is the one cover_thumbnail makes of the decoded picture.
    if (header->decoded_bytes > kMaxDecodedBytes) return std::nullopt;
    auto [w, h] = fit_size(header->width, header->height, kThumbnailSide, kThumbnailSide);
    // Target size and filter must stay the same as in cover_thumbnail, or the hashes would depend
    // on which way a picture was read.
    RowResizer rows(header->width, header->height, w, h, ResizeFilter::Triangle);
    // Rows missing at the end count as failure too, so take() is called on a complete thumbnail.
    if (!decode_image_rows(bytes, *header, [&](const uint8_t* rgb) { rows.push_row(rgb); }) || !rows.complete())
        return std::nullopt;
    return analyze_thumbnail(rows.take(), header->width, header->height);
}

}  // namespace quorvel::meta
