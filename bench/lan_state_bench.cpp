// lan_state_bench [--tracks N] [--rated N] [--requests N] [--posts N] [--passes N] [--library FILE]
// The memory of the real program around the sync state of a large library, on 127.0.0.1. The
// library is a generated one of N tracks (default 100,000), of which --rated (default 90,000)
// were rated and played on another device of the group and merged in as a first sync brings
// them; its state, sealed, is what a peer receives (about 19 MB). The program starts headless (a
// private X display and session bus) under WebKitWebDriver with that library and a sync key,
// and this bench, as a member of the group, asks it for its state --requests times (default 20,
// one after the other), then posts that state back --posts times (default 5: a merge of a large
// state that brings nothing new). The program's anonymous memory (RssAnon) is read before and
// after each exchange and sampled every 10 ms during it. Printed beside the goals: the anonymous
// memory after the first, the tenth and the last answer (goal: after the last within 50 MB of
// after the first) and the peak of one exchange above its start (goal: under 4x the state's
// size). Then, unless --passes 0, a second program of the group with a library of its own
// makes its first sync pass with the first, the one its sync thread makes 20 s after it starts
// (it receives the whole state and merges it), and the two take turns asking for one for
// --passes passes in all (default 4; one that ran beside a pass of the other program's own is
// made again): each program's anonymous and resident peak during each pass, above its start
// beside the same goal, and its anonymous memory after it. --library FILE keeps the generated
// library there (made when missing, used as it is when present; each run works on a copy).
// First, unless --bodies 0, what large state posts cost the program: --bodies (default 4)
// connections at once each post a body of --body-mb MB (default 250; spaces inside "[" "]",
// streamed, never held here), head and body without waiting for an answer, as a hostile sender
// would. Once from a device the user forgot (goal: the program's anonymous memory grows by less
// than 32 MiB), then from a member of the group (goal: it holds about one body at a time, under
// one body plus 4x the state).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "bench/gui_session.hpp"
#include "bench/process_memory.hpp"
#include "bench/whole_process.hpp"
#include "core/library/devices.hpp"
#include "core/library/kv.hpp"
#include "core/testing/library_gen.hpp"
#include "desktop/app/tests/program_harness.hpp"
#include "sync/lan/client.hpp"
#include "sync/records/sealed.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/testing/sync_state_gen.hpp"

using namespace quorvel::program_test;
namespace qb = quorvel::bench;
namespace qs = quorvel::sync;

