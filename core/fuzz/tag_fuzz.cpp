// Fuzzing target: the tag and audio-property reader and the embedded-picture list. The first
// byte picks the extension the file is given (the reader chooses its parser by content and
// name) and, for every other run of twelve values, a second read under a bound on what it holds
// small enough that the comment packet of an Ogg file of a few comments is laid out anew; the
// rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/tags/tags.hpp"

namespace {
const char* const kExtensions[] = {"flac", "mp3", "m4a", "ogg", "opus", "wav",
                                   "aiff", "ape", "wv",  "mpc", "aac",  "mp4"};

// The folder the inputs are written to, one per process, removed when the run ends (both
// drivers leave through exit(); a crash leaves it beside its finding).
struct Scratch {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tag_fuzz_" + std::to_string(::getpid()));
    Scratch() { std::filesystem::create_directories(dir); }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::filesystem::path scratch(const char* ext) {
    static const Scratch s;
    return s.dir / (std::string("input.") + ext);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* ext = kExtensions[data[0] % std::size(kExtensions)];
    const auto path = scratch(ext);
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    auto tags = quorvel::core::read_file_tags(path);
    if (tags) {
        // What the reader hands on stays within its bounds.
        for (const auto* t : {&tags->t_title, &tags->t_artist, &tags->t_album, &tags->t_genre, &tags->t_comment})
            if (*t && (t->value().empty() || t->value().size() > quorvel::core::tag_rules::kMaxTextBytes)) std::abort();
        if (tags->codec.empty()) std::abort();
    }
    (void)quorvel::core::read_embedded_picture(path);
    if ((data[0] / std::size(kExtensions)) % 2) {
        quorvel::core::ReadLimits small;
        small.hold = 16 << 10;
        (void)quorvel::core::read_file_tags(path, small);
        (void)quorvel::core::read_embedded_picture(path, small);
    }
    return 0;
}
