// play_driver FILE: the whole playback pipeline over FILE as a whole process, for play_bench to
// time beside ffmpeg: two items of the file with a 5 s crossfade between them (another album each),
// decoded, resampled to 48 kHz, replay gain, the "rock" equaliser with its preamp, soft clip, and
// the ring taken as fast as it fills (the output's part without its real-time pace). Prints the
// seconds of audio produced.
#include <cstdio>

#include "audio/dsp.hpp"
#include "audio/engine.hpp"

namespace qa = quorvel::audio;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: play_driver FILE\n");
        return 2;
    }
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
    a.path = argv[1];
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
            quorvel::MutexLock lock(engine.ring().reader_mutex);
            const std::size_t n = engine.ring().readable();
            engine.ring().consume(n);
            shared->frames_played.fetch_add(n / 2);
        }
        engine.check_end_of_queue();
    }
    const double seconds = double(engine.frames_written()) / 48000;
    std::printf("%.6f\n", seconds);
    return seconds > 0 ? 0 : 1;
}