namespace {

constexpr double kGrowthGoalMb = 50;  // after the last answer against after the first
constexpr double kPeakGoalTimes = 4;  // one exchange's peak against the state's size
// The growth a forgotten device may cause, in the MiB that read_mem gives.
constexpr double kForgottenGoalMib = 32;
// The device the user forgot, in the first program's library.
constexpr const char* kForgotten = "f0f0f0f0f0f0f0f0";
constexpr const char* kMember = "b0b0b0b0b0b0b0b0";

// The group's key, in every program's data folder (sync.key) and in this bench.
qs::Key32 group_key() {
    qs::Key32 k;
    k.fill(0x2a);
    return k;
}

void put_key(const fs::path& data) {
    const qs::Key32 k = group_key();
    std::ofstream(data / "sync.key", std::ios::binary).write(reinterpret_cast<const char*>(k.data()), k.size());
}

bool make_library(const fs::path& file, size_t tracks, size_t rated);

// The library of the first program: `kept` when given and present, else made (and kept when
// given). The sealed size of its state in bytes (0 on failure).
size_t make_library(const fs::path& file, size_t tracks, size_t rated, const std::optional<fs::path>& kept) {
    std::error_code ec;
    if (kept && fs::exists(*kept)) {
        if (!fs::copy_file(*kept, file, fs::copy_options::overwrite_existing, ec)) return 0;
    } else {
        if (!make_library(file, tracks, rated)) return 0;
        if (kept && !fs::copy_file(file, *kept, ec)) return 0;
    }
    auto db = quorvel::core::open_library(file);
    if (!db) return 0;
    auto docs = qs::export_docs(*db);
    if (!docs) return 0;
    return qs::serialize_sealed_list(qs::seal_docs(group_key(), *docs)).size();
}

// A generated library of `tracks` tracks, `rated` of them rated and played on another device.
bool make_library(const fs::path& file, size_t tracks, size_t rated) {
    auto db = quorvel::core::open_library(file);
    if (!db) return false;
    if (!quorvel::core::kv_set(*db, "device_id", "a0a0a0a0a0a0a0a0")) return false;
    quorvel::core::testing::LibraryShape shape;
    shape.tracks = tracks;
    if (auto made = quorvel::core::testing::generate_library(*db, shape); !made) {
        std::fprintf(stderr, "lan_state_bench: generate: %s\n", made.error().message.c_str());
        return false;
    }
    std::vector<std::string> tkeys;
    auto st = db->prepare_uncached("SELECT tkey FROM tracks ORDER BY id LIMIT ?");
    if (!st) return false;
    st->bind(1, int64_t(rated));
    while (st->step().value_or(false)) tkeys.push_back(st->text(0));
    if (auto r = qs::testing::add_peer_ratings(*db, tkeys, "e0e0e0e0e0e0e0e0"); !r) {
        std::fprintf(stderr, "lan_state_bench: ratings: %s\n", r.error().message.c_str());
        return false;
    }
    return true;
}

// A device that was paired and then forgotten by the user of the library.
bool forget_device(const fs::path& file, const char* id) {
    auto db = quorvel::core::open_library(file);
    if (!db) return false;
    return quorvel::core::upsert_paired_device(*db, id, "Portátil", "linux", 1).has_value() &&
           quorvel::core::block_device(*db, id).value_or(0) == 1;
}

// One signed state post of `length` bytes on a socket of its own: the head and the whole body
// at once, whatever the program answers meanwhile; the status of its answer (0 for none).
int post_large_state(int port, const char* device, uint64_t length) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    const auto c = qs::lan::lan_client("127.0.0.1:" + std::to_string(port), group_key(), device);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string head =
        "POST /lan/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "x-qvl-auth: " +
        qs::lan::client_auth_value(c, "POST", "/lan/v1/state", now) + "\r\nContent-Length: " + std::to_string(length) +
        "\r\n\r\n";
    auto send_all = [&](std::string_view s) {
        while (!s.empty()) {
            const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(size_t(n));
        }
        return true;
    };
    std::string piece(1 << 20, ' ');
    bool sent = send_all(head) && send_all("[");
    for (uint64_t left = length - 2; sent && left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, piece.size()));
        sent = send_all(std::string_view(piece).substr(0, n));
        left -= n;
    }
    if (sent) send_all("]");
    std::string answer;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 600'000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
        if (answer.size() >= 12) break;  // the status is all this wants
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::atoi(answer.c_str() + 9) : 0;
}

json ok_of(Driver& d, const std::string& cmd, const json& args = json::object()) {
    json r = d.invoke(cmd, args);
    return r.is_object() && r.contains("ok") ? r["ok"] : json();
}

