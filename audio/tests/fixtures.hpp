#pragma once
// Test audio made on the spot with ffmpeg (and the other encoders where ffmpeg has none).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "audio/player.hpp"
#include "base/testing/tools.hpp"

namespace quorvel::audio::test {

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Writes `path` from an ffmpeg input description, e.g. "-f lavfi -i sine=f=440:r=44100:d=2".
inline void ffmpeg(const std::string& input, const std::filesystem::path& path, const std::string& output_opts = "") {
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -nostdin -y " + input + " " + output_opts + " '" + path.string() + "'";
    ASSERT_EQ(run(cmd), 0) << cmd;
}

// A stereo sine of `seconds` at `rate`, encoded by the file's extension.
inline void sine(const std::filesystem::path& path, double seconds, int rate = 48000,
                 const std::string& output_opts = "", int freq = 440) {
    ffmpeg("-f lavfi -i sine=frequency=" + std::to_string(freq) + ":sample_rate=" + std::to_string(rate) +
               ":duration=" + std::to_string(seconds),
           path, "-ac 2 " + output_opts);
}

inline QueueItem item(const std::filesystem::path& path, std::int64_t id,
                      std::optional<std::int64_t> album = std::nullopt,
                      std::optional<std::uint32_t> track = std::nullopt) {
    QueueItem q;
    q.path = path.string();
    q.id = id;
    q.album_id = album;
    q.track_no = track;
    return q;
}

using quorvel::testing::wait_until;

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void put_le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
// `count` distinct "KEY<i>=value <i>" comments, as Vorbis comments count them (vendor first).
inline std::string vorbis_comments(std::size_t count) {
    std::string body;
    put_le32(body, 4);
    body += "test";
    put_le32(body, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::string c = "KEY" + std::to_string(i) + "=value " + std::to_string(i);
        put_le32(body, static_cast<std::uint32_t>(c.size()));
        body += c;
    }
    return body;
}

// A valid FLAC of `seconds` whose comment block holds `comments` distinct comments, written
// after its stream information block.
inline void flac_with_comments(const std::filesystem::path& path, double seconds, std::size_t comments) {
    sine(path, seconds, 44100);
    const std::string in = read_bytes(path);
    ASSERT_EQ(in.compare(0, 4, "fLaC"), 0);
    std::vector<std::pair<int, std::string>> blocks;
    std::size_t at = 4;
    for (bool last = false; !last;) {
        ASSERT_LE(at + 4, in.size());
        const auto h = static_cast<unsigned char>(in[at]);
        const std::size_t len = (std::size_t(static_cast<unsigned char>(in[at + 1])) << 16) |
                                (std::size_t(static_cast<unsigned char>(in[at + 2])) << 8) |
                                static_cast<unsigned char>(in[at + 3]);
        last = h & 0x80;
        if ((h & 0x7f) != 4) blocks.emplace_back(h & 0x7f, in.substr(at + 4, len));
        at += 4 + len;
    }
    blocks.insert(blocks.begin() + 1, {4, vorbis_comments(comments)});
    std::string out = "fLaC";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::string& b = blocks[i].second;
        ASSERT_LT(b.size(), 1u << 24);
        out += static_cast<char>(blocks[i].first | (i + 1 == blocks.size() ? 0x80 : 0));
        out += static_cast<char>((b.size() >> 16) & 0xff);
        out += static_cast<char>((b.size() >> 8) & 0xff);
        out += static_cast<char>(b.size() & 0xff);
        out += b;
    }
    write_bytes(path, out + in.substr(at));
}

// A valid MP3 of `seconds` behind an ID3v2.4 tag of `frames` distinct TXXX frames (ffmpeg's own
// small tag follows it).
inline void mp3_with_txxx(const std::filesystem::path& path, double seconds, std::size_t frames) {
    sine(path, seconds, 44100);
    auto syncsafe = [](std::size_t v) {
        return std::string{static_cast<char>((v >> 21) & 0x7f), static_cast<char>((v >> 14) & 0x7f),
                           static_cast<char>((v >> 7) & 0x7f), static_cast<char>(v & 0x7f)};
    };
    std::string body;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::string payload = "\x03D" + std::to_string(i) + std::string(1, '\0') + "value " + std::to_string(i);
        body += "TXXX" + syncsafe(payload.size()) + std::string(2, '\0') + payload;
    }
    ASSERT_LT(body.size(), 1u << 28);
    write_bytes(path, std::string("ID3\x04\x00\x00", 6) + syncsafe(body.size()) + body + read_bytes(path));
}

