/*
 * Checks cover analysis and resizing on pictures that are computed, not loaded from disk. Most
 * tests draw an image, encode it with the vips tool or encode_jpeg, and send the bytes through
 * sniffing, header reading, decoding and inspect_cover. The border and letterbox tests skip the
 * codecs and give exact pixels straight to analyze_cover, so their expected cuts can be counted by
 * hand. Further tests damage encoded files or patch their headers to see them refused, and the
 * last one covers fit_size and resize_image alone. Hashes are pinned here, so a change in decoding
 * or resampling shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "meta/art/analysis.hpp"
#include "meta/art/resample.hpp"
#include "meta/art/tests/pictures.hpp"

namespace quorvel::meta {
namespace {

using testing::draw;
using testing::encode_with_vips;
using testing::Rgb;
using testing::scene_image;
using testing::TempDir;

// The span only points into the string. A temporary may be passed directly inside a call, since it
// lives until the end of that full expression, but the span must not be stored beyond it.
std::span<const uint8_t> bytes(const std::string& s) { return as_bytes(s); }

// Every format the covers come in: the picture's size, its thumbnail and its analysis.
TEST(CoverAnalysis, DctBasisIsOrthonormal) {
    // Row u of the basis is c(u) * cos((2x + 1) * u * pi / 64), with c(0) = sqrt(1/32) and
    // sqrt(2/32) = 0.25 for the other rows. Two spot values fix scale and phase, which the dot
    // products below would not: they also hold for rows with flipped signs.
    const auto& t = dct_basis();
    EXPECT_DOUBLE_EQ(t[0][0], std::sqrt(1.0 / 32.0));
    EXPECT_DOUBLE_EQ(t[1][0], 0.25 * std::cos(M_PI / 64.0));
    for (int u = 0; u < 32; ++u) {
        for (int v = 0; v < 32; ++v) {
            double dot = 0;
            for (int x = 0; x < 32; ++x) dot += t[u][x] * t[v][x];
            // A row with itself gives 1, two different rows give 0. The tolerance leaves room for
            // the rounding of 32 summed products.
            EXPECT_NEAR(dot, u == v ? 1.0 : 0.0, 1e-12);
        }
    }
}

TEST(CoverAnalysis, EachFormatDecodesToItsSizeAndThumbnail) {
    TempDir dir;
    struct Case {
        // A libvips file name: the suffix selects the encoder and the brackets carry its options.
        const char* name;
        ImageFormat format;
    } cases[] = {{"a.jpg[Q=90]", ImageFormat::Jpeg},
                 {"a.png", ImageFormat::Png},
                 {"a.gif", ImageFormat::Gif},
                 {"a.webp[Q=90]", ImageFormat::Webp}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 300 pixels is wider than the 256 of a thumbnail, so this picture has to be reduced; the
        // 200 x 100 one further down does not.
        const std::string wide = encode_with_vips(scene_image(300, 100), dir, c.name);
        EXPECT_EQ(sniff_format(bytes(wide)), c.format);
        auto header = read_image_header(bytes(wide));
        ASSERT_TRUE(header) << header.error();
        EXPECT_EQ(header->width, 300u);
        EXPECT_EQ(header->height, 100u);
        auto image = decode_image(bytes(wide));
        ASSERT_TRUE(image) << image.error();
        const Image thumb = cover_thumbnail(*image);
        EXPECT_EQ(thumb.width, 256u);  // 256 x 100/300 = 85.33
        EXPECT_EQ(thumb.height, 85u);

        auto info = inspect_cover(bytes(wide));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->width, 300u);
        EXPECT_EQ(info->height, 100u);
        EXPECT_FALSE(info->placeholder);
        EXPECT_FALSE(info->letterbox);
        EXPECT_FALSE(info->cropped_phash);
        // The aspect comes from the rounded thumbnail, not from the source: 256 / 85 is about
        // 3.012, while 300 / 100 would be 3.
        EXPECT_DOUBLE_EQ(info->content_aspect, 256.0 / 85.0);
        // 85 x 300 / 256 = 99.6 and the fraction is dropped, so the result is one less than the
        // true height of 100.
        EXPECT_EQ(info->content_size, 99u);  // 85 thumbnail pixels of 300/256 each

        const std::string small = encode_with_vips(scene_image(200, 100), dir, c.name);
        auto small_image = decode_image(bytes(small));
        ASSERT_TRUE(small_image);
        EXPECT_EQ(cover_thumbnail(*small_image), *small_image);  // not resized
    }
}

TEST(CoverAnalysis, AFlatPictureIsAPlaceholderWhateverItsHashes) {
    TempDir dir;
    // PNG is lossless, so the decoded pixels are all equal and the deviation can be compared with
    // exactly zero.
    const std::string flat = encode_with_vips(draw(300, 300,
                                                   [](auto, auto) {
                                                       return Rgb{200, 40, 90};
                                                   }),
                                              dir, "f.png");
    auto info = inspect_cover(bytes(flat));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->std_dev, 0.0);
    EXPECT_TRUE(info->placeholder);

    auto varied = inspect_cover(bytes(encode_with_vips(scene_image(300, 300), dir, "v.png")));
    ASSERT_TRUE(varied);
    EXPECT_GT(varied->std_dev, 6.0);
    EXPECT_FALSE(varied->placeholder);
}

// One scene inside black margins: left and right columns, top and bottom rows.
Image framed(uint32_t side, uint32_t lr, uint32_t tb) {
    // The scene is drawn at the size of the inner area, with coordinates counted from its corner,
    // so the margins hide none of it. A margin of 0 makes its two comparisons false for every
    // pixel, and that side gets no border.
    return draw(side, side, [&](uint32_t x, uint32_t y) {
        if (x < lr || x >= side - lr || y < tb || y >= side - tb) return Rgb{0, 0, 0};
        return testing::scene(x - lr, y - tb, side - 2 * lr, side - 2 * tb);
    });
}

TEST(CoverAnalysis, DarkBordersAreCutOnlyWhenWideEnough) {
    struct Case {
        uint32_t lr, tb;
        double aspect;
        bool cropped;
        // The shorter side of what is left, scaled up: with 13 columns cut on both sides, 256 - 26
        // = 230 thumbnail pixels, times 1024 / 256 = 4, gives 920. Without a cut it is 256 x 4 =
        // 1024.
        uint32_t content_size;  // in decoded pixels: 4 per thumbnail pixel here
    } cases[] = {
        {5, 0, 1.0, false, 1024},           // 2 % of 256: ignored
        {13, 0, 230.0 / 256.0, true, 920},  // 5 %: cut, aspect from the cut width
        {0, 13, 256.0 / 230.0, true, 920},  // the same from the top and bottom
        {13, 13, 1.0, true, 920},           // all four sides
        {0, 1, 1.0, false, 1024},           // one row each: under 3 %
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.lr << " " << c.tb);
        const Image img = framed(256, c.lr, c.tb);
        // The picture is already of thumbnail size; the 1024 x 1024 passed beside it stands for
        // the decoded size and affects content_size, which is how the factor of 4 is tested
        // without drawing a large image.
        const CoverInfo info = analyze_cover(img, 1024, 1024);
        EXPECT_DOUBLE_EQ(info.content_aspect, c.aspect);
        EXPECT_EQ(info.content_size, c.content_size);
        ASSERT_EQ(info.cropped_phash.has_value(), c.cropped);
        if (c.cropped) {
            // Equality with the hash of an exact crop means that the borders must be found to the
            // pixel: 13 columns on each side leave 230.
            EXPECT_EQ(*info.cropped_phash, phash(crop_image(img, c.lr, c.tb, 256 - 2 * c.lr, 256 - 2 * c.tb)));
        }
    }
}

TEST(CoverAnalysis, ANarrowBrightLineOnBlackKeepsTheFullExtent) {
    const Image line = draw(256, 256, [](uint32_t x, uint32_t) {
        // Columns 123 to 132 are lit, with 123 black ones on either side. These margins are far
        // over the 3 % limit, so it is the narrowness of the remainder that saves the full extent.
        return x >= 123 && x < 133 ? Rgb{250, 250, 250} : Rgb{0, 0, 0};
    });
    const CoverInfo info = analyze_cover(line, 256, 256);
    EXPECT_EQ(info.content_aspect, 1.0);  // 10 columns < 256 / 8: the cut is abandoned
    EXPECT_FALSE(info.cropped_phash);
    EXPECT_EQ(info.content_size, 256u);
}

TEST(CoverAnalysis, CroppedHashNeedsSixteenPixelsAndThreeCut) {
    // A picture whose content is 14 pixels high inside 256 x 100: ch < 16 but above h / 8 = 12.
    const Image thin = draw(256, 100, [](uint32_t x, uint32_t y) {
        // Rows 43 to 56 hold the scene, with 43 black rows above and 43 below.
        return y >= 43 && y < 57 ? testing::scene(x, y - 43, 256, 14) : Rgb{0, 0, 0};
    });
    const CoverInfo info = analyze_cover(thin, 256, 100);
    // The two limits act separately: 14 rows are enough for the cut to count in the aspect, but
    // too few for a cropped hash.
    EXPECT_DOUBLE_EQ(info.content_aspect, 256.0 / 14.0);
    EXPECT_FALSE(info.cropped_phash);
}

TEST(CoverAnalysis, LetterboxNeedsTwoBandsOfLikeHeight) {
    auto boxed = [](uint32_t top, uint32_t bottom) {
        return draw(256, 256, [=](uint32_t x, uint32_t y) {
            if (y < top || y >= 256 - bottom) return Rgb{0, 0, 0};
            return testing::scene(x, y - top, 256, 256 - top - bottom);
        });
    };
    // Bands of 56 and 56 rows count; a band on one side only does not, nor do 60 and 30, where one
    // is twice the other.
    struct Case {
        uint32_t top, bottom;
        bool letterbox;
    } cases[] = {{56, 56, true}, {56, 0, false}, {0, 56, false}, {60, 30, false}, {0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.top << "/" << c.bottom);
        EXPECT_EQ(analyze_cover(boxed(c.top, c.bottom), 256, 256).letterbox, c.letterbox);
    }
    GreyGrid g = grey_grid(boxed(56, 56), 256, 256);
    // The arguments are the starting row and the direction, so the bottom band is counted upwards
    // from row 255. Both counts stop where the scene begins.
    EXPECT_EQ(uniform_band_rows(g, 0, +1), 56u);
    EXPECT_EQ(uniform_band_rows(g, 255, -1), 56u);
    // A start outside the grid gives an empty band instead of a read before the first row.
    EXPECT_EQ(uniform_band_rows(g, -1, +1), 0u);
    EXPECT_EQ(uniform_band_rows(g, 100, +1), 0u);  // a varied row starts no band
}

TEST(CoverAnalysis, OnePictureAtTwoJpegQualitiesHashesAlike) {
    TempDir dir;
    const Image img = scene_image(600, 600);
    auto q95 = encode_jpeg(img, 95), q40 = encode_jpeg(img, 40);
    ASSERT_TRUE(q95 && q40);
    // If both qualities gave the same bytes, the distances below would be zero and prove nothing.
    ASSERT_NE(*q95, *q40);
    auto a = inspect_cover(bytes(*q95)), b = inspect_cover(bytes(*q40));
    ASSERT_TRUE(a && b);
    EXPECT_LE(hash_distance(a->phash, b->phash), 10);
    EXPECT_LE(hash_distance(a->dhash, b->dhash), 10);
    // The same bytes twice: the same hashes.
    EXPECT_EQ(*inspect_cover(bytes(*q95)), *a);
    // A different picture is far away.
    auto other = inspect_cover(bytes(*encode_jpeg(draw(600, 600,
                                                       [](uint32_t x, uint32_t y) {
                                                           // Red is the inverted scene, while green and blue
                                                           // follow patterns of their own. y % 200 + 50 stays
                                                           // within 50 to 249, so it fits a byte without
                                                           // wrapping.
                                                           return Rgb{uint8_t(255 - testing::scene(x, y, 600, 600)[0]),
                                                                      uint8_t((x * y) % 251), uint8_t(y % 200 + 50)};
                                                       }),
                                                  95)));
    ASSERT_TRUE(other);
    // The same limit of 10 that the two JPEG qualities have to stay within, now from the other
    // side.
    EXPECT_GT(hash_distance(a->phash, other->phash), 10);
}

// Pinned hashes: a change of decoder, resampling kernel, luma rounding or DCT moves them.
TEST(CoverAnalysis, GoldenHashes) {
    TempDir dir;
    // Both the coordinates and the sides are swapped: the 300 x 100 picture is a 100 x 300 scene
    // with its axes exchanged.
    auto transposed = [](uint32_t w, uint32_t h) {
        return draw(w, h, [=](uint32_t x, uint32_t y) { return testing::scene(y, x, h, w); });
    };
    auto rings = [](uint32_t w, uint32_t h) {
        return draw(w, h, [=](uint32_t x, uint32_t y) {
            const double dx = double(x) - w * 0.3, dy = double(y) - h * 0.55;
            // Distance is divided by the width, so the rings keep their proportions at 1200 and at
            // 500 pixels. The sines give 128 plus or minus 120, that is 8 to 248, always within a
            // byte.
            const double d = std::sqrt(dx * dx + dy * dy) / w;
            return Rgb{uint8_t(128 + 120 * std::sin(d * 40)), uint8_t(128 + 120 * std::cos(d * 23)),
                       uint8_t(255 * y / h)};
        });
    };
    // The sizes cover both paths: 256 x 256 is its own thumbnail, the others are reduced first.
    struct Case {
        const char* name;
        Image image;
        uint64_t phash, dhash;
    } cases[] = {
        {"scene.png", scene_image(256, 256), 0xd9733139e6e65811ull, 0x0400006070600000ull},
        {"transposed.png", transposed(300, 100), 0x8c8e7cf3b20c4cf1ull, 0x070b3870780b0707ull},
        {"rings.jpg[Q=85]", rings(1200, 1200), 0x631733dc974052bbull, 0x4dd8b3a5b39a4c73ull},
        {"rings.webp[lossless]", rings(500, 400), 0xb39c9cccdc405cabull, 0xdc92b3a5b793dc45ull},
    };
    for (const auto& c : cases) {
        auto info = inspect_cover(bytes(encode_with_vips(c.image, dir, c.name)));
        ASSERT_TRUE(info) << c.name;
        // On a mismatch the message prints the computed hash in hexadecimal, the notation used in
        // the table.
        EXPECT_EQ(info->phash, c.phash) << c.name << std::hex << " phash 0x" << info->phash;
        EXPECT_EQ(info->dhash, c.dhash) << c.name << std::hex << " dhash 0x" << info->dhash;
    }
}

// Patches the size fields of a PNG's IHDR chunk (and its CRC) or of a JPEG's SOF0 segment.
std::string with_announced_size(std::string file, uint32_t w, uint32_t h) {
    // Big-endian, as PNG stores its numbers: 60000 = 0xEA60 becomes 00 00 EA 60.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = char(v >> (24 - 8 * i));
    };
    if (sniff_format(bytes(file)) == ImageFormat::Png) {
        // The signature takes 8 bytes, the chunk length 4 and the type 4, so the width starts at
        // byte 16 and the height at 20.
        put32(16, w);
        put32(20, h);
        uint32_t crc = 0xFFFFFFFFu;  // over the chunk type and data: bytes 12..28
        // Type and data are 4 + 13 = 17 bytes, and the CRC follows at 29. It has to match the new
        // size, or a decoder could reject the file for its checksum and the size limit would go
        // untested.
        for (size_t i = 12; i < 29; ++i) {
            crc ^= uint8_t(file[i]);
            // One bit at a time: 0u - (crc & 1) is all ones when the low bit is set and zero
            // otherwise, so the polynomial is applied without a branch.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
        put32(29, ~crc);
    } else {
        // After the marker come two bytes of length and one of precision, then the height before
        // the width, the reverse of PNG. The fields are 16 bits wide, so neither side can exceed
        // 65535, and the file must be a baseline JPEG to have this marker.
        const size_t sof = file.find("\xFF\xC0");
        file[sof + 5] = char(h >> 8), file[sof + 6] = char(h);
        file[sof + 7] = char(w >> 8), file[sof + 8] = char(w);
    }
    return file;
}

TEST(CoverAnalysis, BytesThatAreNoUsablePictureGiveNoAnalysis) {
    TempDir dir;
    const Image img = scene_image(120, 90);
    const std::string png = encode_with_vips(img, dir, "t.png");
    const std::string jpg = *encode_jpeg(img, 90);
    const std::string gif = encode_with_vips(img, dir, "t.gif");
    const std::string webp = encode_with_vips(img, dir, "t.webp");
    // Over the thumbnail's size: reduced as they are decoded.
    const Image large = scene_image(400, 300);
    const std::string large_png = encode_with_vips(large, dir, "l.png");
    const std::string large_jpg = *encode_jpeg(large, 90);
    const std::string large_gif = encode_with_vips(large, dir, "l.gif");
    const std::string large_webp = encode_with_vips(large, dir, "l.webp");

    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"html error page", "<!DOCTYPE html><html><body>503 Service Unavailable</body></html>"},
        {"JPEG signature only", "\xFF\xD8\xFF"},
        {"PNG signature only", std::string("\x89PNG\r\n\x1A\n", 8)},
        {"RIFF that is no WebP", "RIFF\x10\0\0\0WAVEfmt "},
        {"truncated JPEG", jpg.substr(0, jpg.size() / 2)},
        {"truncated PNG", png.substr(0, png.size() / 2)},
        {"truncated GIF", gif.substr(0, gif.size() / 2)},
        {"truncated WebP", webp.substr(0, webp.size() / 2)},
        {"truncated large JPEG", large_jpg.substr(0, large_jpg.size() / 2)},
        {"large JPEG cut before its last rows", large_jpg.substr(0, large_jpg.size() - 200)},
        {"truncated large PNG", large_png.substr(0, large_png.size() / 2)},
        {"truncated large GIF", large_gif.substr(0, large_gif.size() / 2)},
        {"truncated large WebP", large_webp.substr(0, large_webp.size() / 2)},
        {"JPEG bytes behind a PNG signature", std::string("\x89PNG\r\n\x1A\n", 8) + jpg.substr(3)},
        {"PPM, which the sniffing does not name", encode_with_vips(img, dir, "t.ppm")},
        {"TIFF, which the sniffing does not name", encode_with_vips(img, dir, "t.tif")},
        {"PNG announcing 60000 x 60000", with_announced_size(png, 60000, 60000)},
        {"JPEG announcing 65000 x 65000", with_announced_size(jpg, 65000, 65000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both entry points must report failure through their result, the analysis as well as the
        // plain decode.
        EXPECT_FALSE(inspect_cover(bytes(c.data)));
        EXPECT_FALSE(decode_image(bytes(c.data)));
    }
    // The two oversized ones are refused from their header, before any pixel is decoded.
    for (const std::string& big : {with_announced_size(png, 60000, 60000), with_announced_size(jpg, 65000, 65000)}) {
        // Reading the header still succeeds. At three bytes a pixel, 60000 x 60000 would need 10.8
        // GB.
        auto h = read_image_header(bytes(big));
        ASSERT_TRUE(h) << h.error();
        EXPECT_GT(h->decoded_bytes, kMaxDecodedBytes);
        auto d = decode_image(bytes(big), *h);
        ASSERT_FALSE(d);
        // The text is checked because a decoder failing later, on pixel data that does not fill
        // the announced size, would also give an error.
        EXPECT_NE(d.error().find("too large"), std::string::npos) << d.error();
    }
    // The intact ones decode, the large ones to the analysis of their whole decoded picture.
    for (const std::string* ok : {&png, &jpg, &gif, &webp}) EXPECT_TRUE(inspect_cover(bytes(*ok)));
    for (const std::string* ok : {&large_png, &large_jpg, &large_gif, &large_webp}) {
        auto whole = decode_image(bytes(*ok));
        ASSERT_TRUE(whole) << whole.error();
        // inspect_cover starts from the encoded bytes, analyze_cover from the whole decoded
        // picture; every field compared must agree, so reducing during decoding may not change the
        // result.
        EXPECT_EQ(inspect_cover(bytes(*ok)), analyze_cover(*whole, 400, 300));
    }
}

TEST(CoverAnalysis, AlphaIsDroppedAndGreyBecomesRgb) {
    TempDir dir;
    // A grey PNG and an RGBA PNG whose transparent half stores red under it.
    const auto ppm = dir / "rgba.ppm";
    // The left half is red and will get alpha 0, the right half is blue and will get alpha 255.
    testing::write_ppm(draw(8, 4, [](uint32_t x, uint32_t) { return x < 4 ? Rgb{255, 0, 0} : Rgb{0, 0, 255}; }), ppm);
    const auto mask = dir / "mask.pgm";
    {
        // The stream lives in its own block so that it is flushed and closed before vips reads the
        // file.
        std::ofstream m(mask, std::ios::binary);
        m << "P5\n8 4\n255\n";
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 8; ++x) m.put(char(x < 4 ? 0 : 255));
    }
    const auto rgba = dir / "rgba.png";
    // The two inputs form one argument separated by a space, which is how vips takes a list of
    // images. The mask becomes the fourth band, saved as alpha.
    ASSERT_TRUE(testing::run_tool({"vips", "bandjoin", ppm.string() + " " + mask.string(), rgba.string()}));
    auto img = decode_image(bytes(testing::read_bytes(rgba)));
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->rgb.size(), 8u * 4 * 3);
    // Red under alpha 0 must survive: blending onto a background would replace it. The extra
    // parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ((Rgb{img->pixel(0, 0)[0], img->pixel(0, 0)[1], img->pixel(0, 0)[2]}), (Rgb{255, 0, 0}));
    EXPECT_EQ((Rgb{img->pixel(7, 3)[0], img->pixel(7, 3)[1], img->pixel(7, 3)[2]}), (Rgb{0, 0, 255}));

    const auto grey = dir / "grey.png";
    ASSERT_TRUE(testing::run_tool({"vips", "copy", mask.string(), grey.string()}));
    auto g = decode_image(bytes(testing::read_bytes(grey)));
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ((Rgb{g->pixel(7, 0)[0], g->pixel(7, 0)[1], g->pixel(7, 0)[2]}), (Rgb{255, 255, 255}));
}

TEST(Resample, KernelsAndFitting) {
    // Exact sizes, at least one pixel a side, halves away from zero.
    struct Fit {
        // Worked cases: 1201 x 1 in 1200 has the ratio 0.9992, and its height of 0.9992 rounds to
        // 1; 3 x 2 in 5 has the ratio 5/3, and 2 x 5/3 = 3.33 gives 3.
        uint32_t w, h, box, ow, oh;
    } fits[] = {{300, 100, 256, 256, 85}, {3000, 1500, 1200, 1200, 600}, {1200, 1600, 1200, 900, 1200},
                {1201, 1, 1200, 1200, 1}, {100, 100, 320, 320, 320},     {3, 2, 5, 5, 3}};
    for (const auto& f : fits)
        EXPECT_EQ(fit_size(f.w, f.h, f.box, f.box), std::make_pair(f.ow, f.oh)) << f.w << "x" << f.h;

    // A flat picture stays flat through both kernels, reducing and enlarging, also one too wide
    // for its rows to be taken as floats at once.
    for (uint32_t width : {37u, 70'000u}) {
        // 70,000 is above kFloatRowPixels (65,536), so RowResizer leaves its float row empty and
        // reads the bytes directly; 37 takes the float path.
        const Image flat = draw(width, 23, [](auto, auto) { return Rgb{10, 128, 250}; });
        for (ResizeFilter k : {ResizeFilter::Triangle, ResizeFilter::Lanczos3})
            for (auto [w, h] : {std::pair{5u, 3u}, std::pair{80u, 61u}, std::pair{1u, 1u}}) {
                // The weights are normalised, so a constant should come out unchanged even with
                // the negative lobes of Lanczos. A float sum may still end slightly under 250,
                // which to_byte absorbs by adding 0.5 before it truncates.
                const Image r = resize_image(flat, w, h, k);
                ASSERT_EQ(r.rgb.size(), size_t(w) * h * 3);
                for (size_t i = 0; i < r.rgb.size(); i += 3)
                    ASSERT_EQ((Rgb{r.rgb[i], r.rgb[i + 1], r.rgb[i + 2]}), (Rgb{10, 128, 250})) << width;
            }
    }
    // Halving 0,0,200,200 with the tent widened to two source pixels: output 0 sits at 1.0 and
    // weighs pixels 0, 1, 2 by 0.75, 0.75, 0.25 (the one left of the edge is not there, the rest
    // is renormalised): 50 / 1.75 = 28.6; output 1 mirrors it: 350 / 1.75 = 171.4.
    const Image steps = draw(4, 1, [](uint32_t x, uint32_t) { return x < 2 ? Rgb{0, 0, 0} : Rgb{200, 200, 200}; });
    // The height stays 1, so the vertical pass has a single weight of 1 and the numbers show the
    // horizontal pass alone.
    const Image half = resize_image(steps, 2, 1, ResizeFilter::Triangle);
    EXPECT_EQ(half.rgb[0], 29);
    // Index 3 is the red of the second pixel.
    EXPECT_EQ(half.rgb[3], 171);
}

}  // namespace
}  // namespace quorvel::meta
