// Every line of the committed cleaning cases: a raw text and what the cleaning and file-name
// reading make of it. "\-" stands for an absent result.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/testing/corpus.hpp"
#include "base/text/clean.hpp"
#include "base/text/fold.hpp"
#include "base/text/title_guess.hpp"
#include "base/text/unicode.hpp"

using namespace quorvel::text;

namespace {

std::string unescape(const std::string& s) { return quorvel::testing::unescape_corpus_field(s); }

// The marker starts with a control character so that an absent result differs from an empty one.
// The literal is in two parts because "\x01absent" would read "ab" as further hex digits of the
// escape.
std::string field(const std::optional<std::string>& v) {
    return v ? *v
             : std::string(
                   "\x01"
                   "absent");
}

// Runs five cleaning functions on the first field of each line, parse_filename twice, and compares
// the results with the other nine fields. A mismatch is recorded and the run goes on, but a line
// with the wrong number of fields ends the test.
TEST(CleanCorpus, EveryLineGivesItsExpectedCleaning) {
    // The environment variable points the test at another cases file; without it the committed one
    // is read.
    const char* path = std::getenv("QUORVEL_CLEAN_CORPUS");
    std::ifstream in(path ? path : QUORVEL_SOURCE_DIR "/base/text/tests/data/clean_cases.tsv");
    ASSERT_TRUE(in) << "cases file missing";
    std::string line;
    int number = 0, checked = 0;
    while (std::getline(in, line)) {
        // Counted before comments and blank lines are skipped, so a failure message gives the real
        // line number in the file.
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t start = 0;
        while (true) {
            size_t tab = line.find('\t', start);
            std::string raw = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
            // Compared while still raw, and as a whole field, so the absent marker is recognised
            // before unescaping can touch its backslash.
            f.push_back(raw == "\\-" ? std::string("\x01"
                                                   "absent")
                                     : unescape(raw));
            // The piece after the last tab has been stored by now, even when empty, so nine tabs
            // always make ten fields.
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        ASSERT_EQ(f.size(), 10u) << "line " << number;
        const std::string& t = f[0];
        // The same text is read once as a file name without a tag, and once as the tag of a fixed
        // file name.
        auto from_name = parse_filename(t, std::nullopt);
        auto from_tag = parse_filename("x.mp3", t);
        std::vector<std::string> got = {
            field(clean_raw_title(t)),
            field(clean_artist(t)),
            looks_like_junk_artist(t) ? "1" : "0",
            is_noise_text(t) ? "1" : "0",
            field(strip_video_suffix(t)),
            field(from_name ? std::optional<std::string>(from_name->title) : std::nullopt),
            field(from_name ? from_name->artist : std::nullopt),
            field(from_tag ? std::optional<std::string>(from_tag->title) : std::nullopt),
            field(from_tag ? from_tag->artist : std::nullopt),
        };
        // Must stay in the order of got, because both are indexed by k.
        static const char* names[] = {
            "clean_raw_title",           "clean_artist",         "looks_like_junk_artist", "is_noise_text",
            "strip_video_suffix",        "parse_filename title", "parse_filename artist",  "parse_filename(tag) title",
            "parse_filename(tag) artist"};
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_EQ(got[k], f[k + 1]) << "line " << number << " " << names[k] << " of '" << t << "'";
        ++checked;
    }
    // Without this, an emptied or cut-down cases file would pass with little or nothing checked.
    EXPECT_GE(checked, 150);
}

}  // namespace
