#pragma once
// Pictures made in the test: pixels drawn here, written as PPM and turned into PNG, GIF, WebP
// (or anything else) by the `vips` tool; JPEG by the program's own encoder or the tool.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"
#include "meta/art/image.hpp"

namespace quorvel::testing {

using Rgb = std::array<uint8_t, 3>;

inline meta::Image draw(uint32_t w, uint32_t h, const std::function<Rgb(uint32_t, uint32_t)>& f) {
    meta::Image img;
    img.width = w;
    img.height = h;
    img.rgb.resize(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            Rgb c = f(x, y);
            std::copy(c.begin(), c.end(), img.rgb.begin() + (size_t(y) * w + x) * 3);
        }
    return img;
}

// A smooth, varied scene that no row or column of is dark or uniform: waves in red, a
// horizontal ramp in green, a vertical ramp in blue and a bright disc. Values stay at 60 or more.
inline Rgb scene(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const double fx = double(x) / w, fy = double(y) / h;
    const double r = 150 + 90 * std::sin(fx * 9.0) * std::cos(fy * 7.0);
    double g = 60 + 190 * fx;
    const double b = 60 + 190 * fy;
    const double dx = fx - 0.6, dy = fy - 0.4;
    if (dx * dx + dy * dy < 0.04) g = 250;
    return {uint8_t(r), uint8_t(g), uint8_t(b)};
}

inline meta::Image scene_image(uint32_t w, uint32_t h) {
    return draw(w, h, [&](uint32_t x, uint32_t y) { return scene(x, y, w, h); });
}

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_ppm(const meta::Image& img, const std::filesystem::path& p) {
    std::ofstream out(p, std::ios::binary);
    out << "P6\n" << img.width << " " << img.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(img.rgb.data()), std::streamsize(img.rgb.size()));
}

// The picture saved by the `vips` tool under `name` in `dir` (the extension picks the format;
// options may follow in brackets, as "a.jpg[Q=60]"); its bytes.
inline std::string encode_with_vips(const meta::Image& img, const TempDir& dir, const std::string& name) {
    const auto ppm = dir / (name + ".ppm");
    write_ppm(img, ppm);
    const std::string out = (dir / name).string();
    EXPECT_TRUE(run_tool({"vips", "copy", ppm.string(), out})) << name;
    const std::string file = out.substr(0, out.find('['));
    return read_bytes(file);
}

}  // namespace quorvel::testing
