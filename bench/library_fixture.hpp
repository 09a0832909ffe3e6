#pragma once
// The benchmarks' music library on disk: real audio files in album folders (artist / "year -
// album" / "NN - title.ext"), encoded by ffmpeg and tagged by TagLib through
// core/testing/audio_files.hpp, as the tests' audio files are. Titles and names with and
// without accents and other scripts, album artists, compilations, two-disc albums, ReplayGain,
// MusicBrainz ids, comments, lyrics, embedded covers on most albums, and a few untagged albums
// whose numbered file names carry the artist and title. The same seed gives the same library.
//
// Two sizes of file: the full one (scan_bench's repeatable library, about 1.3 MB of audio per
// file, one duration per format) and the short one (memory_bench's and startup_bench's 100,000
// files: a second or two of audio, four durations per format, a smaller cover, about 30 KB a
// file), which keeps a library of 100,000 files to a few GB. Each format is encoded once per
// duration; every file is a copy of one of those, tagged anew, on several threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/tags/tags.hpp"
#include "core/testing/audio_files.hpp"

namespace quorvel::bench {

// A fixed pseudo-random sequence, so every fixture is the same.
struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
};

inline const std::vector<std::string> kWords = {
    "Night", "River",   "Golden", "Echo",   "Silver",   "Morning", "Shadow", "Fire",   "Ocean",   "Dream",
    "Stone", "Light",   "Winter", "Summer", "Electric", "Velvet",  "Paper",  "Glass",  "Thunder", "Garden",
    "Café",  "Mañana",  "Niño",   "Straße", "Über",     "Corazón", "Señor",  "Éclair", "Größe",   "Fjörd",
    "Σοφία", "Ωκεανός", "Москва", "Звезда", "東京",     "夜明け",  "서울",   "Ĳssel",  "Łódź",    "Þór",
    "Blue",  "Red",     "Wild",   "Quiet",  "Lost",     "Young",   "Broken", "Hollow", "Bright",  "Distant"};
inline const std::vector<std::string> kGenres = {"Rock",    "Jazz",      "Electronic", "Pop",          "Folk",
                                                 "Hip-Hop", "Classical", "Metal",      "Soul",         "Ambient",
                                                 "Blues",   "Reggae",    "Country",    "Música Latina"};

inline std::string words(Rng& r, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += kWords[r.below(kWords.size())];
    }
    return s;
}

inline std::string hex_id(Rng& r) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
        s += kHex[r.below(16)];
    }
    return s;
}

// No separators or characters that file systems refuse.
inline std::string safe_name(std::string s) {
    for (auto& c : s)
        if (c == '/' || c == '\\' || c == ':' || c == '?' || c == '*' || c == '"') c = '_';
    return s;
}

enum class FixtureFiles { full, short_ };

struct FixtureFormat {
    const char* ext;
    std::vector<std::string> encode;  // ffmpeg output options
    double seconds;                   // full size
    double short_seconds;             // short size, before the duration's factor
};
inline const std::vector<FixtureFormat> kFixtureFormats = {
    {"mp3", {"-c:a", "libmp3lame", "-b:a", "160k"}, 75, 1.2},
    {"flac", {"-c:a", "flac"}, 14, 0.25},
    {"m4a", {"-c:a", "aac", "-b:a", "160k", "-f", "ipod"}, 75, 1.2},
    {"ogg", {"-c:a", "libvorbis", "-q:a", "5", "-f", "ogg"}, 75, 1.2},
    {"opus", {"-c:a", "libopus", "-b:a", "128k"}, 90, 1.5},
};
// The short files' durations, as factors of the format's short duration.
inline constexpr double kShortFactors[] = {0.5, 0.8, 1.2, 1.7};

struct TrackPlan {
    std::filesystem::path path;
    size_t source = 0;                         // index into the encoded sources
    std::map<std::string, std::string> props;  // TagLib property names; empty: no tags at all
    bool cover = false;
};

