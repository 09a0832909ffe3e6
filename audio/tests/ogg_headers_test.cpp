// The stream the player hands FFmpeg in place of an Ogg file, read back as FFmpeg reads it.
#include "audio/ogg_headers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "audio/tests/fixtures.hpp"
#include "base/ogg/pages.hpp"
#include "base/testing/address_space.hpp"
#include "base/testing/temp_dir.hpp"

namespace quorvel::audio {
namespace {

namespace fs = std::filesystem;

const std::function<bool()> kNever = [] { return false; };

ReadAt over(const std::string& file) {
    return [&file](void* buf, std::size_t n, std::int64_t offset) -> ssize_t {
        if (offset >= static_cast<std::int64_t>(file.size())) return 0;
        const std::size_t got = std::min(n, file.size() - static_cast<std::size_t>(offset));
        std::memcpy(buf, file.data() + offset, got);
        return static_cast<ssize_t>(got);
    };
}

// The whole stream read 64 KiB at a time from its start, after reads of 64 KiB at the given
// places (FFmpeg looks at the end first as it opens a file, and bisects to seek). What those
// first reads gave is what the whole stream holds there.
std::string read_view(const ReadAt& read, std::int64_t file_size, const std::vector<std::int64_t>& first = {}) {
    OggView view(read, 0);
    EXPECT_TRUE(view.open(kNever));
    std::vector<std::pair<std::int64_t, std::string>> seen;
    std::string chunk(64 * 1024, '\0');
    for (std::int64_t at : first) {
        auto got = view.read(chunk.data(), chunk.size(), at, kNever);
        EXPECT_TRUE(got);
        if (got) seen.emplace_back(at, chunk.substr(0, *got));
    }
    std::string all;
    for (;;) {
        auto got = view.read(chunk.data(), chunk.size(), static_cast<std::int64_t>(all.size()), kNever);
        EXPECT_TRUE(got);
        if (!got || *got == 0) break;
        all.append(chunk, 0, *got);
    }
    for (const auto& [at, bytes] : seen) {
        EXPECT_EQ(bytes.empty(), std::size_t(at) >= all.size()) << at;
        if (!bytes.empty()) EXPECT_EQ(all.compare(std::size_t(at), bytes.size(), bytes), 0) << at;
    }
    EXPECT_EQ(view.size(file_size, kNever).value_or(-1), static_cast<std::int64_t>(all.size()));
    return all;
}

// The links of an Ogg stream (each run of beginning-of-stream pages starts one), each with its
// streams' packets in order; every page must be whole, with its checksum right, and every stream
// must start with a beginning-of-stream page.
struct Link {
    std::vector<std::uint32_t> serials;
    std::map<std::uint32_t, std::vector<std::string>> packets;
    bool operator==(const Link&) const = default;
};
std::vector<Link> links_of(const std::string& s) {
    std::vector<Link> links;
    std::map<std::uint32_t, std::string> partial;
    bool last_first = false;
    for (std::size_t at = 0; at < s.size();) {
        if (s.compare(at, 4, "OggS") != 0 || at + 27 > s.size()) {
            ADD_FAILURE() << "no page at " << at;
            break;
        }
        const auto flags = static_cast<unsigned char>(s[at + 5]);
        std::uint32_t serial = 0, crc = 0;
        std::memcpy(&serial, s.data() + at + 14, 4);
        std::memcpy(&crc, s.data() + at + 22, 4);
        const auto segments = static_cast<unsigned char>(s[at + 26]);
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(s[at + 27 + i]);
        std::string page = s.substr(at, 27 + segments + body);
        std::memset(page.data() + 22, 0, 4);
        EXPECT_EQ(ogg::crc(page), crc) << "page at " << at;
        const bool first = flags & 0x02;
        if (first && !last_first) links.emplace_back();
        last_first = first;
        if (links.empty()) {
            ADD_FAILURE() << "the stream does not start with a beginning-of-stream page";
            break;
        }
        Link& link = links.back();
        if (first)
            link.serials.push_back(serial);
        else
            EXPECT_TRUE(std::ranges::find(link.serials, serial) != link.serials.end()) << "page at " << at;
        std::size_t off = at + 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) {
            const auto len = static_cast<unsigned char>(s[at + 27 + i]);
            partial[serial].append(s, off, len);
            off += len;
            if (len < 255) link.packets[serial].push_back(std::exchange(partial[serial], {}));
        }
        at = off;
    }
    return links;
}

// The links of `file` as the player is to hand them on: each Vorbis or Opus stream's comment
// packet empty.
std::vector<Link> without_comments(const std::string& file) {
    auto links = links_of(file);
    for (Link& l : links)
        for (auto& [serial, packets] : l.packets) {
            if (packets.size() < 2) continue;
            if (packets[0].starts_with("\x01vorbis"))
                packets[1] = std::string("\x03vorbis", 7) + std::string(8, '\0') + '\x01';
            else if (packets[0].starts_with("OpusHead"))
                packets[1] = "OpusTags" + std::string(8, '\0');
        }
    return links;
}

// A chained file: a plain 60 s Vorbis link (of noise: half a megabyte), one of 100,000 comments, an Opus link of
// 10,000, and a link of two Vorbis streams side by side (their beginning-of-stream pages grouped), each with a comment
// of its own. Whatever is read first, every link's comment packets are empty, every other packet is as it was, and
// every page is whole and starts its stream as it should.
TEST(OggView, EveryLinkLeavesOutItsCommentsWhateverIsReadFirst) {
    testing::TempDir dir;
    test::ffmpeg("-f lavfi -i anoisesrc=sample_rate=48000:duration=60", dir / "a.ogg", "-ac 2 -c:a libvorbis -f ogg");
    test::ogg_with_comments(dir / "b.ogg", 1.0, 100000, "libvorbis");
    test::ogg_with_comments(dir / "c.opus", 1.0, 10000, "libopus");
    test::ffmpeg(
        "-f lavfi -i sine=frequency=300:sample_rate=44100:duration=1 -f lavfi -i "
        "sine=frequency=500:sample_rate=44100:duration=1",
        dir / "d.ogg", "-map 0 -map 1 -c:a libvorbis -metadata:s:a:0 title=one -metadata:s:a:1 title=two -f ogg");
    std::string file;
    for (const char* name : {"a.ogg", "b.ogg", "c.opus", "d.ogg"}) file += test::read_bytes(dir / name);
    const auto expected = without_comments(file);
    ASSERT_EQ(expected.size(), 4u);
    ASSERT_EQ(expected[3].serials.size(), 2u);
    ASSERT_GT(file.size(), 2u << 20);

    const std::string straight = read_view(over(file), std::int64_t(file.size()));
    ASSERT_GT(straight.size(), 400u << 10);
    EXPECT_LT(straight.size(), file.size() - (2u << 20));
    EXPECT_TRUE(links_of(straight) == expected);
    // The end first, as FFmpeg opens a file; places in each link, and past the end.
    const auto n = std::int64_t(straight.size());
    const std::vector<std::vector<std::int64_t>> orders = {
        {n - 65307}, {n / 2, n - 1000, n / 10}, {n * 9 / 10, n / 3, std::int64_t(file.size()), n * 2 / 3}};
    for (const auto& first : orders) {
        SCOPED_TRACE(first.front());
        EXPECT_TRUE(read_view(over(file), std::int64_t(file.size()), first) == straight);
    }
    // A plain chained file keeps every page but the comment packets' as it was.
    const std::string plain = test::read_bytes(dir / "a.ogg") + test::read_bytes(dir / "d.ogg");
    EXPECT_TRUE(links_of(read_view(over(plain), std::int64_t(plain.size()))) == without_comments(plain));
}

// An Ogg Vorbis file whose comment packet goes on over 2,000,000 pages without a segment (54 MB of
// them): walking them holds nothing per page left out, in an address space bounded to 48 MB above
// what the process uses (a record of each page took 100 MB), and the stream FFmpeg reads is the
// same as without those pages.
TEST(OggView, PagesLeftOutAreNotHeldOneByOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space of its own";
#endif
    testing::TempDir dir;
    test::ogg_with_comments(dir / "v.ogg", 1.0, 10000, "libvorbis");
    const std::string file = test::read_bytes(dir / "v.ogg");
    // After the first page of the comment packet, which goes on past it.
    std::size_t cut = 0;
    std::uint32_t serial = 0;
    unsigned last_lacing = 0;
    for (int page = 0; page < 2; ++page) {
        const auto segments = static_cast<unsigned char>(file[cut + 26]);
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += static_cast<unsigned char>(file[cut + 27 + i]);
        last_lacing = static_cast<unsigned char>(file[cut + 26 + segments]);
        std::memcpy(&serial, file.data() + cut + 14, 4);
        cut += 27 + segments + body;
    }
    ASSERT_EQ(last_lacing, 255u);
    constexpr std::int64_t kEmpty = 2'000'000, kPage = 27;
    auto empty_page = [&](std::int64_t i) {
        std::string p = "OggS";
        p += '\0';
        p += '\x01';  // the packet goes on
        p += std::string(8, '\xff');
        test::put_le32(p, serial);
        test::put_le32(p, static_cast<std::uint32_t>(1000 + i));
        test::put_le32(p, 0);
        p += '\0';
        const std::uint32_t crc = ogg::crc(p);
        std::memcpy(p.data() + 22, &crc, 4);
        return p;
    };
    const auto head = static_cast<std::int64_t>(cut), empties_end = head + kEmpty * kPage;
    const std::int64_t size = empties_end + static_cast<std::int64_t>(file.size() - cut);
    ReadAt spread = [&](void* buf, std::size_t n, std::int64_t offset) -> ssize_t {
        auto* out = static_cast<char*>(buf);
        std::size_t got = 0;
        while (got < n && offset + std::int64_t(got) < size) {
            const std::int64_t at = offset + std::int64_t(got);
            std::size_t take = 0;
            if (at < head) {
                take = std::min<std::size_t>(n - got, std::size_t(head - at));
                std::memcpy(out + got, file.data() + at, take);
            } else if (at < empties_end) {
                const std::string p = empty_page((at - head) / kPage);
                const auto into = std::size_t((at - head) % kPage);
                take = std::min(n - got, p.size() - into);
                std::memcpy(out + got, p.data() + into, take);
            } else {
                const auto from = std::size_t(at - empties_end) + cut;
                take = std::min(n - got, file.size() - from);
                std::memcpy(out + got, file.data() + from, take);
            }
            got += take;
        }
        return static_cast<ssize_t>(got);
    };
    const std::string expected = read_view(over(file), std::int64_t(file.size()));

    quorvel::testing::AddressSpaceBound bound(48 << 20, std::size_t{1} << 28);
    ASSERT_TRUE(bound.held());
    OggView view(spread, 0);
    const auto opened = view.open(kNever);
    std::string all(expected.size() + 1, '\0');
    const auto got = view.read(all.data(), all.size(), 0, kNever);
    const std::size_t held = view.held();
    bound.release();
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(got) << got.error().message;
    all.resize(*got);
    EXPECT_TRUE(all == expected);
    EXPECT_LE(held, 4u);
}

}  // namespace
}  // namespace quorvel::audio
