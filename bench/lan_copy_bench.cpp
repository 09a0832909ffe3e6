// Copying music between two devices on loopback: one device's LAN server serves a folder of
// files, the other copies them with the LAN client the copy command uses (signed requests,
// proof-checked answers, a part file renamed into place). In the same run curl downloads the
// same files from two static file servers: the same HTTP library's static mount, and a plain
// one that answers each request with sendfile(2). The three take turns, round after round in a
// rotating order; the medians are compared, and the faster static server is the baseline: the
// copy at least 80% of its rate.
//
//   lan_copy_bench [--mb N] [--files N] [--rounds N]     (default 500 MB in 25 files, 5 rounds)
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The steady clock is not moved by changes to the system time, so the difference is never
// negative.
double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// std::exit does not unwind main, so its locals are not destroyed. That matters once the server
// threads run: destroying a std::thread that is still joinable would end the program through
// std::terminate.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "lan_copy_bench: %s\n", what.c_str());
    std::exit(1);
}

// Bytes that do not compress and differ from file to file.
void write_file(const fs::path& p, size_t size, uint64_t seed) {
    std::ofstream out(p, std::ios::binary);
    std::vector<uint64_t> block(1 << 16);
    // Each file number gives another starting state, so the files differ. The added 1 keeps seed 0
    // from giving state 0, in which the shifts below would produce zeros for ever.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t done = 0; done < size;) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        // A block is 65,536 words of 8 bytes, 524,288 bytes, and the last write is cut to fit: a
        // file of 20,000,000 bytes takes 38 whole blocks and then 77,056 bytes.
        size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) die("cannot write " + p.string());
}

// A static file server of the plainest kind on 127.0.0.1: GET /m/<name> of a file in `root`
// answered with its length and sendfile(2), connections kept open, one thread a connection.
class SendfileServer {
public:
    explicit SendfileServer(fs::path root) : root_(std::move(root)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The port stays 0, so the system picks a free one at bind, and getsockname then writes it
        // back into the same structure.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            die("sendfile server");
        port_ = ntohs(a.sin_port);
        // Started last, when the socket already listens and the port is known. A client that
        // connects before the first accept waits in the listen queue. Each connection gets its own
        // thread, so one that is kept open does not hold up the next.
        accepting_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;  // closed
                std::thread([this, c] { serve(c); }).detach();
            }
        });
    }
    // On Linux the shutdown makes the blocked accept return an error, which ends the accepting
    // thread. The thread has to be joined before its member is destroyed, or the program would
    // terminate.
    ~SendfileServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accepting_.join();
    }
    int port() const { return port_; }

private:
    // Answers one request per turn of the loop until the client closes or a write fails. `in`
    // lives across the turns, because a read may bring in the start of the next request.
    void serve(int c) {
        std::string in;
        char buf[4096];
        for (;;) {
            size_t end;
            // A request head can arrive in several pieces, so this reads on until the blank line
            // that ends it. If that is already buffered, nothing is read.
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                in.append(buf, size_t(n));
            }
            const std::string head = in.substr(0, end);
            // Removes only this head and its blank line; bytes after them belong to the next
            // request. No body is expected, as with GET.
            in.erase(0, end + 4);
            // Takes the second word of the request line: "GET /m/01%20Track.flac HTTP/1.1" gives
            // "/m/01%20Track.flac", and the loop below makes "01 Track.flac" of it.
            std::string target = head.substr(0, head.find("\r\n"));
            target = target.substr(target.find(' ') + 1);
            target = target.substr(0, target.find(' '));
            std::string name;  // the path after /m/, %20 decoded
            for (size_t i = 3; i < target.size(); ++i) {
                if (target.compare(i, 3, "%20") == 0) {
                    name += ' ';
                    // With the loop's own step this passes all three characters of %20.
                    i += 2;
                } else {
                    name += target[i];
                }
            }
            // The served folder is flat, so a name with a slash is not looked up and gets the same
            // 404 as a file that cannot be opened.
            const int f = name.find('/') == std::string::npos ? ::open((root_ / name).c_str(), O_RDONLY) : -1;
            struct stat st {};
            if (f < 0 || ::fstat(f, &st) != 0) {
                // The zero length tells the client that the answer ends here, so the connection
                // can serve the next request.
                const std::string nf = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                if (f >= 0) ::close(f);
                if (::write(c, nf.data(), nf.size()) != ssize_t(nf.size())) break;
                continue;
            }
            const std::string ok =
                fmt::format("HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: {}\r\n\r\n", st.st_size);
            bool sent = ::write(c, ok.data(), ok.size()) == ssize_t(ok.size());
            // sendfile may send less than asked and moves `at` on by what it sent, so it is called
            // until the whole file is out. An empty file needs no call and counts as sent.
            off_t at = 0;
            while (sent && at < st.st_size) sent = ::sendfile(c, f, &at, size_t(st.st_size - at)) > 0;
            ::close(f);
            // The length is already announced by now, so a failed transfer can only be shown by
            // closing the connection before the body is complete.
            if (!sent) break;
        }
        ::close(c);
    }

    fs::path root_;
    int fd_ = -1;
    int port_ = 0;
    std::thread accepting_;
};