// One source per format (full), or one per format and duration (short): format f, duration d
// is source f * 4 + d.
inline std::vector<TrackPlan> plan_fixture(const std::filesystem::path& root, size_t albums, FixtureFiles size) {
    namespace fs = std::filesystem;
    Rng r{0x5eed5ca9ULL};
    std::vector<std::string> artists;
    for (size_t i = 0; i < std::max<size_t>(albums / 3, 1); ++i) artists.push_back(words(r, 1 + r.below(3)));
    std::vector<TrackPlan> plan;
    plan.reserve(albums * 10);
    constexpr size_t kDurations = std::size(kShortFactors);
    for (size_t a = 0; a < albums; ++a) {
        const size_t format = a % kFixtureFormats.size();
        const std::string artist = artists[r.below(artists.size())];
        const std::string album = words(r, 1 + r.below(4));
        const std::string genre = kGenres[r.below(kGenres.size())];
        const int year = 1960 + static_cast<int>(r.below(65));
        const bool compilation = a % 17 == 3;
        const bool untagged = a % 23 == 5;
        const bool two_discs = a % 11 == 4;
        const bool no_album_artist = a % 7 == 2;
        const bool gain = r.chance(70), mbid = r.chance(50), cover = r.chance(70);
        const std::string release_id = hex_id(r);
        const std::string album_artist = compilation ? "Various Artists" : artist;
        fs::path folder = root / safe_name(album_artist) / safe_name(std::to_string(year) + " - " + album);
        for (int t = 1; t <= 10; ++t) {
            const std::string title = words(r, 1 + r.below(5));
            const std::string track_artist = compilation ? artists[r.below(artists.size())] : artist;
            TrackPlan p;
            // The full library keeps the draws it always had: the short one's duration comes
            // from the place of the track, not from the sequence.
            p.source = size == FixtureFiles::full ? format : format * kDurations + (a * 7 + size_t(t) * 3) % kDurations;
            p.cover = cover && !untagged;
            char num[8];
            std::snprintf(num, sizeof num, "%02d", t);
            if (untagged) {
                p.path = folder / safe_name(std::string(num) + " - " + track_artist + " - " + title + "." +
                                            kFixtureFormats[format].ext);
                plan.push_back(std::move(p));
                continue;
            }
            p.path = folder / safe_name(std::string(num) + " - " + title + "." + kFixtureFormats[format].ext);
            int disc = two_discs && t > 5 ? 2 : 1;
            int number = two_discs ? (t - 1) % 5 + 1 : t;
            p.props = {{"TITLE", title},
                       {"ARTIST", track_artist},
                       {"ALBUM", album},
                       {"GENRE", genre},
                       {"DATE", std::to_string(year)},
                       {"TRACKNUMBER", std::to_string(number) + "/" + (two_discs ? "5" : "10")},
                       {"DISCNUMBER", std::to_string(disc)}};
            if (!no_album_artist) p.props["ALBUMARTIST"] = album_artist;
            if (compilation) p.props["COMPILATION"] = "1";
            if (r.chance(30)) p.props["COMPOSER"] = artists[r.below(artists.size())];
            if (r.chance(25)) p.props["COMMENT"] = "Ripped from " + words(r, 2);
            if (r.chance(10)) {
                std::string lyrics;
                for (int l = 0; l < 24; ++l) lyrics += words(r, 6) + "\n";
                p.props["LYRICS"] = lyrics;
            }
            if (gain) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%.2f dB", -12.0 + static_cast<double>(r.below(1400)) / 100);
                p.props["REPLAYGAIN_TRACK_GAIN"] = buf;
                std::snprintf(buf, sizeof buf, "%.6f", 0.5 + static_cast<double>(r.below(5000)) / 10000);
                p.props["REPLAYGAIN_TRACK_PEAK"] = buf;
                p.props["REPLAYGAIN_ALBUM_GAIN"] = "-7.10 dB";
                p.props["REPLAYGAIN_ALBUM_PEAK"] = "0.998000";
            }
            if (mbid) {
                p.props["MUSICBRAINZ_TRACKID"] = hex_id(r);
                p.props["MUSICBRAINZ_ALBUMID"] = release_id;
            }
            plan.push_back(std::move(p));
        }
    }
    return plan;
}

// The file a finished fixture holds (hidden, not audio: a scan passes over it): a folder
// without it was left half made.
inline std::filesystem::path fixture_stamp(const std::filesystem::path& root) { return root / ".fixture-complete"; }

