#pragma once
// Test audio made on the spot with ffmpeg (and the other encoders where ffmpeg has none).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "audio/ogg_headers.hpp"
#include "audio/player.hpp"
#include "audio/source.hpp"
#include "base/ogg/pages.hpp"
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
// The 44 bytes of a 16-bit PCM WAV header: `rate`, `channels`, and a data chunk declaring
// `data_bytes` (what follows is the caller's).
inline std::string wav_header(std::uint32_t rate, std::uint16_t channels, std::uint32_t data_bytes) {
    std::string w = "RIFF";
    put_le32(w, data_bytes + 36);
    w += "WAVEfmt ";
    put_le32(w, 16);
    put_le32(w, 1u | std::uint32_t{channels} << 16);  // PCM, then the channel count
    put_le32(w, rate);
    put_le32(w, rate * channels * 2u);
    put_le32(w, std::uint32_t(channels * 2u) | 16u << 16);  // block size, then 16 bits a sample
    w += "data";
    put_le32(w, data_bytes);
    return w;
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

// The Ogg file `in` of one stream made by ffmpeg's encoder `codec` ("libvorbis", "libopus",
// "flac", "libspeex") with a comment packet of `comments` distinct comments, into `file`: its
// header packets after the first are laid out anew on pages of their own (with `share_first_page`,
// from the first page on, after the identification header), then the audio pages follow as ffmpeg
// wrote them, every page with its number and checksum.
inline void relay_ogg(const std::string& in, std::size_t comments, const std::string& codec, std::string& file,
                      bool share_first_page = false) {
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
    // The packets of the stream, each with the page it ends on, up to the end of its headers.
    std::vector<std::pair<std::string, std::size_t>> packets;
    std::string current;
    std::size_t headers = codec == "flac" ? 0 : codec == "libvorbis" ? 3 : 2;
    for (std::size_t pg = 0; pg < pages.size() && (headers == 0 || packets.size() < headers); ++pg) {
        std::size_t off = 0;
        for (unsigned char l : pages[pg].lacing) {
            current += pages[pg].data.substr(off, l);
            off += l;
            if (l == 255) continue;
            packets.emplace_back(std::move(current), pg);
            current.clear();
            // Ogg FLAC's first packet says how many header packets follow it.
            if (codec == "flac" && packets.size() == 1)
                headers = 1 + (std::size_t(static_cast<unsigned char>(packets[0].first[7])) << 8 |
                               static_cast<unsigned char>(packets[0].first[8]));
        }
    }
    ASSERT_GE(packets.size(), headers);
    ASSERT_EQ(packets[0].second, 0u);  // the identification header is alone on the first page
    std::size_t tags = 1;
    if (codec == "flac")
        while (tags < headers && (static_cast<unsigned char>(packets[tags].first[0]) & 0x7f) != 4) ++tags;
    ASSERT_LT(tags, headers);
    const std::string body = vorbis_comments(comments);
    std::string& packet = packets[tags].first;
    if (codec == "libvorbis") {
        packet = "\x03vorbis" + body + "\x01";
    } else if (codec == "libopus") {
        packet = "OpusTags" + body;
    } else if (codec == "flac") {
        ASSERT_LT(body.size(), 1u << 24);
        packet = packet.substr(0, 1) + static_cast<char>(body.size() >> 16) +
                 static_cast<char>((body.size() >> 8) & 0xff) + static_cast<char>(body.size() & 0xff) + body;
    } else {
        packet = body;
    }
    const std::size_t audio = packets[headers - 1].second + 1;  // the first page of audio
    ASSERT_LT(audio, pages.size());
    ASSERT_FALSE(pages[audio].type & 1);
    const std::uint32_t serial = pages[0].serial;
    std::vector<Page> out;
    Page p{0, 0, serial, {}, {}};
    if (share_first_page)
        p = Page{pages[0].type, 0, serial, pages[0].lacing, pages[0].data};
    else
        out.push_back(pages[0]);
    for (std::size_t k = 1; k < headers; ++k) {
        const std::string& b = packets[k].first;
        for (std::size_t at = 0;; at += 255) {
            if (p.lacing.size() == 255) {
                const bool open = p.lacing.back() == 255;
                if (open) p.granule = ~std::uint64_t{0};  // no packet ends on this page
                out.push_back(std::move(p));
                p = Page{static_cast<unsigned char>(open ? 1 : 0), 0, serial, {}, {}};
            }
            const std::size_t n = std::min<std::size_t>(255, b.size() - at);
            p.lacing.push_back(static_cast<unsigned char>(n));
            p.data += b.substr(at, n);
            if (n < 255) break;
        }
    }
    out.push_back(std::move(p));
    out.insert(out.end(), pages.begin() + static_cast<std::ptrdiff_t>(audio), pages.end());
    file.clear();
    for (std::size_t seq = 0; seq < out.size(); ++seq) {
        const Page& q = out[seq];
        std::string page = "OggS";
        page += '\0';
        page += static_cast<char>(q.type);
        page.append(reinterpret_cast<const char*>(&q.granule), 8);
        page.append(reinterpret_cast<const char*>(&q.serial), 4);
        const auto s32 = static_cast<std::uint32_t>(seq);
        page.append(reinterpret_cast<const char*>(&s32), 4);
        page.append(4, '\0');
        page += static_cast<char>(q.lacing.size());
        page.append(q.lacing.begin(), q.lacing.end());
        page += q.data;
        const std::uint32_t crc = ogg::crc(page);
        std::memcpy(page.data() + 22, &crc, 4);
        file += page;
    }
}

// A valid Ogg file of `seconds` at `rate` made by ffmpeg's encoder `codec` whose comment packet
// holds `comments` distinct comments (relay_ogg).
inline void ogg_with_comments(const std::filesystem::path& path, double seconds, std::size_t comments,
                              const std::string& codec, int rate = 48000, bool share_first_page = false) {
    sine(path, seconds, rate, "-c:a " + codec + " -f ogg");
    std::string file;
    relay_ogg(read_bytes(path), comments, codec, file, share_first_page);
    write_bytes(path, file);
}

// A Matroska file of `seconds` of 16-bit mono PCM at 48 kHz whose tags hold `tags` distinct
// simple tags, written here element by element. FFmpeg turns the tags into its dictionary once
// it has read them all, in quadratic time and without reading meanwhile: opening it keeps an
// opener computing past its deadline, out of reach of the deadline on reads.
inline void mka_with_tags(const std::filesystem::path& path, double seconds, std::size_t tags) {
    auto id = [](std::uint32_t v) {
        std::string s;
        for (int shift = 24; shift >= 0; shift -= 8)
            if ((v >> shift) != 0 || shift == 0) s += static_cast<char>((v >> shift) & 0xff);
        return s;
    };
    auto el = [&](std::uint32_t i, const std::string& body) {
        std::string s = id(i) + '\x01';  // an eight-byte size
        for (int shift = 48; shift >= 0; shift -= 8) s += static_cast<char>((body.size() >> shift) & 0xff);
        return s + body;
    };
    auto uint_el = [&](std::uint32_t i, std::uint64_t v) {
        std::string b;
        for (int shift = 56; shift >= 0; shift -= 8)
            if ((v >> shift) != 0 || shift == 0 || !b.empty()) b += static_cast<char>((v >> shift) & 0xff);
        return el(i, b);
    };
    auto float_el = [&](std::uint32_t i, double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, 8);
        std::string b;
        for (int shift = 56; shift >= 0; shift -= 8) b += static_cast<char>((bits >> shift) & 0xff);
        return el(i, b);
    };
    const std::string header =
        el(0x1A45DFA3, uint_el(0x4286, 1) + uint_el(0x42F7, 1) + uint_el(0x42F2, 4) + uint_el(0x42F3, 8) +
                           el(0x4282, "matroska") + uint_el(0x4287, 4) + uint_el(0x4285, 2));
    const std::string info = el(0x1549A966, uint_el(0x2AD7B1, 1000000) + el(0x4D80, "test") + el(0x5741, "test"));
    const std::string tracks =
        el(0x1654AE6B, el(0xAE, uint_el(0xD7, 1) + uint_el(0x73C5, 1) + uint_el(0x83, 2) + el(0x86, "A_PCM/INT/LIT") +
                                    el(0xE1, float_el(0xB5, 48000.0) + uint_el(0x9F, 1) + uint_el(0x6264, 16))));
    std::string simple;
    for (std::size_t i = 0; i < tags; ++i)
        simple += el(0x67C8, el(0x45A3, "KEY" + std::to_string(i)) + el(0x4487, "value " + std::to_string(i)));
    const std::string tag_list = el(0x1254C367, el(0x7373, el(0x63C0, "") + simple));
    std::string blocks;
    const auto frames = static_cast<std::size_t>(seconds * 48000);
    for (std::size_t at = 0; at < frames; at += 4800) {  // 100 ms a block
        std::string b = "\x81";
        const auto ms = static_cast<std::uint16_t>(at / 48);
        b += static_cast<char>(ms >> 8);
        b += static_cast<char>(ms & 0xff);
        b += '\x80';
        for (std::size_t k = at; k < std::min(frames, at + 4800); ++k) {
            const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * double(k) / 48000));
            b += static_cast<char>(v & 0xff);
            b += static_cast<char>((v >> 8) & 0xff);
        }
        blocks += el(0xA3, b);
    }
    const std::string cluster = el(0x1F43B675, uint_el(0xE7, 0) + blocks);
    write_bytes(path, header + el(0x18538067, info + tracks + tag_list + cluster));
}

