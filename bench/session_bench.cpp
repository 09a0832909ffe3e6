// The status thread calls save_session five times a second: what a call costs when nothing is
// due, when the position alone is due and when the queue changed, for a queue of N tracks
// (default 10,000). Prints microseconds per call.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "desktop/session/session.hpp"
#include "desktop/state/app_state.hpp"

using namespace quorvel;
using namespace quorvel::desktop;

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    quorvel::testing::TempDir dir("qv-bench-");
    auto st = std::make_shared<AppState>();
    st->data_dir = dir.path;
    *st->settings.lock() = AppSettings::defaults();
    std::vector<core::Track> queue;
    for (int i = 1; i <= n; ++i) {
        core::Track t;
        t.id = i;
        t.path = "/música/colección/artista " + std::to_string(i % 300) + "/disco/" + std::to_string(i) + ".flac";
        t.tkey = "t1" + std::string(64, 'a');
        queue.push_back(std::move(t));
    }
    st->queue.lock()->replace(std::move(queue), 0, 1);
    int64_t wall = 1'800'000'000'000;
    auto mono = std::chrono::steady_clock::now();
    SessionClocks clocks{[&] { return wall; }, [&] { return mono; }};
    audio::PlayerStatus s;
    s.index = 3;
    s.playing = true;

    auto time = [&](const char* what, int calls, auto&& step) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) step(i);
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / calls;
        std::printf("%-34s %10.2f us/call\n", what, us);
    };
    save_session(*st, s, false, clocks);  // first call writes both files
    std::printf("queue of %d tracks\n", n);
    time("nothing due (same item playing)", 20000, [&](int i) {
        s.position_ms = 200 * i % 10000;
        save_session(*st, s, false, clocks);
    });
    time("position due (forced)", 200, [&](int) { save_session(*st, s, true, clocks); });
    time("queue changed (both files)", 50, [&](int i) {
        // A repeat change raises the queue's revision like any edit, without copying the queue.
        st->queue.lock()->set_repeat(i % 2 ? audio::Repeat::All : audio::Repeat::Off);
        ++wall;
        save_session(*st, s, false, clocks);
    });
    return 0;
}