// Writes the library of `albums` albums of 10 tracks into `root` (which must be empty or
// absent) on `threads` threads; prints what it made. False when something could not be made.
inline bool make_library_fixture(const std::filesystem::path& root, size_t albums, FixtureFiles size,
                                 size_t threads = 4) {
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
        std::fprintf(stderr, "fixture: %s is not empty\n", root.c_str());
        return false;
    }
    // The encoded sources live beside the fixture, not in it, so the scan never sees them.
    fs::path work = root;
    work += ".sources";
    fs::create_directories(work);
    fs::create_directories(root);
    const auto t0 = Clock::now();
    // TagLib's lazily built tables are filled before several threads use it.
    core::prepare_taglib();

    std::vector<fs::path> sources;
    for (const auto& f : kFixtureFormats) {
        std::vector<double> durations;
        if (size == FixtureFiles::full)
            durations = {f.seconds};
        else
            for (double k : kShortFactors) durations.push_back(f.short_seconds * k);
        for (size_t d = 0; d < durations.size(); ++d) {
            fs::path out = work / ("source" + std::to_string(d) + "." + f.ext);
            // Music-like content: a chord over quiet noise, so lossless files stay large as real ones do.
            const testing::Signal chord{
                {"sine=frequency=220", "sine=frequency=277", "anoisesrc=color=pink:amplitude=0.08"}, durations[d]};
            if (!testing::encode_audio(out, chord, f.encode)) {
                std::fprintf(stderr, "fixture: ffmpeg could not make %s\n", out.c_str());
                return false;
            }
            sources.push_back(out);
        }
    }
    fs::path cover = work / "cover.jpg";
    const std::string cover_size = size == FixtureFiles::full ? "600x600" : "240x240";
    if (!testing::run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=" + cover_size, "-frames:v", "1", "-q:v", "4", cover.string()})) {
        std::fprintf(stderr, "fixture: ffmpeg could not make the cover\n");
        return false;
    }
    std::string jpeg;
    {
        std::ifstream in(cover, std::ios::binary);
        jpeg.assign(std::istreambuf_iterator<char>(in), {});
    }

    const std::vector<TrackPlan> plan = plan_fixture(root, albums, size);
    std::atomic<size_t> next{0};
    std::atomic<size_t> bad{0};
    std::vector<std::thread> pool;
    for (size_t w = 0; w < std::max<size_t>(threads, 1); ++w)
        pool.emplace_back([&] {
            for (;;) {
                size_t i = next.fetch_add(1);
                if (i >= plan.size()) return;
                const TrackPlan& p = plan[i];
                std::error_code e;
                fs::create_directories(p.path.parent_path(), e);
                bool ok = fs::copy_file(sources[p.source], p.path, fs::copy_options::overwrite_existing, e);
                if (ok && (!p.props.empty() || p.cover)) {
                    std::vector<testing::FixturePicture> pics;
                    if (p.cover) pics.push_back({true, jpeg});
                    ok = testing::write_tags(p.path, p.props, pics);
                }
                if (!ok) {
                    std::fprintf(stderr, "fixture: could not write %s\n", p.path.c_str());
                    ++bad;
                }
            }
        });
    for (auto& t : pool) t.join();
    fs::remove_all(work, ec);

    uintmax_t total = 0;
    for (const auto& p : plan) total += fs::file_size(p.path, ec);
    std::printf("fixture: %zu files, %.2f GB, in %s (%.0f s)\n", plan.size(), static_cast<double>(total) / 1e9,
                root.c_str(), std::chrono::duration<double>(Clock::now() - t0).count());
    if (bad != 0) return false;
    std::ofstream(fixture_stamp(root)) << plan.size() << " files\n";
    return true;
}

// The short library of `albums` albums at `root`, made there first when it is not: a folder
// that holds something else, or a fixture left half made, is refused rather than added to.
inline bool ensure_short_fixture(const std::filesystem::path& root, size_t albums, size_t threads) {
    std::error_code ec;
    if (std::filesystem::exists(fixture_stamp(root), ec)) return true;
    if (std::filesystem::exists(root, ec) && !std::filesystem::is_empty(root, ec)) {
        std::fprintf(stderr, "fixture: %s holds files but no finished fixture (remove it to make one)\n", root.c_str());
        return false;
    }
    std::printf("making the library of %zu files in %s (once; later runs reuse it)\n", albums * 10, root.c_str());
    std::fflush(stdout);
    return make_library_fixture(root, albums, FixtureFiles::short_, threads);
}

}  // namespace quorvel::bench
