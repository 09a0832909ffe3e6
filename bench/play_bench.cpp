// play_bench FILE [pairs]
// The whole playback pipeline as fast as it can go (decode, resample to 48 kHz, replay gain,
// equaliser on, a 5 s crossfade into a second item of the same file, soft clip), next to ffmpeg
// decoding and resampling the same file twice with soxr. Both sides are timed the same way: as a
// whole process from its start to its exit (the pipeline runs in a child process of this
// program, set-up included). The runs go in interleaved pairs (pipeline, ffmpeg, ffmpeg on one
// thread, then again), each pair gives the ratio of the time per second of audio, and the
// medians are printed next to the goals (>= 150x real time, <= 1.5x ffmpeg's time).
// play_bench --make-fixture FILE writes the 5-minute 44.1 kHz stereo FLAC the goals are set on.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio/dsp.hpp"
#include "audio/engine.hpp"

extern char** environ;

namespace qa = quorvel::audio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRealTimeGoal = 150, kRatioGoal = 1.5;

// The pipeline itself, as the child process runs it; the seconds of audio it produced.
double run_pipeline(const std::string& path) {
    auto shared = std::make_shared<qa::PlayerShared>();
    qa::Engine engine(shared, [](const auto&, const auto&) { return qa::AudioOutput::inert(48000); });

    qa::PlayerSettings s;
    s.crossfade_ms = 5000;
    s.rg_mode = qa::RgMode::Track;
    s.eq.enabled = true;
    s.eq.preamp_db = -2.0f;
    s.eq.gains_db = qa::eq_preset_gains("rock");
    qa::PlayerCommand settings = qa::PlayerCommand::Settings{s};

    qa::QueueItem a;
    a.path = path;
    a.id = 1;
    a.album_id = 1;
    a.track_no = 1;
    a.rg_track_gain = -4.5f;
    a.rg_track_peak = 0.98f;
    qa::QueueItem b = a;
    b.id = 2;
    b.album_id = 2;  // another album, so the two crossfade
    qa::PlayerCommand load = qa::PlayerCommand::Load{{a, b}, 0, 0, true};

    engine.execute(settings);
    engine.execute(load);
    while (!shared->ended.load()) {
        engine.fill_loop();
        {
            // The output's part, without its real-time pace.
            std::lock_guard lock(engine.ring().reader_mutex);
            const std::size_t n = engine.ring().readable();
            engine.ring().consume(n);
            shared->frames_played.fetch_add(n / 2);
        }
        engine.check_end_of_queue();
    }
    return double(engine.frames_written()) / 48000;
}

// Runs a program to its end with its standard output in `out_file`; its wall-clock seconds, or
// a negative value when it failed.
double timed(std::vector<std::string> args, const char* out_file) {
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto t1 = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(t1 - t0).count();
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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--pipeline-only") == 0) {
        const double audio = run_pipeline(argv[2]);
        std::printf("%.6f\n", audio);
        return audio > 0 ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--make-fixture") == 0) {
        // Pink noise under two drifting tones: it compresses about as badly as music does.
        std::vector<std::string> args = {
            "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
            "anoisesrc=color=pink:amplitude=0.25:sample_rate=44100:duration=300", "-f", "lavfi", "-i",
            "sine=frequency=220:sample_rate=44100:duration=300", "-f", "lavfi", "-i",
            "sine=frequency=331:sample_rate=44100:duration=300", "-filter_complex",
            "[0][1][2]amix=inputs=3:normalize=0,pan=stereo|c0=c0|c1=0.8*c0,aformat=sample_fmts=s16", "-c:a", "flac",
            "-y", argv[2]};
        return timed(args, "/dev/null") > 0 ? 0 : 1;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: play_bench FILE [pairs]\n       play_bench --make-fixture FILE\n");
        return 2;
    }
    const std::string path = argv[1];
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const double item_s = probe_seconds(path);
    if (item_s <= 0) {
        std::fprintf(stderr, "play_bench: cannot read the duration of %s\n", path.c_str());
        return 1;
    }
    const std::string self = std::string(argv[0]);
    char out_file[] = "/tmp/play-bench-XXXXXX";
    const int fd = ::mkstemp(out_file);
    if (fd < 0) return 1;
    ::close(fd);

    std::vector<double> ours_x, ff_x, ff1_x, ratio, ratio1;
    double audio_s = 0;
    for (int i = 0; i < pairs; ++i) {
        const double ours = timed({self, "--pipeline-only", path}, out_file);
        std::ifstream in(out_file);
        in >> audio_s;
        const double ff = timed(ffmpeg_args(path, false), "/dev/null");
        const double ff1 = timed(ffmpeg_args(path, true), "/dev/null");
        if (ours <= 0 || audio_s <= 0 || ff <= 0 || ff1 <= 0) {
            std::fprintf(stderr, "play_bench: a run failed (pipeline %.3f s, ffmpeg %.3f s / %.3f s)\n", ours, ff, ff1);
            ::unlink(out_file);
            return 1;
        }
        // Time per second of audio on each side.
        const double ours_per = ours / audio_s, ff_per = ff / (2 * item_s), ff1_per = ff1 / (2 * item_s);
        ours_x.push_back(1 / ours_per);
        ff_x.push_back(1 / ff_per);
        ff1_x.push_back(1 / ff1_per);
        ratio.push_back(ours_per / ff_per);
        ratio1.push_back(ours_per / ff1_per);
    }
    ::unlink(out_file);
    const double x = median(ours_x), r = median(ratio), r1 = median(ratio1);
    std::printf("file: %s (%.1f s), %d interleaved pairs, whole processes, medians\n", path.c_str(), item_s, pairs);
    std::printf("pipeline (2 items, 5 s crossfade, %.1f s of audio): %.0fx real time (goal >= %.0fx: %s)\n", audio_s, x,
                kRealTimeGoal, x >= kRealTimeGoal ? "met" : "not met");
    std::printf("ffmpeg -af aresample=48000:resampler=soxr, the file twice: %.0fx real time (default threads), "
                "%.0fx (-threads 1)\n",
                median(ff_x), median(ff1_x));
    std::printf("time per second of audio, pipeline / ffmpeg: %.2f (goal <= %.1f: %s); pipeline / ffmpeg -threads 1: %.2f\n",
                r, kRatioGoal, r <= kRatioGoal ? "met" : "not met", r1);
    return 0;
}
