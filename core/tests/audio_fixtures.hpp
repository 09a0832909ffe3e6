#pragma once
// Real audio files for the tests (core/testing/audio_files.hpp makes them), failing the test
// when they cannot be made.
#include <gtest/gtest.h>
// Tests reach into these formats' own tags beside the ones the maker includes.
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/testing/audio_files.hpp"

namespace quorvel::testing {

// Encodes `seconds` of a sine tone into `out`; the encoder follows the extension. `alac`
// makes ALAC in an MP4 container whatever the extension.
inline void make_audio(const std::filesystem::path& out, double seconds = 1.0, bool alac = false, int rate = 44100) {
    const Signal tone{{"sine=frequency=440"}, seconds, rate};
    std::optional<std::vector<std::string>> options;
    if (alac) options = encoder_options("alac");
    ASSERT_TRUE(encode_audio(out, tone, options)) << "no encoder, or it failed, for " << out;
}

// Writes the fields (TagLib property names such as "TITLE", "TRACKNUMBER", "REPLAYGAIN_TRACK_GAIN")
// and pictures into a file in the format's own tag.
inline void tag_file(const std::filesystem::path& path, const std::map<std::string, std::string>& fields,
                     const std::vector<FixturePicture>& pics = {}) {
    ASSERT_TRUE(write_tags(path, fields, pics)) << path;
}

}  // namespace quorvel::testing