// The CRC of an Ogg page (polynomial 0x04c11db7, unreflected, starting at 0).
inline std::uint32_t ogg_crc(std::string_view page) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (unsigned char c : page) crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xff];
    return crc;
}

// A valid Ogg Opus file of `seconds` whose tag packet holds `comments` distinct comments: its
// pages are laid out anew after the identification header, with their numbers and checksums.
inline void opus_with_comments(const std::filesystem::path& path, double seconds, std::size_t comments) {
    sine(path, seconds, 48000, "-c:a libopus");
    const std::string in = read_bytes(path);
    struct Page {
        unsigned char type;
        std::uint64_t granule;
        std::uint32_t serial;
        std::vector<unsigned char> lacing;
        std::string data;
    };
    std::vector<Page> pages;
    for (std::size_t at = 0; at < in.size();) {
        ASSERT_EQ(in.compare(at, 4, "OggS"), 0);
        Page p;
        p.type = static_cast<unsigned char>(in[at + 5]);
        std::memcpy(&p.granule, in.data() + at + 6, 8);
        std::memcpy(&p.serial, in.data() + at + 14, 4);
        const auto nseg = static_cast<unsigned char>(in[at + 26]);
        std::size_t len = 0;
        for (int i = 0; i < nseg; ++i) {
            p.lacing.push_back(static_cast<unsigned char>(in[at + 27 + i]));
            len += p.lacing.back();
        }
        p.data = in.substr(at + 27 + nseg, len);
        at += 27 + nseg + len;
        pages.push_back(std::move(p));
    }
    // Page 0 holds the identification header; the tag packet starts on page 1 and the audio on
    // the first page after it that does not continue a packet.
    std::size_t audio = 2;
    while (audio < pages.size() && (pages[audio].type & 1)) ++audio;
    const std::uint32_t serial = pages[0].serial;
    std::string tags = "OpusTags" + vorbis_comments(comments);
    std::vector<Page> out{pages[0]};
    for (std::size_t at = 0; at <= tags.size();) {
        Page p{static_cast<unsigned char>(at > 0 ? 1 : 0), 0, serial, {}, {}};
        while (p.lacing.size() < 255 && at <= tags.size()) {
            const std::size_t n = std::min<std::size_t>(255, tags.size() - at);
            p.lacing.push_back(static_cast<unsigned char>(n));
            p.data += tags.substr(at, n);
            at += n;
            if (n < 255) {
                at = tags.size() + 1;  // the packet has ended
                break;
            }
        }
        if (at <= tags.size()) p.granule = ~std::uint64_t{0};  // no packet ends on this page
        out.push_back(std::move(p));
    }
    out.insert(out.end(), pages.begin() + static_cast<std::ptrdiff_t>(audio), pages.end());
    std::string file;
    for (std::size_t seq = 0; seq < out.size(); ++seq) {
        const Page& p = out[seq];
        std::string page = "OggS";
        page += '\0';
        page += static_cast<char>(p.type);
        page.append(reinterpret_cast<const char*>(&p.granule), 8);
        page.append(reinterpret_cast<const char*>(&p.serial), 4);
        const auto s32 = static_cast<std::uint32_t>(seq);
        page.append(reinterpret_cast<const char*>(&s32), 4);
        page.append(4, '\0');
        page += static_cast<char>(p.lacing.size());
        page.append(p.lacing.begin(), p.lacing.end());
        page += p.data;
        const std::uint32_t crc = ogg_crc(page);
        std::memcpy(page.data() + 22, &crc, 4);
        file += page;
    }
    write_bytes(path, file);
}

// Opens a named pipe for writing once, so that a reader blocked opening it goes on (and then
// reads its end). For tests of code that must never block on a pipe: it keeps a failing test from
// hanging instead of failing.
inline void release_fifo_reader(const std::filesystem::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

}  // namespace quorvel::audio::test
