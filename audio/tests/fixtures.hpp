#pragma once
// Test audio made on the spot with ffmpeg (and the other encoders where ffmpeg has none).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio/player.hpp"
#include "base/testing/tools.hpp"

namespace quorvel::audio::test {

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Writes `path` from an ffmpeg input description, e.g. "-f lavfi -i sine=f=440:r=44100:d=2".
inline void ffmpeg(const std::string& input, const std::filesystem::path& path,
                   const std::string& output_opts = "") {
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + input + " " +
                            output_opts + " '" + path.string() + "'";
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

}  // namespace quorvel::audio::test
