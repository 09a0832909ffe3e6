// Copying music between two devices on loopback: one device's LAN server serves a folder of
// files, the other copies them with the LAN client the copy command uses (signed requests,
// proof-checked answers, a part file renamed into place). In the same run curl downloads the
// same files from a static file server of the same HTTP library. Prints both rates and their
// ratio next to the goal: the copy at least 80% of curl's rate.
//
//   lan_copy_bench [--mb N] [--files N]     (default 500 MB in 25 files)
#include <fmt/core.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "core/library/db.hpp"
#include "core/library/kv.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/lan/client.hpp"
#include "sync/lan/router.hpp"
#include "sync/lan/server.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "lan_copy_bench: %s\n", what.c_str());
    std::exit(1);
}

// Bytes that do not compress and differ from file to file.
void write_file(const fs::path& p, size_t size, uint64_t seed) {
    std::ofstream out(p, std::ios::binary);
    std::vector<uint64_t> block(1 << 16);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t done = 0; done < size;) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) die("cannot write " + p.string());
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    size_t mb = 500, files = 25;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb")
            mb = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--files")
            files = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (mb == 0 || files == 0) die("--mb and --files must be above 0");
    quorvel::testing::TempDir dir("qv-lancopy-");
    const fs::path music = dir / "music", copy = dir / "copy", curled = dir / "curl";
    fs::create_directories(music);
    const size_t per_file = mb * 1000 * 1000 / files;

    // The serving device: its library points at the files.
    auto db = core::open_library(dir / "library.db");
    if (!db) die(db.error().message);
    if (!core::kv_set(*db, "device_id", "5e7e5e7e5e7e5e7e")) die("device id");
    std::vector<std::string> keys;
    for (size_t i = 0; i < files; ++i) {
        const std::string name = fmt::format("{:02} Track.flac", i + 1);
        write_file(music / name, per_file, i + 1);
        keys.push_back(fmt::format("t1{:024x}", i + 1));
        auto st = db->prepare_uncached(
            "INSERT INTO tracks(path, folder, root, file_name, size, mtime, title, tkey, codec, lossless, added_at, "
            "scanned_at) VALUES(?,?,?,?,?,1,?,?,'FLAC',1,1,1)");
        if (!st) die(st.error().message);
        st->bind_all((music / name).string(), music.string(), music.string(), name, int64_t(per_file), name,
                     keys.back());
        if (!st->step()) die("insert");
    }
    Guarded<core::Db> shared_db(std::move(*db));
    sync::lan::LanSettings settings;
    settings.sync_mode = "lan";
    settings.device_name = "bench";
    settings.key.fill(7);
    auto state = sync::lan::lan_state_new(shared_db, settings, "5e7e5e7e5e7e5e7e", dir.path, "bench");
    auto server = sync::lan::LanServer::start(sync::lan::lan_router(state), sync::lan::LanListen{"127.0.0.1", 0});
    if (!server) die(server.error().message);

    // The static server: the same library serving the folder as plain files.
    httplib::Server statics;
    statics.set_mount_point("/m", music.string());
    int static_port = statics.bind_to_any_port("127.0.0.1");
    if (static_port <= 0) die("static server");
    std::thread static_thread([&] { statics.listen_after_bind(); });
    while (!statics.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const double total_mb = double(per_file * files) / 1e6;
    fmt::print("{} files of {:.1f} MB ({:.0f} MB) over 127.0.0.1\n", files, per_file / 1e6, total_mb);

    // One copy, as the copy command makes it: one file after the other.
    fs::create_directories(copy);
    const auto client =
        sync::lan::lan_client(fmt::format("127.0.0.1:{}", (*server)->port()), settings.key, "a1b2c3d4e5f60718");
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < files; ++i)
        if (auto r = sync::lan::download_track(client, keys[i], copy / fmt::format("{:02}.flac", i + 1)); !r)
            die("copy: " + r.error().message);
    const double copy_s = since(t0);

    // curl, also one file after the other, in one process.
    fs::create_directories(curled);
    std::string cmd = "curl -sS --fail";
    for (size_t i = 0; i < files; ++i)
        cmd += fmt::format(" -o '{}' 'http://127.0.0.1:{}/m/{:02}%20Track.flac'",
                           (curled / fmt::format("{:02}.flac", i + 1)).string(), static_port, i + 1);
    t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) die("curl failed");
    const double curl_s = since(t0);
    statics.stop();
    static_thread.join();

    for (size_t i = 0; i < files; ++i) {
        const fs::path src = music / fmt::format("{:02} Track.flac", i + 1);
        if (!same_bytes(src, copy / fmt::format("{:02}.flac", i + 1))) die("the copy differs from the original");
        if (!same_bytes(src, curled / fmt::format("{:02}.flac", i + 1))) die("curl's copy differs from the original");
    }
    const double copy_rate = total_mb / copy_s, curl_rate = total_mb / curl_s;
    fmt::print("LAN copy: {:.2f} s, {:.0f} MB/s\n", copy_s, copy_rate);
    fmt::print("curl:     {:.2f} s, {:.0f} MB/s\n", curl_s, curl_rate);
    fmt::print("LAN copy at {:.0f}% of curl's rate (goal: at least 80%) {}\n", 100 * copy_rate / curl_rate,
               copy_rate >= 0.8 * curl_rate ? "met" : "NOT MET");
    return 0;
}
