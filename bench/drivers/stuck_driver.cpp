// stuck_driver SONG NEXT: one run of play_bench --stuck, in a process of its own. The real player
// (Player on the silent clock) plays SONG, then NEXT. Two seconds into SONG its file stops
// answering, as a drive that hangs mid-song does: from then on every read of it waits in the read
// itself and never returns. Once a read of it waits there and the ring has drained (the position
// has stood still for half a second: the user hears silence), the time from each command to its
// effect in the status: Pause (not playing), Play (playing again, timed only after a Pause that
// took effect), Next (NEXT heard). Prints one line, "stuck PAUSE PLAY NEXT HELD", milliseconds
// with -1 for no effect within 20 s and -2 for not timed, HELD the reads still waiting at the end;
// or "never-stuck WHY". Exits without waiting for the player (its threads may wait for good).
//
// The hang is made below the whole file layer, at the system call every read of a file goes
// through (pread): the driver's own pread stands in for the C library's. So the same hang reaches
// a build of the player that has no read hook of its own, built from this file against that build
// (bench/README.md says how), and whatever reads the file, decoder or tag walk alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "audio/player.hpp"

namespace qa = quorvel::audio;
using Clock = std::chrono::steady_clock;

namespace {

struct Hang {
    std::mutex m;
    std::condition_variable cv;
    dev_t dev = 0;
    ino_t ino = 0;
    bool armed = false;
    int waiting = 0;
};
Hang g_hang;

// A read of the song's file once armed waits here for good.
void maybe_hang(int fd) {
    if (!__atomic_load_n(&g_hang.armed, __ATOMIC_ACQUIRE)) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != g_hang.dev || st.st_ino != g_hang.ino) return;
    std::unique_lock lock(g_hang.m);
    ++g_hang.waiting;
    g_hang.cv.notify_all();
    g_hang.cv.wait(lock, [] { return false; });
}

ssize_t real_pread(int fd, void* buf, size_t n, off_t off) {
    return static_cast<ssize_t>(::syscall(SYS_pread64, fd, buf, n, off));
}

int waiting() {
    std::lock_guard lock(g_hang.m);
    return g_hang.waiting;
}

[[noreturn]] void finish(const char* line) {
    std::puts(line);
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    maybe_hang(fd);
    return real_pread(fd, buf, n, off);
}
extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
    maybe_hang(fd);
    return real_pread(fd, buf, n, off);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stuck_driver SONG NEXT\n");
        return 2;
    }
    struct stat st {};
    if (::stat(argv[1], &st) != 0) finish("never-stuck the song is not there");
    g_hang.dev = st.st_dev;
    g_hang.ino = st.st_ino;

    auto* p = new qa::Player(true);  // never destroyed: its audio thread may wait for good
    qa::QueueItem a, b;
    a.path = argv[1];
    a.id = 1;
    b.path = argv[2];
    b.id = 2;
    p->send(qa::PlayerCommand::Load{{a, b}, 0, 0, true});

    auto until = [&](const std::function<bool()>& ok, std::chrono::seconds cap) {
        for (const auto end = Clock::now() + cap; Clock::now() < end;) {
            if (ok()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    };
    if (!until([&] { return p->status().item_id == 1 && p->status().position_ms >= 2000; }, std::chrono::seconds(30)))
        finish("never-stuck the song never reached 2 s");
    __atomic_store_n(&g_hang.armed, true, __ATOMIC_RELEASE);
    if (!until([] { return waiting() > 0; }, std::chrono::seconds(30)))
        finish("never-stuck no read of the song waited (it ended, or its reads do not go through pread)");
    std::int64_t last = -1;
    auto since = Clock::now();
    const bool silent = until(
        [&] {
            const auto s = p->status();
            if (s.position_ms != last) {
                last = s.position_ms;
                since = Clock::now();
            }
            return Clock::now() - since >= std::chrono::milliseconds(500);
        },
        std::chrono::seconds(30));
    if (!silent) finish("never-stuck the position never stood still");
    if (p->status().item_id != 1) finish("never-stuck the song was left before it stood still");

    constexpr auto kCap = std::chrono::seconds(20);
    auto timed = [&](qa::PlayerCommand c, const std::function<bool(const qa::PlayerStatus&)>& done) {
        const auto t0 = Clock::now();
        p->send(std::move(c));
        if (!until([&] { return done(p->status()); }, kCap)) return -1.0;
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    const double pause = timed(qa::PlayerCommand::Pause{}, [](const qa::PlayerStatus& s) { return !s.playing; });
    const double play =
        pause < 0 ? -2.0 : timed(qa::PlayerCommand::Play{}, [](const qa::PlayerStatus& s) { return s.playing; });
    const double next = timed(qa::PlayerCommand::Next{}, [](const qa::PlayerStatus& s) {
        return s.item_id == 2 && s.playing && s.position_ms > 0;
    });
    char line[160];
    std::snprintf(line, sizeof line, "stuck %.2f %.2f %.2f %d", pause, play, next, waiting());
    finish(line);
}
