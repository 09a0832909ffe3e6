// play_bench FILE: the whole playback pipeline as fast as it can go (decode, resample to 48 kHz,
// replay gain, equaliser on, a crossfade into a second item, soft clip), next to ffmpeg decoding
// and resampling the same file with soxr, timed in the same run.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/dsp.hpp"
#include "audio/engine.hpp"

extern char** environ;

namespace qa = quorvel::audio;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    double wall_s = 0;
    double audio_s = 0;
    double item_s = 0;  // duration of one item
};

Run run_pipeline(const std::string& path) {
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

    const auto t0 = Clock::now();
    engine.execute(settings);
    engine.execute(load);
    double item_s = 0;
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
        if (item_s == 0) {
            std::lock_guard lock(shared->track_changes_mutex);
            if (!shared->track_changes.empty()) item_s = shared->track_changes.front().duration_ms / 1000.0;
        }
    }
    const auto t1 = Clock::now();
    return Run{std::chrono::duration<double>(t1 - t0).count(), double(engine.frames_written()) / 48000, item_s};
}

double run_ffmpeg(const std::string& path) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                     "-i", path, "-af", "aresample=48000:resampler=soxr",
                                     "-f", "f32le", "-y", "/dev/null"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const auto t1 = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: play_bench FILE [repetitions]\n");
        return 2;
    }
    const std::string path = argv[1];
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    Run best{};
    double ff_best = -1;
    for (int i = 0; i < reps; ++i) {
        Run r = run_pipeline(path);
        if (i == 0 || r.wall_s < best.wall_s) best = r;
        const double f = run_ffmpeg(path);
        if (f > 0 && (ff_best < 0 || f < ff_best)) ff_best = f;
    }
    if (best.audio_s <= 0) {
        std::fprintf(stderr, "play_bench: nothing played from %s\n", path.c_str());
        return 1;
    }
    const double ours_x = best.audio_s / best.wall_s;
    std::printf("file: %s (%.1f s per item, best of %d)\n", path.c_str(), best.item_s, reps);
    std::printf("pipeline: %.1f s of audio (2 items, 5 s crossfade) in %.3f s = %.0fx real time\n",
                best.audio_s, best.wall_s, ours_x);
    if (ff_best > 0 && best.item_s > 0) {
        const double ff_x = best.item_s / ff_best;
        std::printf("ffmpeg -af aresample=48000:resampler=soxr: %.1f s in %.3f s = %.0fx real time\n",
                    best.item_s, ff_best, ff_x);
        std::printf("time per second of audio, pipeline / ffmpeg: %.2f\n", ff_x / ours_x);
    } else {
        std::printf("ffmpeg: not run\n");
    }
    return 0;
}