// Opens a named pipe for writing once, so that a reader blocked opening it goes on (and then
// reads its end). For tests of code that must never block on a pipe: it keeps a failing test from
// hanging instead of failing.
inline void release_fifo_reader(const std::filesystem::path& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

// A read layer the test holds, as a device that stops answering: while held, every read FFmpeg
// makes of `file` waits in it until it is let go. One at a time (the hook is the process's).
// Declared after the player whose reads it holds, so that it lets them go before the player's
// destructor waits for the audio thread (which, before, could wait in the hold itself).
class HeldReads {
public:
    explicit HeldReads(const std::filesystem::path& file) {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        std::lock_guard lock(state().m);
        state().dev = st.st_dev;
        state().ino = st.st_ino;
        state().active = true;
        set_read_hook(&HeldReads::hook);
    }
    ~HeldReads() {
        release();
        std::lock_guard lock(state().m);
        state().active = false;
    }
    HeldReads(const HeldReads&) = delete;
    HeldReads& operator=(const HeldReads&) = delete;

    void hold() {
        std::lock_guard lock(state().m);
        state().holding = true;
    }
    void release() {
        {
            std::lock_guard lock(state().m);
            state().holding = false;
        }
        state().cv.notify_all();
    }
    // Waits (at most `cap`, a bound on failing) until `n` reads wait in the hold.
    bool wait_waiting(int n, std::chrono::seconds cap = std::chrono::seconds(30)) {
        std::unique_lock lock(state().m);
        return state().cv.wait_for(lock, cap, [&] { return state().waiting >= n; });
    }
    int waiting() {
        std::lock_guard lock(state().m);
        return state().waiting;
    }
    // Reads that were held and have come back.
    int returned() {
        std::lock_guard lock(state().m);
        return state().returned;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        dev_t dev = 0;
        ino_t ino = 0;
        bool active = false, holding = false;
        int waiting = 0, returned = 0;
    };
    static State& state() {
        static State s;
        return s;
    }
    static void hook(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        State& s = state();
        std::unique_lock lock(s.m);
        if (!s.active || !s.holding || st.st_dev != s.dev || st.st_ino != s.ino) return;
        ++s.waiting;
        s.cv.notify_all();
        s.cv.wait(lock, [&] { return !s.holding; });
        --s.waiting;
        ++s.returned;
        s.cv.notify_all();
    }
};

}  // namespace quorvel::audio::test
