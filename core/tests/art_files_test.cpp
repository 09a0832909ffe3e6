/*
 * Checks how a cover is stored as two JPEG files, a full-size one and a small one whose name ends
 * in "-s.jpg". The saving tests draw pictures in a temporary folder, encode them in several
 * formats, pass the bytes to save_album_art, then read the files back by header, by pixel or byte
 * for byte. The last two tests save no cover: they check how a candidate's address becomes that of
 * its larger picture, and how an album's key is found by row id.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/art/art_files.hpp"
#include "core/library/lookup.hpp"
#include "core/tests/library_fixture.hpp"
#include "meta/art/image.hpp"
#include "meta/art/tests/pictures.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_bytes;
using quorvel::testing::Rgb;
using quorvel::testing::TempDir;

// Reads the size from the header alone. An unreadable header fails the test and gives 0x0, so a
// caller's comparison fails too instead of reading an empty result.
std::pair<uint32_t, uint32_t> size_of(const fs::path& p) {
    const std::string b = read_bytes(p);
    auto h = meta::read_image_header(meta::as_bytes(b));
    EXPECT_TRUE(h) << p;
    EXPECT_EQ(h ? h->format : meta::ImageFormat::Png, meta::ImageFormat::Jpeg) << p;
    return h ? std::pair{h->width, h->height} : std::pair{0u, 0u};
}

// The JPEG's frame header: three components, eight bits each.
bool is_rgb_jpeg(const fs::path& p) {
    const std::string b = read_bytes(p);
    // Starts after the two-byte start marker and lets the first match decide. Counted from the
    // 0xFF, the marker and the segment length take bytes 0 to 3, the sample depth is byte 4,
    // height and width are 5 to 8 and the component count is 9, hence the bound. A progressive
    // frame (0xC2) does not match and gives false.
    for (size_t i = 2; i + 9 < b.size(); ++i)
        if (uint8_t(b[i]) == 0xFF && (uint8_t(b[i + 1]) == 0xC0 || uint8_t(b[i + 1]) == 0xC1))
            return uint8_t(b[i + 4]) == 8 && uint8_t(b[i + 9]) == 3;
    return false;
}

TEST(AlbumArtFiles, SizesOfTheTwoFiles) {
    TempDir dir;
    const fs::path art = dir / "data" / "art";  // made on the first save, parents included
    struct Case {
        // Source size, then the expected full-size and small files. The full-size file's longer
        // side is capped at 1200 and never enlarged, while the small file's is 320 in each case:
        // 100x100 stays as it is in the one and grows to 320x320 in the other. For 1201x1 the
        // scaled height would round to 0, and 1 is expected.
        uint32_t w, h, fw, fh, sw, sh;
        const char* as;
    } cases[] = {
        {3000, 1500, 1200, 600, 320, 160, "jpg"},  {1200, 1600, 900, 1200, 240, 320, "png"},
        {800, 600, 800, 600, 320, 240, "webp"},    {100, 100, 100, 100, 320, 320, "gif"},
        {1200, 1200, 1200, 1200, 320, 320, "jpg"}, {1000, 1000, 1000, 1000, 320, 320, "jpg"},
        {320, 320, 320, 320, 320, 320, "png"},     {1201, 1, 1200, 1, 320, 1, "png"},
    };
    int64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " " << c.as);
        const meta::Image img = testing::scene_image(c.w, c.h);
        const std::string bytes = std::string(c.as) == "jpg"
                                      ? *meta::encode_jpeg(img, 90)
                                      : testing::encode_with_vips(img, dir, std::string("in.") + c.as);
        auto saved = save_album_art(art, ++id, meta::as_bytes(bytes));
        ASSERT_TRUE(saved) << saved.error().message;
        const auto [full, small] = art_file_names(art, id);
        EXPECT_EQ(*saved, full);
        EXPECT_EQ(full.filename(), std::to_string(id) + ".jpg");
        EXPECT_EQ(small.filename(), std::to_string(id) + "-s.jpg");
        EXPECT_EQ(size_of(full), std::pair(c.fw, c.fh));
        EXPECT_EQ(size_of(small), std::pair(c.sw, c.sh));
        EXPECT_TRUE(is_rgb_jpeg(full));
        EXPECT_TRUE(is_rgb_jpeg(small));
    }
    // Nothing but the covers is left in the folder (no temporary files).
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(art)) {
        ++files;
        EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
    }
    // One album id was used per case, so the eight cases leave 16 files.
    EXPECT_EQ(files, 2 * size_t(id));
}

TEST(AlbumArtFiles, TransparentPixelsShowTheColourUnderThem) {
    TempDir dir;
    const auto ppm = dir / "c.ppm", mask = dir / "m.pgm", png = dir / "t.png";
    testing::write_ppm(testing::draw(64, 64, [](auto, auto) { return Rgb{200, 30, 30}; }), ppm);
    {
        // The stream lives in its own block so that the mask is flushed and closed before vips
        // reads it.
        std::ofstream m(mask, std::ios::binary);
        m << "P5\n64 64\n255\n" << std::string(64 * 64, '\0');  // fully transparent
    }
    // The mask becomes a fourth band, the PNG's alpha. Both inputs go in one argument, split at
    // the space between them.
    ASSERT_TRUE(testing::run_tool({"vips", "bandjoin", ppm.string() + " " + mask.string(), png.string()}));
    auto saved = save_album_art(dir / "art", 5, meta::as_bytes(read_bytes(png)));
    ASSERT_TRUE(saved) << saved.error().message;
    for (const fs::path& p : {art_file_names(dir / "art", 5).first, art_file_names(dir / "art", 5).second}) {
        auto img = meta::decode_image(meta::as_bytes(read_bytes(p)));
        ASSERT_TRUE(img);
        const uint8_t* px = img->pixel(img->width / 2, img->height / 2);
        // JPEG is lossy, hence the margin of 4. Blending with a black or white background would
        // give values near 0 or 255 instead.
        EXPECT_NEAR(px[0], 200, 4) << p;
        EXPECT_NEAR(px[1], 30, 4) << p;
        EXPECT_NEAR(px[2], 30, 4) << p;
    }
}

TEST(AlbumArtFiles, FailedSavesLeaveTheFilesAsTheyWere) {
    TempDir dir;
    const fs::path art = dir / "art";
    const auto [full, small] = art_file_names(art, 3);
    const std::string good = *meta::encode_jpeg(testing::scene_image(400, 400), 80);
    ASSERT_TRUE(save_album_art(art, 3, meta::as_bytes(good)));
    const std::string old_full = read_bytes(full), old_small = read_bytes(small);

    // The halved JPEG still begins like a real one, so it fails only if the picture data is
    // checked too.
    const std::string not_pictures[] = {"<html><body>502 Bad Gateway</body></html>", good.substr(0, good.size() / 2),
                                        ""};
    for (const std::string& b : not_pictures) {
        EXPECT_FALSE(save_album_art(art, 3, meta::as_bytes(b)));
        EXPECT_EQ(read_bytes(full), old_full);
        EXPECT_EQ(read_bytes(small), old_small);
    }

    // A later save replaces both.
    const std::string other = *meta::encode_jpeg(testing::scene_image(500, 250), 80);
    ASSERT_TRUE(save_album_art(art, 3, meta::as_bytes(other)));
    EXPECT_EQ(size_of(full), std::pair(500u, 250u));
    EXPECT_EQ(size_of(small), std::pair(320u, 160u));

    // The small file cannot be written (a folder stands in its place): the error comes back and
    // the full-size file, written first, is the new one.
    const auto [full9, small9] = art_file_names(art, 9);
    // The entry inside keeps the folder from being removed as an empty one could be.
    fs::create_directories(small9 / "x");
    auto r = save_album_art(art, 9, meta::as_bytes(good));
    EXPECT_FALSE(r);
    EXPECT_EQ(size_of(full9), std::pair(400u, 400u));

    // The folder cannot be made: its error.
    std::ofstream(dir / "file") << "x";
    // A regular file stands where a parent folder is needed.
    auto no_dir = save_album_art(dir / "file" / "art", 1, meta::as_bytes(good));
    ASSERT_FALSE(no_dir);
    EXPECT_NE(no_dir.error().message.find("file"), std::string::npos) << no_dir.error().message;
}

TEST(AlbumArtFiles, FullSizeAddresses) {
    auto cand = [](std::string source, meta::ArtLocation loc) {
        meta::ArtCandidate c;
        c.source = std::move(source);
        c.location = std::move(loc);
        return c;
    };
    const std::string caa = "https://coverartarchive.org/release/0b7a/123";
    const std::string it = "https://is1-ssl.mzstatic.com/image/thumb/Music/ab/cd";
    const std::string dz = "https://e-cdns-images.dzcdn.net/images/cover/ab12/500x500-000000-80-0-0.jpg";
    EXPECT_EQ(full_size_url(cand("coverartarchive", meta::ArtUrl{caa + "-250.jpg"})), caa + "-1200.jpg");
    EXPECT_EQ(full_size_url(cand("itunes", meta::ArtUrl{it + "/100x100bb.jpg"})), it + "/1400x1400bb.jpg");
    EXPECT_EQ(full_size_url(cand("wikimedia", meta::ArtUrl{"https://c/F.jpg?width=250"})),
              "https://c/F.jpg?width=1000");
    // Deezer's address comes back unchanged, even with 500x500 in its path.
    EXPECT_EQ(full_size_url(cand("deezer", meta::ArtUrl{dz})), dz);
    // Pictures held in local files have no address to enlarge.
    EXPECT_EQ(full_size_url(cand("embedded", meta::ArtEmbedded{"/m/a.flac", 0})), std::nullopt);
    EXPECT_EQ(full_size_url(cand("folder", meta::ArtFile{"/m/cover.jpg"})), std::nullopt);
}

TEST(AlbumArtFiles, AlbumKeyByRowId) {
    testlib::Lib l;
    l.exec("INSERT INTO albums(id, gkey, akey, title, artist, added_at) VALUES(4,'g','a1abc','Al','Ar',1)");
    EXPECT_EQ(album_akey(l.db, 4).value_or("?"), "a1abc");
    // An unknown row is an error naming the id, not an empty key.
    auto missing = album_akey(l.db, 5);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("5"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::core
