// Strict JSON codec against nlohmann::json on the same 5 MB document of records: decode into
// structs / encode from structs, next to nlohmann's DOM parse and dump. Prints MB/s.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace qj = quorvel::json;

namespace bench {

struct Item {
    std::string id;
    std::string rel;
    bool offer = false;
    std::string title, artist, album, album_artist;
    std::optional<int32_t> track, disc, year;
    int64_t duration_ms = 0;
    int64_t size = 0;
    std::string codec;
    int64_t bitrate = 0;
    bool lossless = false;
    std::string qhash;
    double gain = 0;
};
constexpr auto json_record(qj::tag<Item>) {
    using namespace qj;
    return record<Item>("Item", required("id", &Item::id), required("rel", &Item::rel),
                        defaulted("offer", &Item::offer), defaulted("title", &Item::title),
                        defaulted("artist", &Item::artist), defaulted("album", &Item::album),
                        defaulted("album_artist", &Item::album_artist),
                        optional_defaulted("track", &Item::track), optional_defaulted("disc", &Item::disc),
                        optional_defaulted("year", &Item::year), defaulted("duration_ms", &Item::duration_ms),
                        defaulted("size", &Item::size), defaulted("codec", &Item::codec),
                        defaulted("bitrate", &Item::bitrate), defaulted("lossless", &Item::lossless),
                        defaulted("qhash", &Item::qhash), defaulted("gain", &Item::gain));
}

struct Doc {
    std::string device;
    std::vector<std::string> known;
    std::vector<Item> items;
};
constexpr auto json_record(qj::tag<Doc>) {
    using namespace qj;
    return record<Doc>("Doc", required("device", &Doc::device), defaulted("known", &Doc::known),
                       required("items", &Doc::items));
}

}  // namespace bench

namespace {

bench::Doc make_doc(size_t target_bytes) {
    bench::Doc d;
    d.device = "0123456789abcdef";
    for (int i = 0; i < 200; ++i) d.known.push_back("t1" + std::to_string(i * 7919));
    size_t approx = 0;
    for (int i = 0; approx < target_bytes; ++i) {
        bench::Item it;
        it.id = "f" + std::to_string(i);
        it.rel = "Artist " + std::to_string(i % 97) + "/Album \"" + std::to_string(i % 13) + "\"/" +
                 std::to_string(i % 20) + " - Canción número " + std::to_string(i) + ".flac";
        it.offer = i % 3 == 0;
        it.title = "Canción número " + std::to_string(i) + " (versión\tdemo)";
        it.artist = "Artist " + std::to_string(i % 97);
        it.album = "Album " + std::to_string(i % 13);
        it.album_artist = it.artist;
        if (i % 5) it.track = i % 20 + 1;
        it.disc = 1;
        if (i % 2) it.year = 1970 + i % 50;
        it.duration_ms = 180000 + i * 37;
        it.size = 30000000 + int64_t(i) * 1021;
        it.codec = "flac";
        it.bitrate = 900000 + i;
        it.lossless = true;
        it.qhash = "q1" + std::string(32, "0123456789abcdef"[i % 16]);
        it.gain = -6.48 + i * 0.001;
        approx += it.rel.size() + it.title.size() + it.artist.size() * 2 + it.album.size() + 260;
        d.items.push_back(std::move(it));
    }
    return d;
}

template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e9;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const bench::Doc doc = make_doc(5u << 20);
    const std::string text = qj::write(doc);
    const double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    std::printf("input: %.2f MB, %zu records\n", mb, doc.items.size());
    const int reps = 7;
    size_t sink = 0;

    double t_read = best_seconds(reps, [&] {
        auto r = qj::read<bench::Doc>(text);
        if (!r) std::fprintf(stderr, "%s\n", r.error().message.c_str());
        sink += r ? r->items.size() : 0;
    });
    double t_write = best_seconds(reps, [&] { sink += qj::write(doc).size(); });
    double t_parse_value = best_seconds(reps, [&] {
        auto v = qj::parse(text);
        sink += v ? v->as_object().size() : 0;
    });
    qj::Value value = *qj::parse(text);
    double t_print_value = best_seconds(reps, [&] { sink += qj::print(value).size(); });

    double t_nl_parse = best_seconds(reps, [&] { sink += nlohmann::json::parse(text).size(); });
    nlohmann::json nl = nlohmann::json::parse(text);
    double t_nl_dump = best_seconds(reps, [&] { sink += nl.dump().size(); });

    auto line = [&](const char* what, double s) { std::printf("%-40s %8.1f MB/s\n", what, mb / s); };
    line("strict reader (text -> records)", t_read);
    line("strict writer (records -> text)", t_write);
    line("strict JSON value parse (text -> Value)", t_parse_value);
    line("strict JSON value print (Value -> text)", t_print_value);
    line("nlohmann::json::parse", t_nl_parse);
    line("nlohmann::json::dump", t_nl_dump);
    std::printf("reader vs nlohmann parse: %.2fx\n", t_nl_parse / t_read);
    return sink == 0 ? 1 : 0;
}