// The highest anonymous and resident figures of some processes since the last reset, sampled
// every 10 ms.
class Sampler {
public:
    explicit Sampler(std::vector<pid_t> pids) : pids_(std::move(pids)) {
        thread_ = std::thread([this] {
            while (on_) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~Sampler() {
        on_ = false;
        thread_.join();
    }
    void reset() {
        std::lock_guard lk(mu_);
        peaks_.clear();
    }
    qb::Mem peak(pid_t pid) {
        sample();
        std::lock_guard lk(mu_);
        return peaks_[pid];
    }

private:
    void sample() {
        for (pid_t p : pids_) {
            auto m = qb::read_mem(p);
            if (!m) continue;
            std::lock_guard lk(mu_);
            qb::Mem& top = peaks_[p];
            top.anon_mb = std::max(top.anon_mb, m->anon_mb);
            top.rss_mb = std::max(top.rss_mb, m->rss_mb);
        }
    }
    std::vector<pid_t> pids_;
    std::mutex mu_;
    std::map<pid_t, qb::Mem> peaks_;
    std::atomic<bool> on_{true};
    std::thread thread_;
};

// The anonymous memory once what an exchange freed has been given back or kept: read until two
// readings 100 ms apart agree within 1 MB (2 s at most).
double settled_anon(pid_t pid) {
    double last = -1;
    for (int i = 0; i < 20; ++i) {
        const double now = qb::read_mem(pid).value_or(qb::Mem{}).anon_mb;
        if (last >= 0 && std::abs(now - last) < 1) return now;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return last;
}

// One signed exchange with the program's state route; the answer's body (empty on failure).
std::string exchange(int port, const std::string& method, const std::string* body) {
    const auto c = qs::lan::lan_client("127.0.0.1:" + std::to_string(port), group_key(), "b0b0b0b0b0b0b0b0");
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(std::chrono::seconds(300));
    http.set_write_timeout(std::chrono::seconds(300));
    const httplib::Headers h{{"x-qvl-auth", qs::lan::client_auth_value(c, method, "/lan/v1/state", now)}};
    auto r = body ? http.Post("/lan/v1/state", h, *body, "application/json") : http.Get("/lan/v1/state", h);
    if (!r || r->status != 200) {
        std::fprintf(stderr, "lan_state_bench: %s /lan/v1/state: %s\n", method.c_str(),
                     r ? std::to_string(r->status).c_str() : httplib::to_string(r.error()).c_str());
        return {};
    }
    return std::move(r->body);
}

std::string fmt1(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

// When the program's last sync pass ended, as its sync status tells it; none before the first.
std::optional<std::string> last_pass(Driver& d) {
    const json st = ok_of(d, "sync_status");
    if (!st.is_object() || !st.contains("last") || !st["last"].is_string()) return std::nullopt;
    return st["last"].get<std::string>();
}

// A sync pass asked for through the page's bridge, with room for a large state; its seconds.
double timed_pass(Driver& d) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string script =
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.ipc.postMessage({cmd: 'sync_now', args: {}})"
        ".then((r) => done({ok: r}), (e) => done({err: String(e && e.message || e)}));";
    json pass = wd(d.port, "POST", d.s + "/execute/async", {{"script", script}, {"args", json::array()}}, 600);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const json lan = pass.is_object() && pass.contains("ok") ? pass["ok"].value("lan", json()) : json();
    if (!lan.is_array() || lan.size() != 1 || lan[0].contains("error")) {
        std::fprintf(stderr, "lan_state_bench: the pass failed: %s\n", pass.dump().substr(0, 400).c_str());
        return -1;
    }
    return s;
}

struct Side {
    std::unique_ptr<Fixture> fixture;
    std::unique_ptr<Driver> driver;
    pid_t pid = 0;
    int port = 0;
};

bool start_side(Side& s, std::unique_ptr<SecondBus>* bus) {
    if (bus) *bus = std::make_unique<SecondBus>();
    s.driver = std::make_unique<Driver>();
    if (bus) (*bus)->restore();
    if (!s.driver->ok() || !(s.pid = program_of(*s.driver))) return false;
    // A pass over a large state takes longer than a page script runs by default.
    s.driver->post("/timeouts", {{"script", 600'000}});
    json st;
    if (!eventually(
            [&] {
                st = ok_of(*s.driver, "sync_status");
                return st.is_object() && st.value("lanPort", json()).is_number();
            },
            120s))
        return false;
    s.port = st["lanPort"].get<int>();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t tracks = 100'000, rated = 90'000;
    int requests = 20, posts = 5, passes = 4, bodies = 4, body_mb = 250;
    std::optional<fs::path> kept;
    const auto usage = [] {
        std::fprintf(stderr,
                     "usage: lan_state_bench [--tracks N] [--rated N] [--requests N] [--posts N] [--passes N] "
                     "[--bodies N] [--body-mb N] [--library FILE]\n");
        return 2;
    };
    if (argc % 2 == 0) return usage();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const long v = std::strtol(argv[i + 1], nullptr, 10);
        if (a == "--tracks")
            tracks = size_t(std::max(1000L, v));
        else if (a == "--rated")
            rated = size_t(std::max(0L, v));
        else if (a == "--requests")
            requests = int(std::max(1L, v));
        else if (a == "--posts")
            posts = int(std::max(0L, v));
        else if (a == "--passes")
            passes = int(std::max(0L, v));
        else if (a == "--bodies")
            bodies = int(std::max(0L, v));
        else if (a == "--body-mb")
            body_mb = int(std::clamp(v, 1L, 256L));
        else if (a == "--library")
            kept = fs::absolute(argv[i + 1]);
        else
            return usage();
    }
    // A private display and session bus first: the bench runs itself again inside them.
    if (!quorvel::bench::inside_gui_session(argc, argv, QUORVEL_GUI_SESSION_SCRIPT)) return 1;
    g_setenv("QUORVEL_LAN_ADDR", "127.0.0.1", TRUE);
    g_setenv("QUORVEL_LAN_PORT", "0", TRUE);
    std::printf("load before: %s\n", qb::load_text().c_str());

    Side a;
    a.fixture = std::make_unique<Fixture>(false);
    const size_t sealed = make_library(a.fixture->data / "library.db", tracks, rated, kept);
    if (!sealed) return 1;
    const double state_mb = double(sealed) / 1e6;
    std::printf("the first program's library: %zu tracks, %zu rated on another device; its state %.1f MB sealed\n",
                tracks, rated, state_mb);
    if (!forget_device(a.fixture->data / "library.db", kForgotten)) {
        std::fprintf(stderr, "lan_state_bench: could not record the forgotten device\n");
        return 1;
    }
    put_key(a.fixture->data);
    program_environment(a.fixture->data, std::nullopt);
    if (!start_side(a, nullptr)) {
        std::fprintf(stderr, "lan_state_bench: the first program did not start\n");
        return 1;
    }
    std::fflush(stdout);

    Sampler sampler({a.pid});
    // Large bodies at once: from the forgotten device, then from a member.
    if (bodies > 0) {
        const uint64_t length = uint64_t(body_mb) * 1'000'000;
        for (const char* device : {kForgotten, kMember}) {
            const bool forgotten = device == kForgotten;
            const double before = settled_anon(a.pid);
            sampler.reset();
            const auto t0 = std::chrono::steady_clock::now();
            std::vector<int> statuses(size_t(bodies), 0);
            std::vector<std::thread> senders;
            for (int i = 0; i < bodies; ++i)
                senders.emplace_back([&, i] { statuses[size_t(i)] = post_large_state(a.port, device, length); });
            for (auto& t : senders) t.join();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double peak = sampler.peak(a.pid).anon_mb;
            const double after = settled_anon(a.pid);
            std::string answers;
            for (int st : statuses) answers += (answers.empty() ? "" : " ") + std::to_string(st);
            std::printf(
                "%d bodies of %d MB at once from %s: answers %s in %.1f s; anonymous %.0f MiB before, peak "
                "%.0f MiB (%+.0f MiB), %.0f MiB after\n",
                bodies, body_mb, forgotten ? "a forgotten device" : "a member of the group", answers.c_str(), s, before,
                peak, peak - before, after);
            if (forgotten)
                std::printf("  growth %.0f MiB (goal under %.0f MiB: %s)\n", peak - before, kForgottenGoalMib,
                            peak - before < kForgottenGoalMib ? "met" : "NOT MET");
            else {
                const double goal = double(length) / 1048576 + kPeakGoalTimes * state_mb;
                std::printf(
                    "  growth %.0f MiB (goal about one body at a time: under one body plus %.0fx the state, "
                    "%.0f MiB: %s)\n",
                    peak - before, kPeakGoalTimes, goal, peak - before < goal ? "met" : "NOT MET");
            }
            std::fflush(stdout);
        }
    }
    auto run = [&](const char* what, int times, const std::string* body) {
        std::vector<double> after;
        double worst_peak = 0;
        for (int i = 0; i < times; ++i) {
            const double before = settled_anon(a.pid);
            sampler.reset();
            const std::string answer = exchange(a.port, body ? "POST" : "GET", body);
            if (answer.size() < sealed / 2) return std::vector<double>{};
            const double peak = sampler.peak(a.pid).anon_mb;
            after.push_back(settled_anon(a.pid));
            worst_peak = std::max(worst_peak, peak - before);
            std::printf("%s %2d: anonymous %.0f MB before, peak %.0f MB, %.0f MB after; answer %.1f MB\n", what, i + 1,
                        before, peak, after.back(), double(answer.size()) / 1e6);
            std::fflush(stdout);
        }
        const size_t tenth = std::min<size_t>(9, after.size() - 1);
        auto nth = [](size_t n) {
            const char* end = n % 100 / 10 == 1 ? "th"
                              : n % 10 == 1     ? "st"
                              : n % 10 == 2     ? "nd"
                              : n % 10 == 3     ? "rd"
                                                : "th";
            return std::to_string(n) + end;
        };
        const double growth = after.back() - after.front();
        std::printf(
            "%s: anonymous after the 1st %.0f MB, the %s %.0f MB, the %s %.0f MB: %+.0f MB since the first "
            "(goal within %.0f MB: %s)\n",
            what, after.front(), nth(tenth + 1).c_str(), after[tenth], nth(after.size()).c_str(), after.back(), growth,
            kGrowthGoalMb, growth <= kGrowthGoalMb ? "met" : "NOT MET");
        std::printf("%s: peak of one exchange %.0f MB above its start (goal under %.0fx the state, %.0f MB: %s)\n",
                    what, worst_peak, kPeakGoalTimes, kPeakGoalTimes * state_mb,
                    worst_peak < kPeakGoalTimes * state_mb ? "met" : "NOT MET");
        return after;
    };
    if (run("state answered", requests, nullptr).empty()) return 1;
    if (posts > 0) {
        const std::string own = exchange(a.port, "GET", nullptr);
        if (run("state posted (nothing new)", posts, &own).empty()) return 1;
    }

    if (passes > 0) {
        Side b;
        b.fixture = std::make_unique<Fixture>(false);
        put_key(b.fixture->data);
        program_environment(b.fixture->data, std::nullopt);
        std::unique_ptr<SecondBus> bus;
        if (!start_side(b, &bus)) {
            std::fprintf(stderr, "lan_state_bench: the second program did not start\n");
            return 1;
        }
        ok_of(*b.driver, "lan_add_peer", {{"addr", "127.0.0.1:" + std::to_string(a.port)}});
        ok_of(*a.driver, "lan_add_peer", {{"addr", "127.0.0.1:" + std::to_string(b.port)}});
        Sampler both({a.pid, b.pid});
        auto print_pass = [&](const std::string& what, double before_a, double before_b) {
            const qb::Mem pa = both.peak(a.pid), pb = both.peak(b.pid);
            std::printf(
                "%s; first program anonymous %.0f MB before, peak %.0f MB (resident %.0f MB), %.0f MB after; second "
                "program anonymous %.0f MB before, peak %.0f MB (resident %.0f MB), %.0f MB after\n",
                what.c_str(), before_a, pa.anon_mb, pa.rss_mb, settled_anon(a.pid), before_b, pb.anon_mb, pb.rss_mb,
                settled_anon(b.pid));
            const double goal = kPeakGoalTimes * state_mb;
            const double top = std::max(pa.anon_mb - before_a, pb.anon_mb - before_b);
            std::printf(
                "  peaks above the start: first %.0f MB, second %.0f MB (goal under %.0f MB, 4x the state: %s)\n",
                pa.anon_mb - before_a, pb.anon_mb - before_b, goal, top < goal ? "met" : "NOT MET");
            std::fflush(stdout);
        };
        // The first pass is the one a user gets: the second program's own, which its sync thread
        // makes 20 s after it started (a pass asked for now would run beside it). It is over
        // when the program's time of its last pass is set.
        {
            const double before_a = settled_anon(a.pid), before_b = settled_anon(b.pid);
            both.reset();
            const auto t0 = std::chrono::steady_clock::now();
            if (!eventually([&] { return last_pass(*b.driver).has_value(); }, 900s)) {
                std::fprintf(stderr, "lan_state_bench: the second program made no pass of its own\n");
                return 1;
            }
            print_pass("pass 1, the second program's first, of its own (the whole state received): over " +
                           fmt1(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()) +
                           " s after the peers were added",
                       before_a, before_b);
        }
        // Then the two take turns. A pass during which the other program made one of its own (its
        // sync thread makes one every 5 minutes) measured two exchanges at once: it is made again.
        for (int i = 1; i < passes; ++i) {
            Side& from = i % 2 == 1 ? a : b;
            Side& other = i % 2 == 1 ? b : a;
            for (int attempt = 0;; ++attempt) {
                const double before_a = settled_anon(a.pid), before_b = settled_anon(b.pid);
                const auto other_last = last_pass(*other.driver);
                both.reset();
                const double s = timed_pass(*from.driver);
                if (s < 0) return 1;
                if (last_pass(*other.driver) != other_last && attempt < 2) {
                    std::printf("pass %d ran beside a pass of the other program's own: made again\n", i + 1);
                    continue;
                }
                print_pass("pass " + std::to_string(i + 1) + " by the " + (i % 2 == 1 ? "first" : "second") +
                               " program (a later one): " + fmt1(s) + " s",
                           before_a, before_b);
                break;
            }
        }
    }
    std::printf("load after: %s\n", qb::load_text().c_str());
    return 0;
}
