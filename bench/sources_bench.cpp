// A 2 MB MusicBrainz release-search answer read into release candidates (our JSON codec and the
// release reader), next to our bare parse of the same text into a tree, in interleaved pairs of
// the same run. Goal: the reading takes at most twice the bare parse, so the reader's own work
// on the tree costs no more than the parse it starts from.
//
//   sources_bench [ANSWER.json] [--runs N]
//
// Without a file the answer is built from the recorded search answer of the reader tests: its
// releases repeated (ids made distinct) until the text passes 2 MB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "bench/whole_process.hpp"
#include "meta/sources/collect.hpp"
#include "meta/sources/json_read.hpp"

namespace qj = quorvel::json;
using namespace quorvel::meta;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "sources_bench: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string make_answer(size_t target_bytes) {
    std::string fixture =
        read_file(QUORVEL_SOURCE_DIR "/meta/sources/tests/data/mb_release_search_drivers_license.json");
    qj::Value recorded = *qj::parse(fixture);
    std::span<const qj::Value> releases = json_list(recorded, "releases");
    qj::Value answer = qj::Value::object();
    answer["created"] = "2024-10-06T15:46:32.481Z";
    answer["offset"] = 0;
    qj::Value& list = answer["releases"];
    list = qj::Value::array();
    size_t bytes = 0;
    for (size_t n = 0; bytes < target_bytes; ++n) {
        qj::Value r = releases[n % releases.size()];
        std::string id = r["id"].as_string();
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%012zx", n);
        id.replace(id.size() - 12, 12, suffix);
        r["id"] = id;
        bytes += qj::print(r).size() + 1;
        list.push_back(std::move(r));
    }
    // `list` points into `answer`, whose members move when a key is added: count first.
    const auto count = static_cast<unsigned long long>(list.as_array().size());
    answer["count"] = count;
    return qj::print(answer);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    int runs = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            path = argv[i];
    }
    std::string text = path.empty() ? make_answer(2u << 20) : read_file(path);

    size_t candidates = 0, elements = 0;
    auto read = [&] {
        auto v = qj::parse(text);
        if (!v) {
            std::fprintf(stderr, "sources_bench: the answer is no JSON: %s\n", v.error().message.c_str());
            std::exit(2);
        }
        candidates = collect_mb_release_hits(json_list(*v, "releases")).size();
    };
    auto parse = [&] {
        auto v = qj::parse(text);
        elements = v ? json_list(*v, "releases").size() : 0;
    };
    auto seconds = [](auto& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    read();  // first touches of the heap, for both
    parse();
    std::vector<double> reads, parses, ratios;
    for (int i = 0; i < runs; ++i) {
        double r, p;
        if (i % 2 == 0) {
            r = seconds(read);
            p = seconds(parse);
        } else {
            p = seconds(parse);
            r = seconds(read);
        }
        reads.push_back(r);
        parses.push_back(p);
        ratios.push_back(r / p);
    }
    const double ours = quorvel::bench::median(reads), bare = quorvel::bench::median(parses);
    const double ratio = quorvel::bench::median(ratios);

    double mb = static_cast<double>(text.size()) / (1 << 20);
    std::printf("answer: %.2f MB, %zu releases, %zu candidates, %d interleaved pairs, medians\n", mb, elements,
                candidates, runs);
    std::printf("read into candidates: %8.2f ms  %10.0f candidates/s\n", ours * 1e3, candidates / ours);
    std::printf("bare parse (tree):    %8.2f ms  %10.0f releases/s\n", bare * 1e3, elements / bare);
    std::printf("ratio (read / bare parse, median of pairs): %.2fx  (goal: at most 2.00x: %s)\n", ratio,
                ratio <= 2.0 ? "met" : "missed");
    std::printf("load after: %s\n", quorvel::bench::load_text().c_str());
    return 0;
}
