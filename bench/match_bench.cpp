// match_bench [SECONDS]: the whole matching decision (the album query from the tracks' tags and
// file names, arbitration of every candidate, the verdict and the explanation of the best one)
// for a mixed set of albums: the albums of the matching tests, each against the releases the
// service readers make of the recorded answers those tests use (meta/sources/tests/data). The set
// holds a 14-track album whose lookup lists its tracks, a two-track album with two credits and
// superscript digits, an 11-track album a store lists without tracks, three singles in track
// mode, a file that only its name describes (two rounds, the second from what the first taught),
// and two that nothing offered. Runs the set round after round on one thread for SECONDS
// (default 3); prints the time per decision of each album and albums per second over the whole
// set next to the goal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json/json.hpp"
#include "bench/whole_process.hpp"
#include "meta/match/arbitrate.hpp"
#include "meta/match/explain.hpp"
#include "meta/match/query.hpp"
#include "meta/match/second_round.hpp"
#include "meta/sources/collect.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/sources/stores.hpp"

using namespace quorvel;
using namespace quorvel::meta;

namespace {

constexpr double kGoal = 2000;  // albums per second on one core
using Candidates = std::vector<ReleaseCandidate>;

json::Value answer(const std::string& name) {
    const std::string path = QUORVEL_SOURCE_DIR "/meta/sources/tests/data/" + name;
    auto text = read_file(path);
    if (!text) {
        std::fprintf(stderr, "match_bench: %s: %s\n", path.c_str(), text.error().message.c_str());
        std::exit(1);
    }
    auto v = json::parse(*text);
    if (!v) {
        std::fprintf(stderr, "match_bench: %s: %s\n", path.c_str(), v.error().message.c_str());
        std::exit(1);
    }
    return std::move(*v);
}

template <class Reader>
void read_list(Candidates& out, const char* file, const char* list, Reader reader) {
    json::Value a = answer(file);
    auto items = json_list(a, list);
    for (size_t i = 0; i < items.size(); ++i)
        if (auto r = reader(i, items[i])) out.push_back(*r);
}

// Every release the readers make of the recorded answers, as the tests gather them.
Candidates recorded_releases() {
    Candidates all;
    {
        json::Value a = answer("deezer_album_302127.json");
        auto tracks = collect_deezer_tracks(json_list(*json_object(a, "tracks"), "data"));
        all.push_back(*parse_deezer_album(a, json_object(a, "artist"), tracks, 1.0f));
    }
    read_list(all, "deezer_album_search_daft_punk.json", "data", deezer_album_result_release);
    read_list(all, "deezer_track_search_eminem.json", "data", deezer_track_result_release);
    read_list(all, "itunes_album_search_adele.json", "results",
              [](size_t i, const json::Value& v) { return itunes_result_release("album", i, v); });
    read_list(all, "itunes_song_search_weezer.json", "results",
              [](size_t i, const json::Value& v) { return itunes_result_release("song", i, v); });
    read_list(all, "mb_release_search_drivers_license.json", "releases",
              [](size_t, const json::Value& v) { return parse_mb_release(v, false); });
    all.push_back(*parse_mb_release(answer("mb_release_59211ea4.json"), true));
    for (auto& c : parse_mb_recordings(answer("mb_recording_b9ad642e.json"))) all.push_back(std::move(c));
    return all;
}

Candidates all_but(const Candidates& all, const std::string& id) {
    Candidates out;
    for (const auto& c : all)
        if (c.id != id) out.push_back(c);
    return out;
}

TrackInput track(std::optional<std::string> title, std::optional<std::string> artist, std::string file, int64_t ms) {
    TrackInput t;
    t.title = std::move(title);
    t.artist = std::move(artist);
    t.file_name = std::move(file);
    t.duration_ms = ms;
    return t;
}

// An album as the library gathers it: tags as a ripper wrote them, numbered file names, file
// lengths a little off the services' own.
AlbumInput album(std::string name, std::string artist, const std::vector<std::pair<std::string, int64_t>>& tracks,
                 int32_t year) {
    AlbumInput in;
    in.album = name;
    in.album_artist = artist;
    in.artists = {artist};
    in.year = year;
    in.track_count = static_cast<uint32_t>(tracks.size());
    for (size_t i = 0; i < tracks.size(); ++i) {
        std::string no = (i < 9 ? "0" : "") + std::to_string(i + 1);
        TrackInput t = track(tracks[i].first, artist, no + " - " + tracks[i].first + ".flac", tracks[i].second);
        t.path = "/music/" + name + "/" + *t.file_name;
        in.tracks.push_back(std::move(t));
    }
    return in;
}

AlbumInput single(std::optional<std::string> title, std::optional<std::string> artist, std::string file, int64_t ms) {
    AlbumInput in;
    TrackInput t = track(std::move(title), artist, std::move(file), ms);
    t.path = "/music/singles/" + *t.file_name;
    in.tracks = {t};
    if (artist) in.artists = {*artist};
    return in;
}

struct Case {
    const char* what;
    AlbumInput in;
    Candidates candidates;
    bool two_rounds = false;
    double us = 0;  // time per decision, filled in
};

std::vector<Case> mixed_set() {
    const Candidates all = recorded_releases();
    const AlbumInput discovery = album("Discovery", "Daft Punk",
                                       {{"One More Time", 320357},
                                        {"Aerodynamic", 212600},
                                        {"Digital Love", 301373},
                                        {"Harder, Better, Faster, Stronger", 224693},
                                        {"Crescendolls", 211480},
                                        {"Nightvision", 104293},
                                        {"Superheroes", 237773},
                                        {"High Life", 201947},
                                        {"Something About Us", 232133},
                                        {"Voyager", 227280},
                                        {"Veridis Quo", 345293},
                                        {"Short Circuit", 206467},
                                        {"Face to Face", 240000},
                                        {"Too Long", 600360}},
                                       2001);
    std::vector<Case> set;
    set.push_back({"14-track album, its lookup lists the tracks", discovery, all});
    set.push_back({"2-track album, two credits, superscript digits",
                   album("\u00E6\u00B3o & h\u00B3\u00E6", "Autechre & The Hafler Trio",
                         {{"\u00E6\u00B3o", 974000}, {"h\u00B3\u00E6", 922913}}, 2003),
                   all});
    set.push_back({"11-track album, the store lists no tracks",
                   album("21", "Adele",
                         {{"Rolling in the Deep", 228293},
                          {"Rumour Has It", 223266},
                          {"Turning Tables", 250240},
                          {"Don't You Remember", 243160},
                          {"Set Fire to the Rain", 241840},
                          {"He Won't Go", 277960},
                          {"Take It All", 228360},
                          {"I'll Be Waiting", 241493},
                          {"One and Only", 348200},
                          {"Lovesong", 316493},
                          {"Someone Like You", 285240}},
                         2011),
                   all});
    set.push_back({"single, a song many artists covered",
                   single("drivers license", "Olivia Rodrigo", "Olivia Rodrigo - drivers license.mp3", 242013), all});
    set.push_back(
        {"single from a store's track search", single("Without Me", "Eminem", "Eminem - Without Me.mp3", 290320), all});
    set.push_back({"single from a store's song search",
                   single("Buddy Holly", "Weezer", "Weezer - Buddy Holly.mp3", 159600), all});
    set.push_back({"file name only, two rounds",
                   single(std::nullopt, std::nullopt, "eminem_without_me_official.mp3", 290320), all, true});
    set.push_back({"14-track album whose release nobody offered", discovery, all_but(all, "album:302127")});
    set.push_back({"single nobody offered",
                   single("Paranoid Android", "Radiohead", "Radiohead - Paranoid Android.mp3", 383000), all});
    return set;
}

// One whole decision; something of its result, so that nothing is left out.
size_t decide(const Case& c) {
    const ScoreWeights weights;
    AlbumQuery q = build_query(c.in, {});
    std::vector<ScoredCandidate> ranked = arbitrate(weights, q, c.candidates, {});
    if (c.two_rounds) {
        std::vector<Hypothesis> learnt = derive_hypotheses(q, c.candidates);
        if (!learnt.empty()) ranked = arbitrate(weights, build_query(c.in, learnt), c.candidates, {});
    }
    ArbiterDecision verdict = arbiter_decision(weights, ranked);
    std::string why = ranked.empty() ? "" : explain_decision(ranked.front());
    return why.size() + static_cast<size_t>(verdict);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    std::vector<Case> set = mixed_set();
    size_t checksum = 0;
    // One decision each outside the timing: it builds the shared patterns.
    for (const Case& c : set) checksum += decide(c);
    std::printf("match_bench: %zu albums of the matching tests, load %s\n", set.size(),
                quorvel::bench::load_text().c_str());

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::vector<double> spent(set.size(), 0);
    size_t rounds = 0;
    while (elapsed() < seconds) {
        for (size_t i = 0; i < set.size(); ++i) {
            const auto t0 = Clock::now();
            for (int k = 0; k < 10; ++k) checksum += decide(set[i]);
            spent[i] += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        rounds += 10;
    }
    const double total = elapsed();
    for (size_t i = 0; i < set.size(); ++i)
        std::printf("  %-50s %3zu tracks, %3zu candidates: %7.1f us per decision\n", set[i].what,
                    set[i].in.tracks.size(), set[i].candidates.size(), 1e6 * spent[i] / double(rounds));
    const double albums = double(rounds * set.size());
    const double per_second = albums / total;
    std::printf("decisions: %.0f in %.2f s (%.1f us each on average, checksum %zu)\n", albums, total,
                1e6 * total / albums, checksum);
    std::printf("albums per second on one core, over the mixed set: %.0f (goal: at least %.0f) %s; load %s\n",
                per_second, kGoal, per_second >= kGoal ? "met" : "MISSED", quorvel::bench::load_text().c_str());
    return 0;
}
