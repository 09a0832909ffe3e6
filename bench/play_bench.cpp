// play_bench FILE [rounds]
// The whole playback pipeline as fast as it can go (decode, resample to 48 kHz, replay gain,
// equaliser on, a 5 s crossfade into a second item of the same file, soft clip), next to ffmpeg
// decoding and resampling the same file twice with soxr. Both sides are measured the same way: as
// whole processes from start to exit (the pipeline is play_driver, a program of ours that links
// only the audio layer, as ffmpeg links only its libraries), by the wall clock and by the
// processor time (user + system) the kernel counted for each, so that ffmpeg's extra threads
// neither flatter nor hurt it. The runs go in interleaved rounds (pipeline, ffmpeg, ffmpeg on one
// thread, each round starting one further on); each round gives the ratios of the time per second
// of audio, and the medians are printed next to the goals (>= 150x real time; playback processor
// time <= 1.5x ffmpeg's).
//
// play_bench --seek FILE... [--reps N]
// Seeks through the audio thread's steps (an Engine with an output that takes nothing), at 1, 15
// and 29 minutes (those the file has): the time from the Seek command until the ring holds what
// the output plays next (0.36 s of audio), warm (the file in the page cache) and cold (the file's
// pages dropped before each seek), in place (the item being decoded) and opened anew (as when the
// heard item is not the one being decoded, during a crossfade); medians of N (default 9),
// positions interleaved, with the worst beside them, next to the goals (<= 30 ms warm, <= 100 ms
// cold), and beside those the cold time of reading the file up to the position, the disk's share
// of a seek that walks the frames before it.
//
// play_bench --ogg DIR [--driver PATH] [--reps N]
// Ogg files whose comment packets FFmpeg must not see, made in DIR. The resident peak of
// play_driver (a whole process, as above) over a 4 s Vorbis file whose comment packet goes on over
// 8,000,000 pages without a segment (216 MB), beside the same file without those pages, medians of
// N runs (default 3) interleaved, next to the goal (no more than 16 MB above the plain file's);
// --driver measures another build's play_driver (main's, for the figure before a change). Then,
// in this process through the decoding source, chained files of a plain 4 s link and a second 4 s
// link with none, 10,000 or 100,000 comments: the slowest single read of 1,024 frames (the one
// that crosses into the second link) and the frames played, medians of N, next to the goal (the
// slowest read under 50 ms; every frame of both links).
//
// play_bench --slow-next DIR [--reps N]
// A next file slow to open while the current one plays. The real engine (an Engine driven as the
// audio thread drives it: a wait of 4 ms, the output supervision, the fill loop, the end-of-queue
// check, on a thread of its own) and, on another thread, an output of ours that takes 480 frames
// (10 ms) every 10 ms by the clock, as the silent clock does, and counts the frames it wanted and
// the ring did not hold: the underruns. The queue: an 8 s FLAC, then a Matroska file whose tags
// FFmpeg turns into its dictionary for about 0.8 s as it opens (the tag count is found by timing
// opens of it, made in DIR). With crossfade off and with a 3 s crossfade, N runs each (default 5),
// interleaved; printed for each, median and worst: the silence while the first file plays (before
// the change: the song cut), the gap at the change (silence between the first file's last frame
// and the next one's first, or where the fade begins), and the underruns counted. Goals: no
// silence before the change, no gap at it.
//
// play_bench --stuck DIR [--driver PATH] [--reps N]
// A song whose file stops answering mid-song, as a drive that hangs does: every read of it from
// 2 s in waits in the read for good (made at the system call, below the whole file layer, so
// that whatever the player does with the file, its decoding is stuck), then another song, in the
// real player (Player on the silent clock). Once a read of it waits there and the position has
// stood still for half a second (the ring has drained: silence), the time from each command to
// its effect in the status: Pause (not playing), Play (playing), Next (the other song heard).
// Each run is a process of its own (stuck_driver, built beside the benchmarks: a player stuck for
// good is left behind with it); N runs (default 5), medians and worst, beside the goal (<= 200 ms
// each), with whether the read was still waiting at the end. A command with no effect within
// 20 s is printed as such. --driver runs another build's stuck_driver (bench/README.md says how
// to build it against a build without this benchmark).
//
// play_bench --make-fixture FILE writes the 5-minute 44.1 kHz stereo FLAC the playback goals are
// set on; play_bench --make-seek-fixtures DIR writes the same signal, 30 minutes long, in every
// catalogued format with a seek of its own (mp3, flac, m4a, ogg, opus, aac, wv, ape, mpc, wav).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine.hpp"
#include "audio/source.hpp"
#include "audio/tests/fixtures.hpp"
#include "base/ogg/pages.hpp"
#include "bench/whole_process.hpp"

