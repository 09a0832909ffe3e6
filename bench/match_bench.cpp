// match_bench [SECONDS]: the whole matching decision for one album of 14 tracks against 12
// candidate releases: the album query from the tracks' tags and file names, arbitration (every
// candidate scored as a whole album), the verdict and the explanation of the best candidate.
// Runs on one thread for SECONDS (default 3) and prints albums per second next to the goal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meta/match/arbitrate.hpp"
#include "meta/match/explain.hpp"
#include "meta/match/query.hpp"

using namespace quorvel::meta;

namespace {

const char* const kTitles[14] = {"One More Time", "Aerodynamic", "Digital Love", "Harder, Better, Faster, Stronger",
                                 "Crescendolls", "Nightvision", "Superheroes", "High Life", "Something About Us",
                                 "Voyager", "Veridis Quo", "Short Circuit", "Face to Face", "Too Long"};
const int64_t kSeconds[14] = {320, 212, 301, 224, 211, 104, 237, 201, 232, 227, 345, 206, 240, 600};

AlbumInput album() {
    AlbumInput in;
    in.album = "Discovery";
    in.album_artist = "Daft Punk";
    in.artists = {"Daft Punk"};
    in.year = 2001;
    in.track_count = 14;
    in.folder = "/music/Daft Punk/Discovery";
    for (int i = 0; i < 14; ++i) {
        TrackInput t;
        t.title = kTitles[i];
        t.artist = "Daft Punk";
        t.file_name = (i < 9 ? "0" : "") + std::to_string(i + 1) + " - " + kTitles[i] + ".flac";
        t.path = in.folder + "/" + *t.file_name;
        t.duration_ms = kSeconds[i] * 1000 + 357;
        t.track_no = i + 1;
        in.tracks.push_back(std::move(t));
    }
    return in;
}

ReleaseCandidate release(std::string source, std::string id, std::string title, std::string artist, int tracks,
                         const char* date, const char* type = "Album") {
    ReleaseCandidate c;
    c.source = std::move(source);
    c.id = std::move(id);
    c.title = std::move(title);
    c.artist_credit = {ArtistCredit{artist, "", std::nullopt}};
    c.date = date;
    c.primary_type = type;
    c.status = "Official";
    for (int i = 0; i < tracks; ++i) {
        CandidateTrack t;
        t.title = i < 14 ? kTitles[(i * 5) % 14] : "Bonus " + std::to_string(i);
        t.length_ms = kSeconds[i % 14] * 1000 + (i * 731) % 9000;
        t.artist_credit = c.artist_credit;
        t.recording_id = c.id + "/" + std::to_string(i);
        t.position = static_cast<uint32_t>(i + 1);
        c.tracks.push_back(std::move(t));
    }
    return c;
}

// The right release from three sources, other editions and albums of the artist, a compilation,
// a live album and a tribute.
std::vector<ReleaseCandidate> candidates() {
    std::vector<ReleaseCandidate> out = {
        release("musicbrainz", "mb-1", "Homework", "Daft Punk", 16, "1997-01-20"),
        release("musicbrainz", "mb-2", "Discovery", "Daft Punk", 14, "2001-03-12"),
        release("musicbrainz", "mb-3", "Discovery (Japan Edition)", "Daft Punk", 15, "2001-03-07"),
        release("musicbrainz", "mb-4", "Alive 2007", "Daft Punk", 12, "2007-11-19"),
        release("musicbrainz", "mb-5", "Musique, Volume 1: 1993-2005", "Daft Punk", 15, "2006-04-03"),
        release("itunes", "collection:1", "Discovery", "Daft Punk", 14, "2001-03-07T08:00:00Z"),
        release("itunes", "collection:2", "Human After All", "Daft Punk", 10, "2005-03-14T08:00:00Z"),
        release("deezer", "album:302127", "Discovery", "Daft Punk", 14, "2001-03-07"),
        release("deezer", "album:3", "Random Access Memories", "Daft Punk", 13, "2013-05-17"),
        release("deezer", "album:4", "Daft Club", "Daft Punk", 14, "2003-12-01"),
        release("deezer", "album:5", "A Tribute to Discovery", "Various Artists", 14, "2011-06-01"),
        release("musicbrainz", "mb-6", "Interstella 5555", "Daft Punk", 14, "2003-05-26", "Soundtrack"),
    };
    // The listed tracks of the right releases are the album's own.
    for (auto& c : out) {
        if (c.title != "Discovery") continue;
        for (int i = 0; i < 14; ++i) {
            c.tracks[i].title = kTitles[i];
            c.tracks[i].length_ms = kSeconds[i] * 1000;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const AlbumInput in = album();
    const std::vector<ReleaseCandidate> cs = candidates();
    const ScoreWeights weights;

    // One decision outside the timing: it builds the shared patterns and shows what is timed.
    AlbumQuery q = build_query(in, {});
    std::vector<ScoredCandidate> ranked = arbitrate(weights, q, cs, {});
    std::printf("album: %zu tracks, %zu candidate releases\n", in.tracks.size(), cs.size());
    std::printf("best: %s\n", explain_decision(ranked.front()).c_str());

    using Clock = std::chrono::steady_clock;
    size_t albums = 0, checksum = 0;
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    while (elapsed() < seconds) {
        for (int i = 0; i < 50; ++i) {
            AlbumQuery query = build_query(in, {});
            std::vector<ScoredCandidate> r = arbitrate(weights, query, cs, {});
            ArbiterDecision verdict = arbiter_decision(weights, r);
            std::string why = explain_decision(r.front());
            checksum += why.size() + static_cast<size_t>(verdict);
            ++albums;
        }
    }
    const double t = elapsed();
    const double per_second = static_cast<double>(albums) / t;
    std::printf("decisions: %zu in %.2f s (%.1f us each, checksum %zu)\n", albums, t, 1e6 * t / double(albums),
                checksum);
    std::printf("albums per second on one core: %.0f (goal: at least 2000)\n", per_second);
    return 0;
}
