// Keys per second: track and album keys over 100,000 mixed titles and artist names (Latin with
// accents, Greek, Cyrillic, CJK, Hangul, full-width forms, featured artists, edition notes).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text/fold.hpp"
#include "core/scan/keys.hpp"

namespace {

// Builds a fixed set of made-up titles and artist names, then times the key functions and the text
// folding over it. Both lists are filled before a clock starts, so making the strings is not
// measured. Each timed loop returns the total length of its results, and these totals end up in
// one printed checksum.
const char* const kWords[] = {"Love",       "Night",    "Café",   "Straße",   "Björk",       "Sigur",  "Rós",
                              "Ωδή",        "ΟΔΥΣΣΕΥΣ", "Кино",   "Группа",   "夜に駆ける",  "東京",   "방탄소년단",
                              "Ｔｏｋｙｏ", "ﬁne",      "Ærø",    "Łódź",     "Harbour",     "II",     "Part",
                              "Song",       "Rain",     "Mañana", "Don’t",    "Rock'n'Roll", "R.E.M.", "Blue",
                              "Moon",       "Señorita", "Ğ",      "Ångström", "Dvořák",      "Vol.",   "XIV"};
// Slots are drawn about equally often, so an entry repeated here comes up more often: one held by
// 3 of the 14 slots lands on about 3 titles in 14.
const char* const kTails[] = {"",
                              "",
                              "",
                              " (Remastered 2009)",
                              " [Deluxe Edition]",
                              " - 2011 Remaster",
                              " (Live)",
                              " feat. Someone",
                              " (feat. Nova-Ray)",
                              " - Radio Edit",
                              ", Disc 2",
                              " (Acoustic Version)",
                              " (Part IV)",
                              " (Live (2005 Remaster))"};
const char* const kArtists[] = {"The Lanterns",
                                "Lanterns, The",
                                "Chloé feat. Nova-Ray",
                                "Salt & Pepper",
                                "Los Gatos y Amigos",
                                "Мумий Тролль",
                                "宇多田ヒカル",
                                "아이유",
                                "Motörhead",
                                "Simon & Garfunkel",
                                "X+Y",
                                "Q.R.S.",
                                "Sigur Rós",
                                "Μίκης Θεοδωράκης"};

}  // namespace

int main() {
    constexpr size_t kCount = 100000;
    // The fixed start value gives the same titles and artists on every run, so figures can be
    // compared. It must not be zero: shifts and xors would keep it zero.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // Gives 0 to n - 1 and moves the shared state on, so adding or reordering a draw changes all
    // later text. n must not be zero.
    auto next = [&](size_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<size_t>(state % n);
    };
    std::vector<std::string> titles, artists;
    titles.reserve(kCount);
    artists.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        std::string t;
        // One to four words, as next(4) gives 0 to 3.
        size_t words = 1 + next(4);
        for (size_t w = 0; w < words; ++w) {
            if (w) t += ' ';
            t += kWords[next(std::size(kWords))];
        }
        t += kTails[next(std::size(kTails))];
        titles.push_back(std::move(t));
        artists.push_back(kArtists[next(std::size(kArtists))]);
    }

    // The body returns a size taken from its results, so the compiler cannot drop the work as
    // unused.
    auto time = [](auto&& body) {
        auto start = std::chrono::steady_clock::now();
        size_t bytes = body();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return std::pair<double, size_t>(s, bytes);
    };
    // A short untimed round takes the first-call costs of track_key; only its byte count is kept.
    auto [warm, w0] = time([&] {
        size_t n = 0;
        for (size_t i = 0; i < 1000; ++i) n += quorvel::core::track_key(artists[i], titles[i]).size();
        return n;
    });
    (void)warm;
    auto [tk, b1] = time([&] {
        size_t n = 0;
        for (size_t i = 0; i < kCount; ++i) n += quorvel::core::track_key(artists[i], titles[i]).size();
        return n;
    });
    // Track titles stand in for album names, so both key functions get the same input.
    auto [ak, b2] = time([&] {
        size_t n = 0;
        for (size_t i = 0; i < kCount; ++i) n += quorvel::core::album_key(artists[i], titles[i]).size();
        return n;
    });
    auto [ft, b3] = time([&] {
        size_t n = 0;
        for (size_t i = 0; i < kCount; ++i) n += quorvel::text::fold_text(titles[i]).size();
        return n;
    });
    // The checksum adds lengths only: a changed key of equal length leaves it the same.
    std::printf("titles: %zu mixed (checksum %zu)\n", kCount, w0 + b1 + b2 + b3);
    // For example, 0.25 s for 100,000 keys prints 400000 keys/s.
    std::printf("track_key: %.0f keys/s (%.3f s)\n", kCount / tk, tk);
    std::printf("album_key: %.0f keys/s (%.3f s)\n", kCount / ak, ak);
    std::printf("fold_text: %.0f texts/s (%.3f s)\n", kCount / ft, ft);
    return 0;
}
