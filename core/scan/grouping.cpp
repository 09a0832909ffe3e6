/*
 * Decides which folders of tracks without an album tag are treated as one album.
 * group_untagged_by_folder drops a folder at the first test it fails: a generic name, too few or
 * too many tracks, missing or repeated track numbers, or no artist with a large enough share. A
 * track's number comes from its tag or, failing that, from the start of its file name.
 */
#include "core/scan/grouping.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/text/fold.hpp"
#include "base/text/unicode.hpp"

namespace quorvel::core {

namespace {

// Names of folders that collect unrelated files; compared with the folded folder name.
constexpr std::array<std::string_view, 54> kGenericFolderNames = {
    "music",     "musica",         "m\u00FAsica",  "musique",    "musik",       "downloads",  "descargas", "download",
    "whatsapp",  "whatsapp audio", "telegram",     "audio",      "audios",      "mp3",        "songs",     "canciones",
    "varios",    "various",        "misc",         "new",        "nuevas",      "pop",        "rock",      "jazz",
    "classical", "clasica",        "cl\u00E1sica", "electronic", "hip hop",     "rap",        "reggaeton", "latin",
    "metal",     "indie",          "dance",        "house",      "techno",      "blues",      "soul",      "country",
    "folk",      "punk",           "soundtracks",  "singles",    "desktop",     "escritorio", "documents", "documentos",
    "youtube",   "ringtones",      "tonos",        "recordings", "grabaciones", "podcasts"};

// The whole folded name must equal an entry: "Rock" is generic, "Rock Ballads" is not. New entries
// must be written in the form fold_text gives, or they never match.
bool is_generic_folder(const std::string& name) {
    std::string folded = text::fold_text(name);
    return std::find(kGenericFolderNames.begin(), kGenericFolderNames.end(), folded) != kGenericFolderNames.end();
}

// Accepts one leading '+' and then digits only: "007" gives 7, while "", "+" and "-3" give none.
std::optional<uint32_t> read_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Only digits are left by now, so what fails here is a value above 4294967295.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

const text::Regex& leading_number_pattern() {
    static const text::Regex re(R"re(^\s*\d{1,3}\s*[-._) ])re", text::RegexKind::automaton);
    return re;
}

// "07 - Song" matches as "07 -", loses the separator and the blank, and gives 7. "2001 Song" gives
// none: after at most three digits the pattern needs a separator, not a fourth digit.
std::optional<uint32_t> file_name_track_number(const std::string& file_name, const text::Regex& leading_number) {
    std::string name = text::valid_text(file_name);
    auto m = leading_number.find(name);
    if (!m || m->begin() != 0) return std::nullopt;
    // The match offsets count bytes of `name`, the cleaned copy, so they must not be applied to
    // file_name.
    std::string_view t = text::trim(std::string_view(name).substr(m->begin(), m->end() - m->begin()));
    while (!t.empty() && std::string_view(" )-._").find(t.back()) != std::string_view::npos) t.remove_suffix(1);
    // The loop stops at blanks it does not list, such as the tab in "7\t-"; this removes them.
    t = text::trim(t);
    return read_u32(t);
}

// Keeps the last component that is neither empty nor ".", so "/a/Live//./" gives "Live". A path
// ending in ".." gives an empty name, as the text does not tell which folder that is.
std::string folder_name(const std::string& folder) {
    std::string_view p = folder;
    std::string_view last;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") last = c;
        i = j + 1;
    }
    if (last == "..") return {};
    return text::valid_text(last);
}

std::set<std::string> group_untagged_by_folder(const std::map<std::string, std::vector<UntaggedTrack>>& folders,
                                               const text::Regex& leading_number) {
    std::set<std::string> accepted;
    for (const auto& [folder, tracks] : folders) {
        if (is_generic_folder(folder_name(folder))) continue;
        const size_t n = tracks.size();
        // Folders of 2 to 60 untagged tracks go on, both ends included.
        if (n < 2 || n > 60) continue;

        std::unordered_set<uint32_t> numbers;
        size_t k = 0;
        for (const auto& t : tracks) {
            auto no = t.t_track ? t.t_track : file_name_track_number(t.file_name, leading_number);
            if (!no) continue;
            ++k;
            numbers.insert(*no);
        }
        const double nd = static_cast<double>(n);
        // At least 90% of the tracks need a number, and no number may repeat. Of 10 tracks one may
        // lack it; of 9 none may, since 8 is below 8.1. Two discs that both count from 1 in one
        // folder are refused.
        if (static_cast<double>(k) < 0.9 * nd || numbers.size() < k) continue;

        std::unordered_map<std::string, size_t> per_artist;
        size_t m = 0;
        for (const auto& t : tracks) {
            // Tracks without an artist tag share one key, so together they count as one artist.
            auto key = text::match_key(t.t_artist ? std::optional<std::string_view>(*t.t_artist) : std::nullopt);
            m = std::max(m, ++per_artist[key]);
        }
        // The most frequent artist needs 70% of all the tracks, numbered or not: 3 of 4, since 2
        // is below 2.8.
        if (static_cast<double>(m) < 0.7 * nd) continue;
        accepted.insert(folder);
    }
    return accepted;
}

}  // namespace quorvel::core
