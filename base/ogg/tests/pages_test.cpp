// Ogg page framing against the pages ffmpeg writes.
#include "base/ogg/pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"

namespace quorvel::ogg {
namespace {

// A view only: the string must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct Page {
    PageHead head;
    std::string bytes;
};

// The pages of `file`, one after another from its start.
std::vector<Page> pages_of(const std::string& file) {
    std::vector<Page> out;
    for (std::size_t at = 0; at < file.size();) {
        auto head = parse_head(bytes_of(file).subspan(at));
        EXPECT_TRUE(head) << "no page head at " << at;
        // Without a head there is no size to step by, so the walk stops at the first bad page. The
        // length test also keeps read_lacing from reading lacing values past the end of the file.
        if (!head || at + head->head_bytes() > file.size()) break;
        head->read_lacing(bytes_of(file).subspan(at + kHeadBytes));
        EXPECT_LE(at + head->size(), file.size());
        out.push_back({*head, file.substr(at, head->size())});
        at += head->size();
    }
    return out;
}

// Works in two passes over real files: each page is checked alone, then runs of pages are rebuilt
// with lay_out and compared with the original bytes.
TEST(OggPages, PagesFfmpegWritesParseAndLayOutAgainByteForByte) {
    testing::TempDir dir;
    // A comment of 70,000 bytes makes ffmpeg lay its packet across pages of 255 segments.
    const std::string big_comment = "comment=" + std::string(70000, 'x');
    for (const char* codec : {"libvorbis", "libopus", "flac", "libspeex"})
        for (const bool big : {false, true}) {
            SCOPED_TRACE(std::string(codec) + (big ? " with a long comment" : ""));
            const auto path = dir / "a.ogg";
            std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi"};
            args.insert(args.end(),
                        {"-i", "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "1", "-c:a", codec});
            if (big) args.insert(args.end(), {"-metadata", big_comment});
            args.insert(args.end(), {"-f", "ogg", path.string()});
            ASSERT_TRUE(testing::run_tool(args));
            std::ifstream in(path, std::ios::binary);
            const std::string file(std::istreambuf_iterator<char>(in), {});
            const std::vector<Page> pages = pages_of(file);
            ASSERT_GE(pages.size(), 3u);
            EXPECT_EQ(pages.front().head.flags, kFirstPage);
            EXPECT_TRUE(pages.back().head.flags & kLastPage);
            bool continued = false;
            for (std::size_t i = 0; i < pages.size(); ++i) {
                const Page& p = pages[i];
                EXPECT_EQ(p.head.version, 0);
                EXPECT_EQ(p.head.sequence, i);
                EXPECT_TRUE(checksum_right(bytes_of(p.bytes))) << "page " << i;
                std::string zeroed = p.bytes;
                // Checks the rule behind checksum_right by another route: the checksum of the page
                // with bytes 22 to 25 zeroed must equal the one stored there.
                zeroed.replace(22, 4, 4, '\0');
                EXPECT_EQ(crc(zeroed), p.head.checksum) << "page " << i;
                std::string damaged = p.bytes;
                // Flips a single bit, which a CRC detects wherever it falls. The page fails even
                // if the middle lies in the checksum field itself.
                damaged[damaged.size() / 2] ^= 0x10;
                EXPECT_FALSE(checksum_right(bytes_of(damaged))) << "page " << i;
                continued = continued || (p.head.flags & kContinued);
            }
            // Only the long comment should need a page that goes on with an earlier packet. This
            // also proves that the long case really exercises continuation.
            EXPECT_EQ(continued, big);
            // Each run of pages carrying one packet across them, laid out again from their segments.
            for (std::size_t i = 0; i < pages.size();) {
                std::size_t j = i + 1;
                // lay_out fills each page to 255 segments before it starts another, so pages can
                // be rebuilt together only where the earlier one is full and the next continues
                // it. A page cut short by the muxer ends its run and is laid out by itself.
                while (j < pages.size() && pages[j - 1].head.segments == kMaxSegments &&
                       (pages[j].head.flags & kContinued))
                    ++j;
                std::vector<std::uint8_t> lacing;
                std::string data, run;
                for (std::size_t k = i; k < j; ++k) {
                    const PageHead& h = pages[k].head;
                    const auto sizes = h.segment_sizes();
                    lacing.insert(lacing.end(), sizes.begin(), sizes.end());
                    // Strips the head and lacing values, leaving just the segment bytes that
                    // lay_out expects in `data`.
                    data += pages[k].bytes.substr(h.head_bytes());
                    run += pages[k].bytes;
                }
                // The serial, sequence and opening flags come from the run's first page, the
                // granule and closing flag from its last, matching the way lay_out applies them.
                const PageHead& first = pages[i].head;
                const PageHead& last = pages[j - 1].head;
                const Framing f{.serial = first.serial,
                                .sequence = first.sequence,
                                .continued = (first.flags & kContinued) != 0,
                                .first = (first.flags & kFirstPage) != 0,
                                .granule = last.granule,
                                .last = (last.flags & kLastPage) != 0};
                EXPECT_EQ(lay_out(f, lacing, data), run) << "pages " << i << " to " << j - 1;
                i = j;
            }
        }
}

TEST(OggPages, PacketsLaidAcrossPages) {
    // The sizes sit around the 255 boundary: an empty packet still takes one segment, and an exact
    // multiple needs a closing 0.
    const struct {
        std::size_t bytes;
        std::vector<std::uint8_t> lacing;
    } packets[] = {{0, {0}}, {254, {254}}, {255, {255, 0}}, {600, {255, 255, 90}}};
    for (const auto& p : packets) {
        std::vector<std::uint8_t> lacing;
        add_packet(lacing, p.bytes);
        EXPECT_EQ(lacing, p.lacing) << p.bytes;
    }

    // An identification header alone on the stream's first page, then a packet of 70,000 bytes
    // and one of 10.
    std::vector<std::uint8_t> lacing;
    std::string data(30, 'i');
    add_packet(lacing, 30);
    add_packet(lacing, 70000);
    data += std::string(70000, 'c');
    add_packet(lacing, 10);
    data += std::string(10, 's');
    // The packets take 1, 275 and 1 segments, as 70,000 is 274 * 255 + 130. With the first segment
    // kept alone and 255 on the second page, 277 - 1 - 255 = 21 remain for the third.
    const std::string laid =
        lay_out({.serial = 77, .sequence = 5, .first = true, .alone = 1, .granule = 9, .last = true}, lacing, data);
    const std::vector<Page> pages = pages_of(laid);
    ASSERT_EQ(pages.size(), 3u);
    // A packet ends on the first page, but it is not the final one, so its granule is 0. No packet
    // ends on the second, and the third takes the granule given, 9.
    const struct {
        std::uint8_t flags;
        std::uint64_t granule;
        std::size_t segments;
    } want[] = {{kFirstPage, 0, 1}, {0, kNoGranule, 255}, {kContinued | kLastPage, 9, 21}};
    std::string body;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PageHead& h = pages[i].head;
        EXPECT_EQ(h.flags, want[i].flags) << i;
        EXPECT_EQ(h.granule, want[i].granule) << i;
        EXPECT_EQ(h.segments, want[i].segments) << i;
        EXPECT_EQ(h.serial, 77u);
        EXPECT_EQ(h.sequence, 5 + i);
        EXPECT_TRUE(checksum_right(bytes_of(pages[i].bytes)));
        body += pages[i].bytes.substr(h.head_bytes());
    }
    // The joined bodies must give back the input, so no byte is lost, repeated or moved at a page
    // break.
    EXPECT_EQ(body, data);
}

TEST(OggPages, NoHeadWhereNoPageStarts) {
    // The smallest head that parses: 27 bytes with a segment count of zero.
    const std::string head = "OggS" + std::string(23, '\0');
    EXPECT_TRUE(parse_head(bytes_of(head)));
    EXPECT_FALSE(parse_head(bytes_of(head).first(kHeadBytes - 1)));
    EXPECT_FALSE(parse_head(bytes_of("OggT" + head.substr(4))));
    // A page too short to hold a checksum is reported as wrong, not read past its end.
    EXPECT_FALSE(checksum_right(bytes_of(head).first(kHeadBytes - 1)));
}

}  // namespace
}  // namespace quorvel::ogg