namespace qa = quorvel::audio;
using quorvel::bench::beside_self;
using quorvel::bench::load_text;
using quorvel::bench::median;
using quorvel::bench::ProcessRun;
using quorvel::bench::run_process;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRealTimeGoal = 150, kRatioGoal = 1.5, kSeekGoalMs = 30, kColdSeekGoalMs = 100;

// Takes everything in the ring as the output would, without its real-time pace.
void drain(qa::Engine& engine, qa::PlayerShared& shared) {
    quorvel::MutexLock lock(engine.ring().reader_mutex);
    const std::size_t n = engine.ring().readable();
    engine.ring().consume(n);
    shared.frames_played.fetch_add(n / 2);
}

qa::Engine make_engine(const std::shared_ptr<qa::PlayerShared>& shared) {
    return qa::Engine(shared, [](const auto&, const auto&) { return qa::AudioOutput::inert(48000); });
}

std::vector<std::string> ffmpeg_args(const std::string& path, bool one_thread) {
    // The input twice over, as the pipeline plays it twice.
    std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    if (one_thread) a.insert(a.end(), {"-threads", "1", "-filter_threads", "1"});
    a.insert(a.end(), {"-stream_loop", "1", "-i", path, "-vn", "-af", "aresample=48000:resampler=soxr", "-f", "f32le",
                       "-y", "/dev/null"});
    return a;
}

// Seconds of audio in the file, from ffprobe.
double probe_seconds(const std::string& path) {
    std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    char buf[64] = {0};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    buf[n] = 0;
    return std::atof(buf);
}

const char* verdict(bool met) { return met ? "met" : "not met"; }

int play_main(const std::string& path, int rounds) {
    const double item_s = probe_seconds(path);
    if (item_s <= 0) {
        std::fprintf(stderr, "play_bench: cannot read the duration of %s\n", path.c_str());
        return 1;
    }
    char out_file[] = "/tmp/play-bench-XXXXXX";
    const int fd = ::mkstemp(out_file);
    if (fd < 0) return 1;
    ::close(fd);

    const std::string load_before = load_text();
    const std::vector<std::string> ours_args = {beside_self("play_driver"), path};
    // Per second of audio, each side: wall and processor milliseconds.
    std::vector<double> ours_wall, ours_cpu, ff_wall, ff_cpu, ff1_wall, ff1_cpu;
    std::vector<double> r_cpu, r1_cpu, r_wall, r1_wall;
    double audio_s = 0;
    for (int i = 0; i < rounds; ++i) {
        // The three runs of a round in turn, each round starting one further on.
        std::optional<ProcessRun> runs[3];
        for (int k = 0; k < 3; ++k) {
            const int which = (k + i) % 3;
            runs[which] = which == 0 ? run_process(ours_args, out_file) : run_process(ffmpeg_args(path, which == 2));
        }
        std::ifstream in(out_file);
        in >> audio_s;
        if (!runs[0] || !runs[1] || !runs[2] || audio_s <= 0) {
            std::fprintf(stderr, "play_bench: a run failed (pipeline %s, ffmpeg %s, ffmpeg -threads 1 %s)\n",
                         runs[0] ? "ok" : "failed", runs[1] ? "ok" : "failed", runs[2] ? "ok" : "failed");
            ::unlink(out_file);
            return 1;
        }
        const ProcessRun &ours = *runs[0], &ff = *runs[1], &ff1 = *runs[2];
        const double ff_audio = 2 * item_s;
        ours_wall.push_back(ours.wall_ms / audio_s);
        ours_cpu.push_back(ours.cpu_ms / audio_s);
        ff_wall.push_back(ff.wall_ms / ff_audio);
        ff_cpu.push_back(ff.cpu_ms / ff_audio);
        ff1_wall.push_back(ff1.wall_ms / ff_audio);
        ff1_cpu.push_back(ff1.cpu_ms / ff_audio);
        r_cpu.push_back(ours_cpu.back() / ff_cpu.back());
        r1_cpu.push_back(ours_cpu.back() / ff1_cpu.back());
        r_wall.push_back(ours_wall.back() / ff_wall.back());
        r1_wall.push_back(ours_wall.back() / ff1_wall.back());
    }
    ::unlink(out_file);
    const double x = 1000 / median(ours_wall), rc = median(r_cpu);
    std::printf("file: %s (%.1f s), %d interleaved rounds, whole processes, medians; load %s (before), %s (after)\n",
                path.c_str(), item_s, rounds, load_before.c_str(), load_text().c_str());
    std::printf(
        "pipeline (play_driver: 2 items, 5 s crossfade, %.1f s of audio): %.0fx real time (goal >= %.0fx: %s)\n",
        audio_s, x, kRealTimeGoal, verdict(x >= kRealTimeGoal));
    std::printf("per second of audio, wall / processor (user + system) ms:\n");
    std::printf("  pipeline                                      %6.3f / %6.3f\n", median(ours_wall), median(ours_cpu));
    std::printf("  ffmpeg -af aresample=48000:resampler=soxr    %6.3f / %6.3f\n", median(ff_wall), median(ff_cpu));
    std::printf("  the same, -threads 1 -filter_threads 1       %6.3f / %6.3f\n", median(ff1_wall), median(ff1_cpu));
    std::printf("playback processor time / ffmpeg's: %.2f (goal <= %.1f: %s); / ffmpeg -threads 1's: %.2f\n", rc,
                kRatioGoal, verdict(rc <= kRatioGoal), median(r1_cpu));
    std::printf("wall time / ffmpeg's: %.2f; / ffmpeg -threads 1's: %.2f\n", median(r_wall), median(r1_wall));
    return 0;
}

