#include "meta/art/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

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

// For each output position: the first source index and the normalised weights of the source
// positions from there on.
struct Taps {
    std::vector<uint32_t> first;
    std::vector<uint32_t> count;
    std::vector<uint32_t> offset;  // into weights
    std::vector<float> weights;
};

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

}  // namespace

Image resize_image(const Image& image, uint32_t width, uint32_t height, ResizeFilter filter) {
    if (image.width == width && image.height == height) return image;
    const uint32_t in_w = image.width, in_h = image.height;
    const Taps hx = make_taps(in_w, width, filter);
    const Taps vy = make_taps(in_h, height, filter);

    // Rows first, into floats; only the source rows some output row needs.
    std::vector<float> tmp(size_t(in_h) * width * 3);
    for (uint32_t y = 0; y < in_h; ++y) {
        const uint8_t* src = image.rgb.data() + size_t(y) * in_w * 3;
        float* dst = tmp.data() + size_t(y) * width * 3;
        for (uint32_t x = 0; x < width; ++x) {
            const float* wt = hx.weights.data() + hx.offset[x];
            const uint8_t* s = src + size_t(hx.first[x]) * 3;
            float r = 0, g = 0, b = 0;
            for (uint32_t k = 0; k < hx.count[x]; ++k, s += 3) {
                r += wt[k] * float(s[0]);
                g += wt[k] * float(s[1]);
                b += wt[k] * float(s[2]);
            }
            dst[x * 3] = r;
            dst[x * 3 + 1] = g;
            dst[x * 3 + 2] = b;
        }
    }

    Image out;
    out.width = width;
    out.height = height;
    out.rgb.resize(size_t(width) * height * 3);
    std::vector<float> acc(size_t(width) * 3);
    for (uint32_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* wt = vy.weights.data() + vy.offset[y];
        for (uint32_t k = 0; k < vy.count[y]; ++k) {
            const float* row = tmp.data() + size_t(vy.first[y] + k) * width * 3;
            const float c = wt[k];
            for (size_t i = 0; i < acc.size(); ++i) acc[i] += c * row[i];
        }
        uint8_t* dst = out.rgb.data() + size_t(y) * width * 3;
        for (size_t i = 0; i < acc.size(); ++i) dst[i] = to_byte(acc[i]);
    }
    return out;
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