// Takes its own copy, since sorting must not disturb the caller's round order. An even count
// averages the middle two: 1, 2, 3, 4 gives 2.5. The list must not be empty; main ensures that by
// refusing 0 rounds.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_text() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Compares in blocks of 1 MiB. A different count means different lengths, and a count of 0 on both
// sides means that both ended together. Two equal files of 20,000,000 bytes take 20 reads with
// data and one that finds the end.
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
    size_t mb = 500, files = 25, rounds = 5;
    // Options come in pairs of name and value; a name without a value at the end is ignored, as is
    // an unknown pair. A value that is not a number reads as 0 and is refused below.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mb")
            mb = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--files")
            files = std::strtoul(argv[i + 1], nullptr, 10);
        else if (a == "--rounds")
            rounds = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (mb == 0 || files == 0 || rounds == 0) die("--mb, --files and --rounds must be above 0");
    quorvel::testing::TempDir dir("qv-lancopy-");
    const fs::path music = dir / "music", copy = dir / "copy", curled = dir / "curl";
    fs::create_directories(music);
    // The division drops a remainder: 500 MB in 3 files gives 166,666,666 bytes each. The rates
    // stay right because total_mb is computed from this size and not from the option.
    const size_t per_file = mb * 1000 * 1000 / files;

    // The serving device: its library points at the files.
    auto db = core::open_library(dir / "library.db");
    if (!db) die(db.error().message);
    if (!core::kv_set(*db, "device_id", "5e7e5e7e5e7e5e7e")) die("device id");
    std::vector<std::string> keys;
    for (size_t i = 0; i < files; ++i) {
        const std::string name = fmt::format("{:02} Track.flac", i + 1);
        write_file(music / name, per_file, i + 1);
        // keys[i] must stay the key of file i + 1, since the copy below pairs them by index. The
        // number is decimal in the file name but hexadecimal in the key, so file 10 has a key
        // ending in 0a.
        keys.push_back(fmt::format("t1{:024x}", i + 1));
        // The row ties the key to the real path and size of the file just written. The values
        // bound below follow the order of the seven question marks; the file name serves as the
        // title too.
        auto st = db->prepare_uncached(
            "INSERT INTO tracks(path, folder, root, file_name, size, mtime, title, tkey, codec, lossless, added_at, "
            "scanned_at) VALUES(?,?,?,?,?,1,?,?,'FLAC',1,1,1)");
        if (!st) die(st.error().message);
        st->bind_all((music / name).string(), music.string(), music.string(), name, int64_t(per_file), name,
                     keys.back());
        if (!st->step()) die("insert");
    }
    // The handle is moved in here, so `db` must not be used after this line.
    Guarded<core::Db> shared_db(std::move(*db));
    sync::lan::LanSettings settings;
    settings.sync_mode = "lan";
    settings.device_name = "bench";
    // The client below is given this same key, as two devices of one group share it.
    settings.key.fill(7);
    auto state = sync::lan::lan_state_new(shared_db, settings, "5e7e5e7e5e7e5e7e", dir.path, "bench");
    auto server = sync::lan::LanServer::start(sync::lan::lan_router(state), sync::lan::LanListen{"127.0.0.1", 0});
    if (!server) die(server.error().message);

    // The static servers: the same HTTP library serving the folder as plain files, and sendfile.
    httplib::Server statics;
    statics.set_mount_point("/m", music.string());
    int static_port = statics.bind_to_any_port("127.0.0.1");
    if (static_port <= 0) die("static server");
    // listen_after_bind blocks until stop is called, so it needs a thread of its own. The port was
    // bound before, and the wait below holds the rounds back until the server runs.
    std::thread static_thread([&] { statics.listen_after_bind(); });
    while (!statics.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SendfileServer plain(music);

    const double total_mb = double(per_file * files) / 1e6;
    fmt::print("{} files of {:.1f} MB ({:.0f} MB) over 127.0.0.1, {} rounds; load before: {}\n", files, per_file / 1e6,
               total_mb, rounds, load_text());

    // One copy, as the copy command makes it: one file after the other.
    const auto client =
        sync::lan::lan_client(fmt::format("127.0.0.1:{}", (*server)->port()), settings.key, "a1b2c3d4e5f60718");
    // The earlier copies are removed before the clock starts, so every round writes new files and
    // the deletion is not timed. One failed download ends the run, as a partial copy would look
    // fast.
    auto lan_copy = [&] {
        fs::remove_all(copy);
        fs::create_directories(copy);
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < files; ++i)
            if (auto r = sync::lan::download_track(client, keys[i], copy / fmt::format("{:02}.flac", i + 1)); !r)
                die("copy: " + r.error().message);
        return since(t0);
    };
    // curl, also one file after the other, in one process.
    auto curl_from = [&](int port) {
        fs::remove_all(curled);
        fs::create_directories(curled);
        // All files go into one command, so curl starts once and can keep its connection between
        // them. --fail turns an HTTP error into a failing exit code, which stops the run. The time
        // includes the start of the shell and of curl.
        std::string cmd = "curl -sS --fail";
        for (size_t i = 0; i < files; ++i)
            cmd += fmt::format(" -o '{}' 'http://127.0.0.1:{}/m/{:02}%20Track.flac'",
                               (curled / fmt::format("{:02}.flac", i + 1)).string(), port, i + 1);
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) die("curl failed");
        // The time is taken before the files are compared, so the check adds nothing to the
        // figure.
        const double s = since(t0);
        for (size_t i = 0; i < files; ++i)
            if (!same_bytes(music / fmt::format("{:02} Track.flac", i + 1), curled / fmt::format("{:02}.flac", i + 1)))
                die("curl's copy differs from the original");
        return s;
    };
    std::vector<double> copy_s, mount_s, plain_s;
    for (size_t round = 0; round < rounds; ++round) {
        // The order turns each round, so none is always the one that runs first.
        for (size_t k = 0; k < 3; ++k) {
            // Round 0 runs copy, mount, sendfile; round 1 mount, sendfile, copy; round 2 sendfile,
            // copy, mount. Each round runs each way exactly once, so the back() values printed
            // below belong to the same round.
            switch ((round + k) % 3) {
                case 0: copy_s.push_back(lan_copy()); break;
                case 1: mount_s.push_back(curl_from(static_port)); break;
                default: plain_s.push_back(curl_from(plain.port()));
            }
        }
        fmt::print("round {}: LAN copy {:.2f} s, curl from the mount {:.2f} s, curl from sendfile {:.2f} s\n",
                   round + 1, copy_s.back(), mount_s.back(), plain_s.back());
        // Shows each round as it ends even when the output goes to a pipe or a file, where it
        // would otherwise wait in the buffer.
        std::fflush(stdout);
    }
    // stop makes listen_after_bind return, so the join can finish; without it the join would wait
    // for ever.
    statics.stop();
    static_thread.join();
    // Checks the files of the last round, the only ones left, as each copy clears the folder
    // first. Doing it here keeps it out of the timed part.
    for (size_t i = 0; i < files; ++i)
        if (!same_bytes(music / fmt::format("{:02} Track.flac", i + 1), copy / fmt::format("{:02}.flac", i + 1)))
            die("the copy differs from the original");

    const double copy_rate = total_mb / median(copy_s), mount_rate = total_mb / median(mount_s),
                 plain_rate = total_mb / median(plain_s);
    const bool plain_faster = plain_rate >= mount_rate;
    // The faster server sets the bar: with sendfile at 1,000 MB/s, the mount at 800 and the copy
    // at 900, the copy stands at 90% and meets the goal. On a tie the baseline is named sendfile.
    const double base_rate = std::max(plain_rate, mount_rate);
    fmt::print(
        "medians: LAN copy {:.0f} MB/s, curl from the HTTP library's mount {:.0f} MB/s, curl from sendfile "
        "{:.0f} MB/s\n",
        copy_rate, mount_rate, plain_rate);
    fmt::print("LAN copy at {:.0f}% of the faster static server's rate ({}) (goal: at least 80%) {}\n",
               100 * copy_rate / base_rate, plain_faster ? "sendfile" : "the mount",
               copy_rate >= 0.8 * base_rate ? "met" : "NOT MET");
    fmt::print("load after: {}\n", load_text());
    // A missed goal is only printed and still exits with 0; failures leave through die with 1.
    return 0;
}