// Drops the file's pages from the page cache, so that the next read comes from the disk.
void drop_cached(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Reads the file from its start up to `bytes` as a walk over its frames does (256 KiB at a time),
// the pages dropped first: the disk's share of a cold seek that walks there. Milliseconds.
double cold_read_ms(const std::string& path, std::int64_t bytes) {
    drop_cached(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<char> buf(256 * 1024);
    const auto t0 = Clock::now();
    for (std::int64_t at = 0; at < bytes;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n <= 0) break;
        at += n;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::close(fd);
    return ms;
}

struct SeekTimes {
    std::vector<double> warm_in_place, warm_anew, cold_in_place, cold_anew, cold_read;
};

int seek_main(const std::vector<std::string>& files, int reps) {
    std::printf("seek: from the command until the ring holds the next 0.36 s; medians of %d; load %s\n", reps,
                load_text().c_str());
    std::printf("%-28s %8s  %10s %10s  %10s %10s  %13s  %8s %8s  %s\n", "file", "at", "in place", "cold", "anew",
                "cold", "worst w/cold", "read to", "worst", "(ms; goal <= 30 ms warm, <= 100 ms cold)");
    bool warm_met = true, cold_met = true;
    for (const std::string& path : files) {
        const double secs = probe_seconds(path);
        if (secs <= 0) {
            std::fprintf(stderr, "play_bench: cannot read the duration of %s\n", path.c_str());
            return 1;
        }
        std::vector<std::int64_t> at;
        for (std::int64_t m : {1, 15, 29}) {
            if (m * 60 + 10 < secs) at.push_back(m * 60'000);
        }
        if (at.empty()) at.push_back(static_cast<std::int64_t>(secs * 500));
        std::vector<SeekTimes> times(at.size());
        const auto file_bytes = static_cast<double>(std::filesystem::file_size(path));

        auto shared = std::make_shared<qa::PlayerShared>();
        qa::Engine engine = make_engine(shared);
        qa::QueueItem item;
        item.path = path;
        item.id = 1;
        auto timed_ms = [&](qa::PlayerCommand c) {
            const auto t0 = Clock::now();
            engine.execute(c);
            engine.fill_loop();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            drain(engine, *shared);
            return ms;
        };
        auto load_at = [&](std::int64_t ms) { return qa::PlayerCommand{qa::PlayerCommand::Load{{item}, 0, ms, true}}; };
        auto seek_to = [&](std::int64_t ms) { return qa::PlayerCommand{qa::PlayerCommand::Seek{ms}}; };
        // Cold: the file's pages dropped before each seek. Opened anew, the item knows nothing of
        // the file (the case of a first seek far into it); in place, the item being decoded from
        // the start keeps what its earlier seeks found, so that each starts from the start again.
        for (int r = 0; r < reps; ++r) {
            for (std::size_t k = 0; k < at.size(); ++k) {
                const std::size_t i = (k + static_cast<std::size_t>(r)) % at.size();
                drop_cached(path);
                times[i].cold_anew.push_back(timed_ms(load_at(at[i])));
                timed_ms(load_at(0));
                drop_cached(path);
                times[i].cold_in_place.push_back(timed_ms(seek_to(at[i])));
                const double share = static_cast<double>(at[i]) / (secs * 1000);
                times[i].cold_read.push_back(cold_read_ms(path, static_cast<std::int64_t>(file_bytes * share)));
            }
        }
        timed_ms(load_at(0));
        for (int r = 0; r < reps; ++r) {
            for (std::size_t k = 0; k < at.size(); ++k) {
                const std::size_t i = (k + static_cast<std::size_t>(r)) % at.size();
                times[i].warm_anew.push_back(timed_ms(load_at(at[i])));
                const std::size_t j = (i + 1) % at.size();  // in place, from another position
                times[j].warm_in_place.push_back(timed_ms(seek_to(at[j])));
            }
        }
        // What the status says after a seek: the position reached is the one asked for.
        qa::PlayerCommand last = seek_to(at.back());
        engine.execute(last);
        const auto st = qa::status_of(*shared);
        const std::string name = std::filesystem::path(path).filename().string();
        for (std::size_t i = 0; i < at.size(); ++i) {
            const SeekTimes& t = times[i];
            const double in_place = median(t.warm_in_place), anew = median(t.warm_anew);
            const double cold_in_place = median(t.cold_in_place), cold_anew = median(t.cold_anew);
            auto worst_of = [](const std::vector<double>& a, const std::vector<double>& b) {
                return std::max(*std::max_element(a.begin(), a.end()), *std::max_element(b.begin(), b.end()));
            };
            const double worst_warm = worst_of(t.warm_in_place, t.warm_anew);
            const double worst_cold = worst_of(t.cold_in_place, t.cold_anew);
            const bool warm = in_place <= kSeekGoalMs && anew <= kSeekGoalMs;
            const bool cold = cold_in_place <= kColdSeekGoalMs && cold_anew <= kColdSeekGoalMs;
            warm_met = warm_met && warm;
            cold_met = cold_met && cold;
            std::printf("%-28s %5lld min  %10.2f %10.2f  %10.2f %10.2f  %6.1f/%6.1f  %8.2f %8.1f  warm %s, cold %s\n",
                        name.c_str(), static_cast<long long>(at[i] / 60'000), in_place, cold_in_place, anew, cold_anew,
                        worst_warm, worst_cold, median(t.cold_read),
                        *std::max_element(t.cold_read.begin(), t.cold_read.end()), verdict(warm), verdict(cold));
        }
        if (std::llabs(st.position_ms - at.back()) > 200)
            std::printf("  (the status said %lld ms after a seek to %lld ms)\n", static_cast<long long>(st.position_ms),
                        static_cast<long long>(at.back()));
    }
    std::printf("medians of %d seeks each, interleaved; goal <= %.0f ms warm: %s; <= %.0f ms cold: %s; load %s\n", reps,
                kSeekGoalMs, verdict(warm_met), kColdSeekGoalMs, verdict(cold_met), load_text().c_str());
    return 0;
}

// What an output of ours heard while a queue played: every 10 ms tick that found fewer than 480
// frames in the ring, with the output's position (frames played) where the ring ran dry.
struct Shortfall {
    std::uint64_t at = 0;
    std::uint64_t frames = 0;
};

struct SlowNextRun {
    // Silence played where the ring ran dry before the next file's first frame, right at it (the
    // first file played to its end, or to where the fade begins), and after it.
    double before_ms = 0, at_ms = 0, after_ms = 0;
    int underruns = 0;  // ticks short of frames, up to 1 s after the change
    bool changed = false;
};

// The 8 s FLAC and the Matroska file slow to open, in `dir`; the latter's tags are grown until an
// open of it takes about 0.8 s (FFmpeg's work on them is quadratic).
bool make_slow_next_files(const std::filesystem::path& dir, std::filesystem::path& playing,
                          std::filesystem::path& slow) {
    std::filesystem::create_directories(dir);
    playing = dir / "playing.flac";
    slow = dir / "slow.mka";
    if (!std::filesystem::exists(playing)) qa::test::sine(playing, 8.0, 48000);
    double tags = 6000;
    for (int round = 0; round < 6; ++round) {
        qa::test::mka_with_tags(slow, 4.0, static_cast<std::size_t>(tags));
        const auto t0 = Clock::now();
        auto src = qa::Source::open(slow.string(), 48000);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!src) {
            std::fprintf(stderr, "play_bench: %s with %.0f tags did not open: %s\n", slow.c_str(), tags,
                         src.error().message.c_str());
            tags *= 0.6;
            continue;
        }
        std::printf("slow file: %.0f tags, opened in %.0f ms\n", tags, s * 1000);
        if (s > 0.6 && s < 1.0) return std::filesystem::exists(playing);
        tags *= std::clamp(std::sqrt(0.8 / std::max(s, 0.01)), 0.5, 3.0);
    }
    return false;
}

SlowNextRun slow_next_run(const std::filesystem::path& playing, const std::filesystem::path& slow,
                          std::uint32_t crossfade_ms) {
    auto shared = std::make_shared<qa::PlayerShared>();
    qa::Engine engine = make_engine(shared);
    qa::PlayerSettings settings;
    settings.crossfade_ms = crossfade_ms;
    settings.rg_mode = qa::RgMode::Off;
    qa::PlayerCommand set = qa::PlayerCommand::Settings{settings};
    engine.execute(set);
    qa::QueueItem a, b;
    a.path = playing.string();
    a.id = 1;
    b.path = slow.string();
    b.id = 2;
    qa::PlayerCommand load = qa::PlayerCommand::Load{{a, b}, 0, 0, true};
    engine.execute(load);
    engine.fill_loop();

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> change_at{0};  // where the next file begins; 0 until known
    std::vector<Shortfall> short_ticks;
    std::thread audio([&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(engine.wait_time());
            engine.supervise();
            engine.fill_loop();
            engine.check_end_of_queue();
            quorvel::MutexLock lock(shared->track_changes_mutex);
            if (shared->track_changes.size() >= 2) change_at.store(shared->track_changes[1].start_frame);
        }
    });
    constexpr std::uint64_t kTick = 480;
    const auto give_up = Clock::now() + std::chrono::seconds(40);
    for (auto next = Clock::now(); Clock::now() < give_up;) {
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
        const std::uint64_t played = shared->frames_played.load();
        const std::uint64_t c = change_at.load();
        if (c > 0 && played >= c + 48000) break;
        std::uint64_t took = 0;
        {
            quorvel::MutexLock lock(engine.ring().reader_mutex);
            took = std::min<std::uint64_t>(engine.ring().readable() / 2, kTick);
            engine.ring().consume(2 * took);
            shared->frames_played.fetch_add(took);
        }
        if (took < kTick) short_ticks.push_back({played + took, kTick - took});
    }
    stop.store(true);
    audio.join();
    SlowNextRun r;
    const std::uint64_t c = change_at.load();
    r.changed = c > 0;
    for (const Shortfall& f : short_ticks) {
        ++r.underruns;
        double& where = !r.changed || f.at < c ? r.before_ms : f.at == c ? r.at_ms : r.after_ms;
        where += static_cast<double>(f.frames) / 48.0;
    }
    return r;
}

int slow_next_main(const std::filesystem::path& dir, int reps) {
    std::filesystem::path playing, slow;
    if (!make_slow_next_files(dir, playing, slow)) {
        std::fprintf(stderr, "play_bench: could not make a file that opens in about 0.8 s in %s\n", dir.c_str());
        return 1;
    }
    std::printf(
        "slow next file: the real engine, an output of ours taking 10 ms every 10 ms; %d runs each, "
        "interleaved; load %s\n"
        "silence heard (ms; median, worst): before the next file's first frame (the first file cut), at it "
        "(gapless: the gap; crossfade: the first file cut where the fade was due), after it\n",
        reps, load_text().c_str());
    const std::uint32_t fades[] = {0, 3000};
    std::vector<SlowNextRun> runs[2];
    for (int r = 0; r < reps; ++r)
        for (int k = 0; k < 2; ++k) {
            const int which = (k + r) % 2;
            runs[which].push_back(slow_next_run(playing, slow, fades[which]));
        }
    bool met = true;
    for (int k = 0; k < 2; ++k) {
        std::vector<double> before, at, after, under;
        int unchanged = 0;
        for (const SlowNextRun& x : runs[k]) {
            before.push_back(x.before_ms);
            at.push_back(x.at_ms);
            after.push_back(x.after_ms);
            under.push_back(x.underruns);
            unchanged += !x.changed;
        }
        auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
        const bool ok = worst(before) == 0 && worst(at) == 0 && worst(after) == 0 && unchanged == 0;
        met = met && ok;
        std::printf(
            "crossfade %4u ms: before %6.1f / %6.1f, at %6.1f / %6.1f, after %6.1f / %6.1f; underruns %3.0f "
            "/ %3.0f%s; goal none: %s\n",
            fades[k], median(before), worst(before), median(at), worst(at), median(after), worst(after), median(under),
            worst(under), unchanged ? " (the next file never began in some runs)" : "", verdict(ok));
    }
    std::printf("load %s (after)\n", load_text().c_str());
    return met ? 0 : 1;
}

// The song whose file stops answering (20 s of 16-bit PCM: its reads come every third of a second)
// and the song after it, in `dir`.
bool make_stuck_files(const std::filesystem::path& dir, std::filesystem::path& song, std::filesystem::path& next) {
    std::filesystem::create_directories(dir);
    song = dir / "song.wav";
    next = dir / "next.flac";
    if (!std::filesystem::exists(song)) qa::test::sine(song, 20.0, 48000, "-c:a pcm_s16le", 440);
    if (!std::filesystem::exists(next)) qa::test::sine(next, 8.0, 48000);
    return std::filesystem::exists(song) && std::filesystem::exists(next);
}

int stuck_main(const std::filesystem::path& dir, const std::string& driver, int reps) {
    std::filesystem::path song, next;
    if (!make_stuck_files(dir, song, next)) {
        std::fprintf(stderr, "play_bench: could not make the files in %s\n", dir.c_str());
        return 1;
    }
    constexpr double kGoalMs = 200;
    std::printf(
        "a song whose file stops answering 2 s in (every read of it hangs), then another, on the real player "
        "(silent clock), %s; %d runs, each a process; load %s\n",
        driver.c_str(), reps, load_text().c_str());
    const char* names[] = {"pause", "play", "next"};
    std::vector<double> ms[3];
    int no_effect[3] = {0, 0, 0}, unmeasured[3] = {0, 0, 0}, stuck = 0, never_held = 0;
    const std::string out = (dir / "stuck_driver.out").string();
    for (int r = 0; r < reps; ++r) {
        const auto run = run_process({driver, song.string(), next.string()}, out);
        std::ifstream in(out);
        std::string word;
        in >> word;
        if (!run || word != "stuck") {
            std::string why;
            std::getline(in, why);
            std::printf("run %d: not stuck:%s\n", r + 1, why.empty() ? " the driver failed" : why.c_str());
            continue;
        }
        ++stuck;
        double t[3];
        int held = 0;
        in >> t[0] >> t[1] >> t[2] >> held;
        if (held < 1) ++never_held;  // a read of the song came back meanwhile
        for (int k = 0; k < 3; ++k) {
            if (t[k] == -2.0)
                ++unmeasured[k];
            else if (t[k] < 0)
                ++no_effect[k];
            else
                ms[k].push_back(t[k]);
        }
    }
    bool met = stuck == reps && never_held == 0;
    for (int k = 0; k < 3; ++k) {
        if (unmeasured[k])
            std::printf("%-6s not timed in %d runs: the pause before it never took effect\n", names[k], unmeasured[k]);
        if (ms[k].empty()) {
            if (no_effect[k])
                std::printf("%-6s no effect within 20 s in %d of %d runs\n", names[k], no_effect[k], stuck);
            met = false;
            continue;
        }
        const double worst = *std::max_element(ms[k].begin(), ms[k].end());
        const bool ok = worst <= kGoalMs && no_effect[k] == 0;
        met = met && ok;
        std::printf("%-6s from the command to its effect: %7.1f ms (worst %7.1f)%s; goal <= %.0f ms: %s\n", names[k],
                    median(ms[k]), worst, no_effect[k] ? " (no effect in some runs)" : "", kGoalMs, verdict(ok));
    }
    if (never_held) std::printf("in %d runs the song's read came back before the end\n", never_held);
    std::printf("stuck in %d of %d runs; load %s (after)\n", stuck, reps, load_text().c_str());
    return met ? 0 : 1;
}

// Pink noise under two drifting tones: it compresses about as badly as music does.
std::vector<std::string> fixture_args(double seconds) {
    const std::string d = std::to_string(static_cast<int>(seconds));
    return {"ffmpeg",
            "-hide_banner",
            "-loglevel",
            "error",
            "-nostdin",
            "-f",
            "lavfi",
            "-i",
            "anoisesrc=color=pink:amplitude=0.25:sample_rate=44100:duration=" + d,
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=220:sample_rate=44100:duration=" + d,
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=331:sample_rate=44100:duration=" + d,
            "-filter_complex",
            "[0][1][2]amix=inputs=3:normalize=0,pan=stereo|c0=c0|c1=0.8*c0,aformat=sample_fmts=s16"};
}

int make_seek_fixtures(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::string wav = (dir / "seek-30min.wav").string();
    auto args = fixture_args(1800);
    args.insert(args.end(), {"-y", wav});
    if (!run_process(args)) return 1;
    struct Out {
        const char* name;
        std::vector<std::string> cmd;  // {in} and {out} replaced
    } outs[] = {
        {"seek-30min.mp3",
         {"ffmpeg", "-loglevel", "error", "-y", "-i", "{in}", "-c:a", "libmp3lame", "-b:a", "192k", "{out}"}},
        {"seek-30min.flac", {"ffmpeg", "-loglevel", "error", "-y", "-i", "{in}", "{out}"}},
        {"seek-30min.m4a",
         {"ffmpeg", "-loglevel", "error", "-y", "-i", "{in}", "-c:a", "aac", "-b:a", "192k", "{out}"}},
        {"seek-30min.ogg", {"ffmpeg", "-loglevel", "error", "-y", "-i", "{in}", "-c:a", "libvorbis", "{out}"}},
        {"seek-30min.opus",
         {"ffmpeg", "-loglevel", "error", "-y", "-i", "{in}", "-c:a", "libopus", "-b:a", "128k", "{out}"}},
        {"seek-30min.aac",
         {"ffmpeg", "-loglevel", "error", "-y", "-i", "{in}", "-c:a", "aac", "-b:a", "192k", "-f", "adts", "{out}"}},
        {"seek-30min.wv", {"ffmpeg", "-loglevel", "error", "-y", "-i", "{in}", "-c:a", "wavpack", "{out}"}},
        {"seek-30min.ape", {"java", "-jar", "/usr/share/java/jmac.jar", "c2", "{in}", "{out}"}},
        {"seek-30min.mpc", {"mpcenc", "--silent", "--overwrite", "{in}", "{out}"}},
    };
    for (auto& o : outs) {
        for (auto& a : o.cmd) {
            if (a == "{in}") a = wav;
            if (a == "{out}") a = (dir / o.name).string();
        }
        if (!run_process(o.cmd)) std::fprintf(stderr, "play_bench: could not write %s\n", o.name);
    }
    return 0;
}

std::string load_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ogg pages of one stream.
struct OggPage {
    std::uint8_t flags = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::vector<std::uint8_t> lacing;
    std::string body;
};
void put_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
std::string page_bytes(const OggPage& p, std::uint32_t seq) {
    std::string b = "OggS";
    b += '\0';
    b += static_cast<char>(p.flags);
    put_le(b, p.granule, 8);
    put_le(b, p.serial, 4);
    put_le(b, seq, 4);
    put_le(b, 0, 4);
    b += static_cast<char>(p.lacing.size());
    b.append(p.lacing.begin(), p.lacing.end());
    b += p.body;
    const std::uint32_t crc = quorvel::ogg::crc(b);
    for (int i = 0; i < 4; ++i) b[22 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
    return b;
}
std::vector<OggPage> parse_pages(const std::string& in) {
    std::vector<OggPage> pages;
    for (std::size_t at = 0; at + 27 <= in.size() && in.compare(at, 4, "OggS") == 0;) {
        OggPage p;
        p.flags = static_cast<std::uint8_t>(in[at + 5]);
        std::memcpy(&p.granule, in.data() + at + 6, 8);
        std::memcpy(&p.serial, in.data() + at + 14, 4);
        const auto n = static_cast<std::uint8_t>(in[at + 26]);
        std::size_t len = 0;
        for (std::size_t i = 0; i < n; ++i) len += p.lacing.emplace_back(static_cast<std::uint8_t>(in[at + 27 + i]));
        p.body = in.substr(at + 27 + n, len);
        at += 27 + n + len;
        pages.push_back(std::move(p));
    }
    return pages;
}
// A 4 s stereo Vorbis encoding of a sine at 48 kHz, as ffmpeg writes it.
std::optional<std::string> vorbis_link(const std::filesystem::path& dir, int freq) {
    const auto path = dir / ("link-" + std::to_string(freq) + ".ogg");
    if (!run_process({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "sine=frequency=" + std::to_string(freq) + ":sample_rate=48000:duration=4", "-ac", "2", "-c:a",
                      "libvorbis", "-f", "ogg", path.string()}))
        return std::nullopt;
    return load_file(path);
}
// The link `in` with its comment packet of `comments` comments, laid out on pages of its own
// after the identification header's, and, with `spread`, that many pages without a segment
// inside it after its first 255 bytes; the setup header and the audio pages follow as they were.
void write_link(std::ofstream& out, const std::string& in, std::size_t comments, std::uint64_t spread = 0) {
    const auto pages = parse_pages(in);
    std::vector<std::string> packets;
    std::string part;
    std::size_t audio = 0;
    for (std::size_t pg = 0; pg < pages.size() && packets.size() < 3; ++pg, audio = pg) {
        std::size_t off = 0;
        for (std::uint8_t l : pages[pg].lacing) {
            part.append(pages[pg].body, off, l);
            off += l;
            if (l < 255) packets.push_back(std::exchange(part, {}));
        }
    }
    std::string c = "\x03vorbis";
    put_le(c, 5, 4);
    c += "bench";
    put_le(c, comments, 4);
    for (std::size_t i = 0; i < comments; ++i) {
        const std::string t = "KEY" + std::to_string(i) + "=value " + std::to_string(i);
        put_le(c, t.size(), 4);
        c += t;
    }
    c += '\x01';
    packets[1] = c;
    const std::uint32_t serial = pages[0].serial;
    std::uint32_t seq = 0;
    out << page_bytes(pages[0], seq++);
    for (std::size_t k = 1; k < 3; ++k) {
        const std::string& b = packets[k];
        OggPage p{0, 0, serial, {}, {}};
        for (std::size_t at = 0;; at += 255) {
            if (p.lacing.size() == 255 || (k == 1 && spread > 0 && at == 255)) {
                const bool open = p.lacing.back() == 255;
                if (open) p.granule = ~std::uint64_t{0};
                out << page_bytes(p, seq++);
                if (k == 1 && spread > 0 && at == 255) {
                    const std::string empty = page_bytes(OggPage{1, ~std::uint64_t{0}, serial, {}, {}}, 0);
                    for (std::uint64_t i = 0; i < spread; ++i) out << empty;
                    spread = 0;
                }
                p = OggPage{static_cast<std::uint8_t>(open ? 1 : 0), 0, serial, {}, {}};
            }
            const std::size_t n = std::min<std::size_t>(255, b.size() - at);
            p.lacing.push_back(static_cast<std::uint8_t>(n));
            p.body += b.substr(at, n);
            if (n < 255) break;
        }
        out << page_bytes(p, seq++);
    }
    for (std::size_t pg = audio; pg < pages.size(); ++pg) out << page_bytes(pages[pg], seq++);
}

int ogg_main(const std::filesystem::path& dir, const std::string& driver, int reps) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const auto a = vorbis_link(dir, 440), b = vorbis_link(dir, 660);
    if (!a || !b) {
        std::fprintf(stderr, "play_bench: ffmpeg could not make the links\n");
        return 1;
    }
    auto write = [&](const std::string& name, auto&& body) {
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        body(out);
        return (dir / name).string();
    };
    const std::string plain = write("plain.ogg", [&](std::ofstream& o) { write_link(o, *a, 20); });
    const std::string spread = write("spread.ogg", [&](std::ofstream& o) { write_link(o, *a, 20, 8'000'000); });
    std::printf("resident peak of %s over a comment packet spread over 8,000,000 empty pages (%.0f MB):\n",
                driver.c_str(), double(fs::file_size(spread)) / 1e6);
    std::vector<double> peak_plain, peak_spread;
    std::string said;
    for (int r = 0; r < reps; ++r) {
        for (const auto& [file, peaks] : {std::pair{plain, &peak_plain}, std::pair{spread, &peak_spread}}) {
            const std::string out = (dir / "driver.out").string();
            auto run = run_process({driver, file}, out, true);
            if (!run) {
                std::fprintf(stderr, "play_bench: %s did not run\n", driver.c_str());
                return 1;
            }
            peaks->push_back(run->peak_mb);
            if (file == spread) said = run->exit_code == 0 ? "played " + load_file(out) : "refused (no audio)\n";
        }
    }
    const double extra = median(peak_spread) - median(peak_plain);
    std::printf("  plain %.1f MB, spread %.1f MB: %+.1f MB (goal <= +16 MB) %s; the spread file was %s",
                median(peak_plain), median(peak_spread), extra, extra <= 16 ? "met" : "MISSED", said.c_str());

    std::printf("chained files, a plain 4 s link then a 4 s link with comments, through the source:\n");
    for (std::size_t comments : {std::size_t{0}, std::size_t{10000}, std::size_t{100000}}) {
        const std::string name = "chained-" + std::to_string(comments) + ".ogg";
        const std::string path = write(name, [&](std::ofstream& o) {
            write_link(o, *a, 20);
            write_link(o, *b, comments);
        });
        std::vector<double> slowest, frames;
        for (int r = 0; r < reps; ++r) {
            auto src = qa::Source::open(path, 48000);
            if (!src) {
                std::fprintf(stderr, "play_bench: %s: %s\n", name.c_str(), src.error().message.c_str());
                return 1;
            }
            std::vector<float> out;
            double worst = 0, total = 0;
            for (;;) {
                out.clear();
                const auto t0 = Clock::now();
                const std::size_t n = (*src)->read_chunk(out, 1024);
                worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                total += double(n);
                if (n < 1024) break;
            }
            slowest.push_back(worst);
            frames.push_back(total);
        }
        const double w = median(slowest);
        std::printf("  %6zu comments: slowest read %.2f ms (goal < 50 ms) %s, %.0f frames played (both links: %d)\n",
                    comments, w, w < 50 ? "met" : "MISSED", median(frames), 8 * 48000);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--make-fixture") == 0) {
        auto args = fixture_args(300);
        args.insert(args.end(), {"-c:a", "flac", "-y", argv[2]});
        return run_process(args) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--make-seek-fixtures") == 0) return make_seek_fixtures(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "--ogg") == 0) {
        std::string driver = beside_self("play_driver");
        int reps = 3;
        for (int i = 3; i + 1 < argc; i += 2) {
            if (std::strcmp(argv[i], "--driver") == 0) driver = argv[i + 1];
            if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        }
        return ogg_main(argv[2], driver, reps);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--seek") == 0) {
        std::vector<std::string> files;
        int reps = 9;
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
                reps = std::max(1, std::atoi(argv[++i]));
            else
                files.push_back(argv[i]);
        }
        return seek_main(files, reps);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--slow-next") == 0) {
        int reps = 5;
        if (argc == 5 && std::strcmp(argv[3], "--reps") == 0) reps = std::max(1, std::atoi(argv[4]));
        return slow_next_main(argv[2], reps);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--stuck") == 0) {
        std::string driver = beside_self("stuck_driver");
        int reps = 5;
        for (int i = 3; i + 1 < argc; i += 2) {
            if (std::strcmp(argv[i], "--driver") == 0) driver = argv[i + 1];
            if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
        }
        return stuck_main(argv[2], driver, reps);
    }
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(
            stderr,
            "usage: play_bench FILE [rounds]\n       play_bench --seek FILE... [--reps N]\n"
            "       play_bench --ogg DIR [--driver PATH] [--reps N]\n"
            "       play_bench --slow-next DIR [--reps N]\n       play_bench --stuck DIR [--driver PATH] [--reps N]\n"
            "       play_bench --make-fixture FILE\n       play_bench --make-seek-fixtures DIR\n");
        return 2;
    }
    return play_main(argv[1], argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
}
