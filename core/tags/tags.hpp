#pragma once
// Raw tags and audio properties of one music file, the test for catalogued files and the
// pictures embedded in a file. Every function is safe to call from many threads; the only state
// they share is the budget of memory their reads take from (read_budget.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvel::core {

// What one file holds, exactly as read: no corrections and no display fallbacks.
// Field order follows the library's raw columns.
struct FileTags {
    std::string codec = "?";
    std::optional<std::string> t_title;
    std::optional<std::string> t_artist;
    std::optional<std::string> t_album;
    std::optional<std::string> t_album_artist;
    std::optional<std::string> t_genre;
    std::optional<int32_t> t_year;
    std::optional<uint32_t> t_track;
    std::optional<uint32_t> t_track_total;
    std::optional<uint32_t> t_disc;
    bool t_compilation = false;
    std::optional<std::string> t_composer;
    std::optional<std::string> t_comment;
    std::optional<std::string> t_lyrics;
    std::optional<std::string> mb_recording;
    std::optional<std::string> mb_release;
    std::optional<float> rg_track_gain;
    std::optional<float> rg_track_peak;
    std::optional<float> rg_album_gain;
    std::optional<float> rg_album_peak;
    uint64_t duration_ms = 0;
    std::optional<uint32_t> bitrate;  // kbit/s
    std::optional<uint32_t> sample_rate;
    std::optional<uint8_t> channels;
    std::optional<uint8_t> bits;
    bool lossless = false;
    bool has_art = false;

    bool operator==(const FileTags&) const = default;
};

struct EmbeddedPicture {
    bool front_cover = false;
    std::string data;  // the bytes as stored; callers sniff the image type
};

class ReadBudget;

// What one read may hold: what the library keeps of a file's tags (one picture of up to 32 MiB,
// the bound of a picture file; texts up to 64 KiB a field and lyrics up to 1 MiB, which TagLib
// holds about five times over, tag_hold::kTextCost) and room for the items beside them. A text
// longer than a field keeps is read whole before it is cut, so one of up to about 12 MiB fits
// (a title of 8 MiB is read and its first 64 KiB kept).
inline constexpr uint64_t kMaxReadHold = 64ull << 20;

// What one read of a file may cost before it is given up as unreadable. A real file costs a
// fraction of a second and a few megabytes (its tags, the first frames, a look at its end); a
// file that costs more is damaged or not audio: TagLib searched a sparse 4 GiB ".mp3" for a
// frame for ten minutes. The processor time is the reading thread's, so a busy machine does
// not make a good file fail; the bytes are those read from the file (a raw AAC stream is read
// whole for its length: 512 MiB is nine hours of it at 128 kbit/s).
//
// What the read holds in memory is bounded too, before TagLib reads anything: the tags' headers
// say what each tag will take (tag_hold::foresee), and a file whose tags would take more than
// `hold` is given up with its reason. That much is taken from `budget`, which all reads share,
// and given back when the read ends; a read waits there while the reads before it hold the rest.
struct ReadLimits {
    std::chrono::milliseconds cpu{5000};
    uint64_t bytes = 512ull << 20;
    uint64_t hold = kMaxReadHold;
    ReadBudget* budget = nullptr;  // null: shared_read_budget() (read_budget.hpp)
};

// Reads one file. The error carries the reader's message (for a read given up, which limit it
// passed); nothing is logged here. Only a regular file is read: a named pipe or a device in its
// place is refused without blocking.
Result<FileTags> read_file_tags(const std::filesystem::path& path, const ReadLimits& limits = {});

// True when the extension (ASCII lower-cased) is one of the catalogued ones. A name whose only
// "." is its first character has no extension.
bool is_audio_file(const std::filesystem::path& path);
// The same test on a bare file name.
bool is_audio_name(std::string_view file_name);

// Every picture of every tag, front covers first, larger first; empty when unreadable. Read as
// read_file_tags reads, within the same limits, the pictures held once each among what the read
// holds.
std::vector<EmbeddedPicture> read_embedded_picture(const std::filesystem::path& path, const ReadLimits& limits = {});

// Fills, once per process, the lookup tables that TagLib builds on first use without a lock
// (see tags.cpp). Every function of this module that uses TagLib calls it first; code that
// calls TagLib itself on several threads (the benchmarks' fixture makers) calls it before it
// starts them. Cheap after the first call.
void prepare_taglib();

// The text rules applied to tag items, exposed for the tests and for tag writing.
namespace tag_rules {
// The longest text kept of one tag field, in bytes; lyrics may be longer. A text beyond it (a
// title of megabytes froze the page laying it out) is cut at a code point boundary.
inline constexpr size_t kMaxTextBytes = 64 * 1024;
inline constexpr size_t kMaxLyricsBytes = 1024 * 1024;
void cap_text(std::string& s, size_t max_bytes);
// Trims Unicode White_Space, then NUL characters, at both ends; empty gives nothing.
std::optional<std::string> clean_tag_text(std::string_view s);
// A decimal number fitting 32 bits, optionally with a leading "+"; nothing else.
std::optional<uint32_t> whole_number(std::string_view s);
// "1" or "true" in any case.
bool compilation_flag(std::optional<std::string_view> s);
// A ReplayGain text such as "-6.48 dB" as a 32-bit float.
std::optional<float> parse_gain(std::optional<std::string_view> s);
// The year from the year, recording, original release and release date items.
std::optional<int32_t> pick_year(std::optional<std::string_view> year, std::optional<std::string_view> recording,
                                 std::optional<std::string_view> original, std::optional<std::string_view> release);
}  // namespace tag_rules

}  // namespace quorvel::core
