#include "meta/art/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::meta {

namespace {

double tent(double x) {
    x = std::fabs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos3(double x) {
    x = std::fabs(x);
    return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

using Taps = RowResizer::Taps;

Taps make_taps(uint32_t in, uint32_t out, ResizeFilter filter) {
    const double radius = filter == ResizeFilter::Triangle ? 1.0 : 3.0;
    const double scale = double(in) / double(out);
    const double widen = std::max(scale, 1.0);
    const double support = radius * widen;
    Taps t;
    t.first.resize(out);
    t.count.resize(out);
    t.offset.resize(out);
    std::vector<double> w;
    for (uint32_t i = 0; i < out; ++i) {
        const double center = (double(i) + 0.5) * scale;
        const int64_t lo = std::max<int64_t>(0, int64_t(std::floor(center - support)));
        const int64_t hi = std::min<int64_t>(int64_t(in), int64_t(std::ceil(center + support)));
        w.clear();
        double sum = 0.0;
        for (int64_t j = lo; j < hi; ++j) {
            const double x = (double(j) + 0.5 - center) / widen;
            const double k = filter == ResizeFilter::Triangle ? tent(x) : lanczos3(x);
            w.push_back(k);
            sum += k;
        }
        t.first[i] = uint32_t(lo);
        t.offset[i] = uint32_t(t.weights.size());
        if (w.empty() || sum == 0.0) {
            // Cannot happen with these kernels (the nearest source pixel always weighs), kept as
            // nearest-neighbour so that no position is left without a source.
            t.first[i] = uint32_t(std::min<int64_t>(int64_t(in) - 1, int64_t(center)));
            t.count[i] = 1;
            t.weights.push_back(1.0f);
            continue;
        }
        t.count[i] = uint32_t(w.size());
        for (double k : w) t.weights.push_back(float(k / sum));
    }
    return t;
}

uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return uint8_t(v + 0.5f);
}

// Four floats as one value: the passes below work on three channels (or four row positions) at
// once. Each lane gets the multiply and the add the scalar loop gave it, in the same order and
// rounded the same way, so the results are those of one channel at a time, to the bit.
using Floats4 = float __attribute__((vector_size(16)));

Floats4 load4(const float* p) {
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

Floats4 splat(float c) { return Floats4{c, c, c, c}; }

// Bytes as floats (exact: every byte is a float), sixteen at a time where the processor can.
void to_floats(const uint8_t* in, size_t n, float* out) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
        _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_ps(out + i + 8, _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
        _mm_storeu_ps(out + i + 12, _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
    }
#endif
    for (; i < n; ++i) out[i] = float(in[i]);
}

// The widest source row converted to floats at once: 768 KiB of them. Wider rows are pictures of
// a few rows and millions of pixels, which a row of floats would multiply by four.
constexpr uint32_t kFloatRowPixels = 65'536;

// The width of a row of n floats padded to whole groups of four.
size_t padded(size_t n) { return (n + 3) / 4 * 4; }

}  // namespace

RowResizer::RowResizer(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h, ResizeFilter filter)
    : in_w_(in_w), in_h_(in_h), copy_(in_w == out_w && in_h == out_h) {
    out_.width = out_w;
    out_.height = out_h;
    out_.rgb.resize(size_t(out_w) * out_h * 3);
    if (copy_) return;
    hx_ = make_taps(in_w, out_w, filter);
    vy_ = make_taps(in_h, out_h, filter);
    slots_ = std::max<uint32_t>(1, *std::max_element(vy_.count.begin(), vy_.count.end()));
    // A row of floats is read four at a time (the padding with the last pixel, never used); a
    // row too wide for one, which only a PNG can have, is read byte by byte instead.
    if (in_w <= kFloatRowPixels) src_.assign(size_t(in_w) * 3 + 1, 0.0f);
    ring_.assign(size_t(slots_) * padded(size_t(out_w) * 3), 0.0f);
}

namespace {

// The pass along one row: each output pixel's red, green and blue in the lanes of one sum, over
// its weights in order; `at(i)` gives source pixel i (its fourth lane is not used). Four pixels
// go side by side, so that their sums do not wait for one another.
template <class At>
void along_row(const Taps& hx, uint32_t out_w, const At& at, float* dst) {
    auto pixel = [&](uint32_t x, uint32_t from, Floats4 acc) {
        const float* wt = hx.weights.data() + hx.offset[x];
        for (uint32_t k = from; k < hx.count[x]; ++k) acc += splat(wt[k]) * at(size_t(hx.first[x]) + k);
        return acc;
    };
    auto put = [&](uint32_t x, Floats4 acc) {
        dst[x * 3] = acc[0];
        dst[x * 3 + 1] = acc[1];
        dst[x * 3 + 2] = acc[2];
    };
    uint32_t x = 0;
    for (; x + 4 <= out_w; x += 4) {
        const uint32_t common = std::min({hx.count[x], hx.count[x + 1], hx.count[x + 2], hx.count[x + 3]});
        const float *w0 = hx.weights.data() + hx.offset[x], *w1 = hx.weights.data() + hx.offset[x + 1],
                    *w2 = hx.weights.data() + hx.offset[x + 2], *w3 = hx.weights.data() + hx.offset[x + 3];
        const size_t f0 = hx.first[x], f1 = hx.first[x + 1], f2 = hx.first[x + 2], f3 = hx.first[x + 3];
        Floats4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
        for (uint32_t k = 0; k < common; ++k) {
            a0 += splat(w0[k]) * at(f0 + k);
            a1 += splat(w1[k]) * at(f1 + k);
            a2 += splat(w2[k]) * at(f2 + k);
            a3 += splat(w3[k]) * at(f3 + k);
        }
        put(x, pixel(x, common, a0));
        put(x + 1, pixel(x + 1, common, a1));
        put(x + 2, pixel(x + 2, common, a2));
        put(x + 3, pixel(x + 3, common, a3));
    }
    for (; x < out_w; ++x) put(x, pixel(x, 0, Floats4{0, 0, 0, 0}));
}

}  // namespace

void RowResizer::push_row(const uint8_t* rgb) {
    if (next_in_ >= in_h_) return;
    const uint32_t r = next_in_++;
    const uint32_t out_w = out_.width, out_h = out_.height;
    if (copy_) {
        std::copy_n(rgb, size_t(out_w) * 3, out_.rgb.data() + size_t(r) * out_w * 3);
        return;
    }
    const size_t stride = padded(size_t(out_w) * 3);
    // A row before the first that the next output row weighs is weighed by none (the first
    // rows weighed only grow).
    if (next_out_ < out_h && r >= vy_.first[next_out_]) {
        float* dst = ring_.data() + size_t(r % slots_) * stride;
        if (!src_.empty()) {
            to_floats(rgb, size_t(in_w_) * 3, src_.data());
            const float* f = src_.data();
            along_row(
                hx_, out_w, [f](size_t i) { return load4(f + i * 3); }, dst);
        } else {
            along_row(
                hx_, out_w,
                [rgb](size_t i) {
                    const uint8_t* p = rgb + i * 3;
                    return Floats4{float(p[0]), float(p[1]), float(p[2]), 0.0f};
                },
                dst);
        }
    }
    // Every output row whose last weighed row this was.
    std::vector<float>& acc = acc_;
    while (next_out_ < out_h && vy_.first[next_out_] + vy_.count[next_out_] <= r + 1) {
        const uint32_t y = next_out_++;
        acc.assign(stride, 0.0f);
        const float* wt = vy_.weights.data() + vy_.offset[y];
        for (uint32_t k = 0; k < vy_.count[y]; ++k) {
            const float* row = ring_.data() + size_t((vy_.first[y] + k) % slots_) * stride;
            const Floats4 c = splat(wt[k]);
            for (size_t i = 0; i < stride; i += 4) {
                const Floats4 v = load4(acc.data() + i) + c * load4(row + i);
                std::memcpy(acc.data() + i, &v, sizeof v);
            }
        }
        uint8_t* dst = out_.rgb.data() + size_t(y) * out_w * 3;
        for (size_t i = 0; i < size_t(out_w) * 3; ++i) dst[i] = to_byte(acc[i]);
    }
}

Image resize_image(const Image& image, uint32_t width, uint32_t height, ResizeFilter filter) {
    if (image.width == width && image.height == height) return image;
    RowResizer rows(image.width, image.height, width, height, filter);
    for (uint32_t y = 0; y < image.height; ++y) rows.push_row(image.pixel(0, y));
    return rows.take();
}

std::pair<uint32_t, uint32_t> fit_size(uint32_t w, uint32_t h, uint32_t box_w, uint32_t box_h) {
    const double ratio = std::min(double(box_w) / double(w), double(box_h) / double(h));
    auto side = [&](uint32_t v) {
        const double r = std::round(double(v) * ratio);  // halves away from zero
        if (!(r >= 1.0)) return uint32_t(1);
        if (r >= 4294967295.0) return uint32_t(4294967295u);
        return uint32_t(r);
    };
    return {side(w), side(h)};
}

Image crop_image(const Image& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    Image out;
    out.width = w;
    out.height = h;
    out.rgb.resize(size_t(w) * h * 3);
    for (uint32_t r = 0; r < h; ++r)
        std::copy_n(image.pixel(x, y + r), size_t(w) * 3, out.rgb.data() + size_t(r) * w * 3);
    return out;
}

std::vector<uint8_t> luma_bytes(const Image& image) {
    std::vector<uint8_t> out(size_t(image.width) * image.height);
    const uint8_t* p = image.rgb.data();
    for (size_t i = 0; i < out.size(); ++i, p += 3)
        out[i] = to_byte(0.2126f * float(p[0]) + 0.7152f * float(p[1]) + 0.0722f * float(p[2]));
    return out;
}

}  // namespace quorvel::meta
