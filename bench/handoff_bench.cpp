// handoff_bench [HANDOFFS]
// Playback handed back and forth HANDOFFS times (default 20) between two real programs of one
// sync group, each with its LAN server on 127.0.0.1, under a private display and two session
// buses, driven through WebDriver as the tests drive them. Each hand-off is the `handoff` command
// on the paused program, as soon as it holds the playing program's fresh now-playing record (the
// paused program is often restarted within a status tick of its pause). For each it measures:
// - pause: from the command until the program taken over from is paused (the time both play);
// - offset: where the taking program plays against where the other stopped, at the moment of
//   the pause (0 is a seamless hand-off; a stale now-playing record shows as seconds).
// Prints median and worst of both, next to the design's figure for the pause (a notice is taken
// within about a second of its arrival) and the load before and after.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/gui_session.hpp"
#include "bench/whole_process.hpp"
#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

json ok_of(Driver& d, const std::string& cmd, const json& args = json::object()) {
    json r = d.invoke(cmd, args);
    return r.is_object() && r.contains("ok") ? r["ok"] : json();
}

struct Side {
    std::unique_ptr<Fixture> fixture;
    std::unique_ptr<Driver> driver;
    std::string id;
    int port = 0;
};

// One program of the group with a library of one long song (so twenty hand-offs stay in it).
bool start_side(Side& s, std::unique_ptr<SecondBus>* bus) {
    s.fixture = std::make_unique<Fixture>();
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=900", "-c:a", "flac", "-metadata", "title=Long Song",
            "-metadata", "artist=Artist L", "-metadata", "album=Album L", (s.fixture->music / "long.flac").string()});
    std::ofstream(s.fixture->data / "sync.key", std::ios::binary) << std::string(32, '\x2a');
    program_environment(s.fixture->data, s.fixture->music);
    if (bus) *bus = std::make_unique<SecondBus>();
    s.driver = std::make_unique<Driver>();
    if (bus) (*bus)->restore();
    if (!s.driver->ok()) return false;
    if (!eventually([&] { return s.fixture->track_count() == 5; }, 180s)) return false;
    json st;
    if (!eventually(
            [&] {
                st = ok_of(*s.driver, "sync_status");
                return st.is_object() && st.value("lanPort", json()).is_number();
            },
            60s))
        return false;
    s.id = st["device"].get<std::string>();
    s.port = st["lanPort"].get<int>();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int handoffs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // A private display and session bus first: the bench runs itself again inside them.
    if (!quorvel::bench::inside_gui_session(argc, argv, QUORVEL_GUI_SESSION_SCRIPT)) return 1;
    g_setenv("QUORVEL_LAN_ADDR", "127.0.0.1", TRUE);
    g_setenv("QUORVEL_LAN_PORT", "0", TRUE);
    const std::string load_before = load_average();

    Side a, b;
    std::unique_ptr<SecondBus> bus;
    if (!start_side(a, nullptr) || !start_side(b, &bus)) {
        std::fprintf(stderr, "handoff_bench: the two programs did not start\n");
        return 1;
    }
    // Each knows the other's address (as pairing leaves it).
    ok_of(*a.driver, "lan_add_peer", {{"addr", "127.0.0.1:" + std::to_string(b.port)}});
    ok_of(*b.driver, "lan_add_peer", {{"addr", "127.0.0.1:" + std::to_string(a.port)}});
    const int64_t album = a.fixture->album_of("Long Song");
    ok_of(*a.driver, "play_album", {{"id", album}, {"index", 0}});
    if (!eventually([&] { return player_of(*a.driver).value("playing", false); }, 60s)) {
        std::fprintf(stderr, "handoff_bench: the first program does not play\n");
        return 1;
    }

    std::vector<double> pauses, offsets;
    Side* giver = &a;
    Side* taker = &b;
    int64_t last_handoff = 0;
    for (int i = 0; i < handoffs; ++i) {
        // The taker holds the giver's record once the giver plays again since the last hand-off.
        if (!eventually(
                [&] {
                    json r = record_of(*taker->driver, giver->id);
                    return r.is_object() && r.value("playing", false) && r.value("at", int64_t(0)) >= last_handoff;
                },
                120s)) {
            std::fprintf(stderr, "handoff_bench: hand-off %d: %s never saw %s playing\n", i + 1, taker->id.c_str(),
                         giver->id.c_str());
            return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        last_handoff = unix_ms();
        if (ok_of(*taker->driver, "handoff", {{"device", giver->id}}) != true) {
            std::fprintf(stderr, "handoff_bench: hand-off %d refused\n", i + 1);
            return 1;
        }
        json pg;
        if (!eventually([&] { return !(pg = player_of(*giver->driver)).value("playing", true); }, 120s)) {
            std::fprintf(stderr, "handoff_bench: hand-off %d: the other program never paused\n", i + 1);
            return 1;
        }
        const auto t_paused = std::chrono::steady_clock::now();
        const json pt = player_of(*taker->driver);
        const auto t_taker = std::chrono::steady_clock::now();
        const double since_pause = std::chrono::duration<double, std::milli>(t_taker - t_paused).count();
        pauses.push_back(std::chrono::duration<double, std::milli>(t_paused - t0).count());
        offsets.push_back(double(pt.value("position_ms", int64_t(0))) - since_pause -
                          double(pg.value("position_ms", int64_t(0))));
        std::printf("hand-off %2d: pause after %6.0f ms, offset %+6.0f ms\n", i + 1, pauses.back(), offsets.back());
        std::swap(giver, taker);
    }
    std::vector<double> abs_offsets;
    for (double o : offsets) abs_offsets.push_back(std::abs(o));
    std::printf("hand-offs between two programs on 127.0.0.1: %d\n", handoffs);
    std::printf(
        "pause of the other program: median %.0f ms, worst %.0f ms (design: a notice is taken within about "
        "1000 ms of its arrival, plus the push)\n",
        quorvel::bench::median(pauses), *std::max_element(pauses.begin(), pauses.end()));
    std::printf(
        "offset of the position taken over: median %.0f ms, worst %.0f ms (no goal given; a stale record is "
        "seconds off; read through WebDriver, about one command's time either way)\n",
        quorvel::bench::median(abs_offsets), *std::max_element(abs_offsets.begin(), abs_offsets.end()));
    std::printf("load before: %s, after: %s\n", load_before.c_str(), load_average().c_str());
    return 0;
}
