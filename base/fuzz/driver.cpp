// A small coverage-guided fuzzing driver for g++ builds, where libFuzzer is not to be had (a clang
// build links libFuzzer instead: cmake/fuzz.cmake). Each target defines LLVMFuzzerTestOneInput as
// for libFuzzer; the code under test is compiled with -fsanitize-coverage=trace-pc, whose callback
// below marks the basic blocks an input reaches. Inputs that reach a block no earlier input
// reached join the corpus; the others are dropped. AddressSanitizer and UndefinedBehavior-
// Sanitizer stop the run on the first fault; the input that caused it is written first.
//
//   target [-max_total_time=SECONDS] [-runs=N] [-seed=N] [-dict=FILE] DIR...
// Every file in the DIRs is a seed; new inputs are kept in memory only.
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMapSize = 1 << 20;
uint8_t g_map[kMapSize];
size_t g_blocks = 0;  // blocks reached so far by any input
bool g_new = false;   // the running input reached a new one

const std::string* g_current = nullptr;

void write_crash() {
    if (!g_current) return;
    const std::string name = "fuzz-crash-" + std::to_string(std::hash<std::string>()(*g_current));
    std::ofstream(name, std::ios::binary).write(g_current->data(), static_cast<std::streamsize>(g_current->size()));
    std::fprintf(stderr, "\nfuzz: the input that failed is in %s (%zu bytes)\n", name.c_str(), g_current->size());
}

bool run(const std::string& input) {
    g_current = &input;
    g_new = false;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    g_current = nullptr;
    return g_new;
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Mutator {
    std::mt19937_64 rng;
    std::vector<std::string> dict;
    size_t max_size;

    size_t below(size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; }

    std::string mutate(std::string s, const std::vector<std::string>& corpus) {
        static const int64_t interesting[] = {0,      1,      -1,     0x7F,       0x80,         0xFF,
                                              0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000LL, 0xFFFFFFFFLL};
        const int steps = 1 + static_cast<int>(below(6));
        for (int k = 0; k < steps; ++k) {
            switch (below(9)) {
                case 0:  // flip a bit
                    if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
                    break;
                case 1:  // a random byte
                    if (!s.empty()) s[below(s.size())] = static_cast<char>(rng());
                    break;
                case 2: {  // insert random bytes
                    std::string add(1 + below(8), '\0');
                    for (auto& c : add) c = static_cast<char>(rng());
                    s.insert(below(s.size() + 1), add);
                    break;
                }
                case 3:  // erase a range
                    if (!s.empty()) {
                        size_t at = below(s.size());
                        s.erase(at, 1 + below(std::min<size_t>(s.size() - at, 64)));
                    }
                    break;
                case 4:  // repeat a range
                    if (!s.empty()) {
                        size_t at = below(s.size());
                        std::string part = s.substr(at, 1 + below(std::min<size_t>(s.size() - at, 64)));
                        s.insert(below(s.size() + 1), part);
                    }
                    break;
                case 5:  // an interesting number, little or big endian
                    if (s.size() >= 4) {
                        int64_t v = interesting[below(std::size(interesting))];
                        size_t width = size_t(1) << below(3), at = below(s.size() - width + 1);
                        bool big = below(2);
                        for (size_t i = 0; i < width && at + i < s.size(); ++i)
                            s[at + i] = static_cast<char>(v >> (8 * (big ? width - 1 - i : i)));
                    }
                    break;
                case 6:  // a dictionary word
                    if (!dict.empty()) s.insert(below(s.size() + 1), dict[below(dict.size())]);
                    break;
                case 7:  // splice with another input
                    if (!corpus.empty()) {
                        const std::string& o = corpus[below(corpus.size())];
                        size_t cut = below(s.size() + 1), from = below(o.size() + 1);
                        s = s.substr(0, cut) + o.substr(from);
                    }
                    break;
                case 8:  // a decimal number somewhere
                    s.insert(below(s.size() + 1), std::to_string(static_cast<int64_t>(rng()) >> below(60)));
                    break;
            }
        }
        if (s.size() > max_size) s.resize(max_size);
        return s;
    }
};

// A dictionary in the libFuzzer form: one "word" per line (with \xNN escapes); # comments.
std::vector<std::string> read_dict(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        size_t q = line.find('"'), e = line.rfind('"');
        if (line.empty() || line[0] == '#' || q == std::string::npos || e <= q) continue;
        std::string w;
        for (size_t i = q + 1; i < e; ++i) {
            if (line[i] == '\\' && i + 1 < e) {
                if (line[i + 1] == 'x' && i + 3 < e) {
                    w.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
                    i += 3;
                } else {
                    w.push_back(line[++i]);
                }
            } else {
                w.push_back(line[i]);
            }
        }
        out.push_back(w);
    }
    return out;
}

}  // namespace

// Not instrumented itself: the mark of its own blocks would call it again.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uint8_t& slot = g_map[(pc ^ (pc >> 20)) & (kMapSize - 1)];
    if (!slot) {
        slot = 1;
        ++g_blocks;
        g_new = true;
    }
}

int main(int argc, char** argv) {
    double max_seconds = 60;
    uint64_t max_runs = UINT64_MAX, seed = 1;
    size_t max_size = 1 << 16;
    std::vector<std::filesystem::path> dirs;
    Mutator m;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("-max_total_time=", 0) == 0)
            max_seconds = std::stod(a.substr(16));
        else if (a.rfind("-runs=", 0) == 0)
            max_runs = std::stoull(a.substr(6));
        else if (a.rfind("-seed=", 0) == 0)
            seed = std::stoull(a.substr(6));
        else if (a.rfind("-max_len=", 0) == 0)
            max_size = std::stoull(a.substr(9));
        else if (a.rfind("-dict=", 0) == 0)
            m.dict = read_dict(a.substr(6));
        else
            dirs.emplace_back(a);
    }
    m.rng.seed(seed);
    m.max_size = max_size;
    __sanitizer_set_death_callback(write_crash);

    std::vector<std::string> corpus;
    for (const auto& d : dirs) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(d, ec))
            if (e.is_regular_file()) corpus.push_back(read_all(e.path()));
    }
    if (corpus.empty()) corpus.emplace_back();
    std::sort(corpus.begin(), corpus.end());
    for (const auto& s : corpus) run(s);
    std::fprintf(stderr, "fuzz: %zu seeds, %zu blocks\n", corpus.size(), g_blocks);

    const auto start = std::chrono::steady_clock::now();
    auto last_report = start;
    uint64_t runs = 0;
    while (runs < max_runs) {
        auto now = std::chrono::steady_clock::now();
        double elapsed = std::chrono::duration<double>(now - start).count();
        if (elapsed >= max_seconds) break;
        if (now - last_report > std::chrono::seconds(10)) {
            std::fprintf(stderr, "fuzz: %llu runs, %zu inputs, %zu blocks, %.0f s\n",
                         static_cast<unsigned long long>(runs), corpus.size(), g_blocks, elapsed);
            last_report = now;
        }
        std::string input = m.mutate(corpus[m.below(corpus.size())], corpus);
        ++runs;
        if (run(input)) corpus.push_back(std::move(input));
    }
    std::fprintf(stderr, "fuzz: done: %llu runs, %zu inputs, %zu blocks, no failure\n",
                 static_cast<unsigned long long>(runs), corpus.size(), g_blocks);
    return 0;
}
