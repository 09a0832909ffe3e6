/*
 * Turns artwork addresses and Cover Art Archive answers into cover candidates, and rewrites an
 * address so that the same picture comes at another size. An answer is read one image entry at a
 * time, and entries that yield nothing are left out, so the result can be shorter than the list.
 * Resizing works on the address text alone, with patterns per service, and makes no request.
 */
#include "meta/sources/art.hpp"

#include <algorithm>

#include "base/text/ascii.hpp"
#include "base/text/regex.hpp"
#include "meta/sources/json_read.hpp"

namespace quorvel::meta {

ArtCandidate new_art_candidate(std::string_view source, std::string_view url, ArtKind kind,
                               std::optional<uint32_t> size, std::optional<std::string> release_id, std::string title,
                               float trust) {
    ArtCandidate a;
    a.source = std::string(source);
    a.title = std::move(title);
    a.release_id = std::move(release_id);
    a.location = ArtUrl{std::string(url)};
    a.width = size;
    a.height = size;
    a.trust = trust;
    a.kind = kind;
    return a;
}

std::string source_label(const ArtLocation& location) {
    if (const auto* u = std::get_if<ArtUrl>(&location)) return u->url;
    if (const auto* e = std::get_if<ArtEmbedded>(&location))
        return "embedded:" + e->path + "#" + std::to_string(e->index);
    // std::get throws when the location holds anything but an ArtFile, so a new kind of location
    // needs its own branch above this line.
    return "file:" + std::get<ArtFile>(location).path;
}

namespace {

bool holds(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool is_true(const json::Value& v, std::string_view key) {
    const json::Value* m = json_get(v, key);
    return m && m->is_bool() && m->as_bool();
}

}  // namespace

std::optional<ArtCandidate> parse_caa_image(const json::Value& image, const std::optional<std::string>& release_id,
                                            const std::optional<std::string>& release_group_id, std::string_view text,
                                            float trust) {
    const json::Value* approved = json_get(image, "approved");
    // Only an explicit boolean false rejects the entry; a missing or non-boolean "approved" lets
    // it through.
    if (approved && approved->is_bool() && !approved->as_bool()) return std::nullopt;
    std::optional<std::string> address = json_text(image, "image");
    if (!address) return std::nullopt;

    std::vector<std::string> types = json_string_list(image, "types");
    ArtKind kind = ArtKind::Other;
    // The order decides when an entry fits several kinds: one marked both front and back becomes
    // Front. Booklet is recognised by the type list alone.
    if (is_true(image, "front") || holds(types, "Front"))
        kind = ArtKind::Front;
    else if (is_true(image, "back") || holds(types, "Back"))
        kind = ArtKind::Back;
    else if (holds(types, "Booklet"))
        kind = ArtKind::Booklet;

    ArtCandidate a;
    // upgrade_art_url picks its Cover Art Archive branch by this same label, so the two strings
    // must stay equal.
    a.source = "coverartarchive";
    a.title = std::string(text) + " (Cover Art Archive)";
    a.release_id = release_id;
    a.release_group_id = release_group_id;
    a.location = ArtUrl{text::replace_all(*address, "http://", "https://")};
    a.trust = trust;
    a.kind = kind;
    return a;
}

std::vector<ArtCandidate> parse_caa_images(const json::Value& answer, std::optional<std::string> release_id,
                                           std::optional<std::string> release_group_id, std::string_view text,
                                           float trust) {
    std::vector<ArtCandidate> out;
    for (const json::Value& image : json_list(answer, "images"))
        if (auto a = parse_caa_image(image, release_id, release_group_id, text, trust)) out.push_back(std::move(*a));
    return out;
}

std::string upgrade_art_url(std::string_view source, std::string_view url, uint32_t size) {
    // The patterns that end in $ need the size form at the very end of the address; with a query
    // string after the extension nothing matches and the address stays as it is.
    static const text::Regex itunes("/(\\d+)x(\\d+)(bb|cc|sr)?(-\\d+)?\\.(jpg|png|webp)$", text::RegexKind::automaton);
    static const text::Regex deezer("/(\\d+)x(\\d+)-(\\d{6})-(\\d+)-0-0\\.(jpg|png)$", text::RegexKind::automaton);
    static const text::Regex caa("(?i)^(.*/\\d+)(-(250|500|1200))?\\.(jpg|jpeg|png|gif)$", text::RegexKind::automaton);
    static const text::Regex width("width=\\d+", text::RegexKind::automaton);
    std::string n = std::to_string(size);

    // Everything from the matched slash on is replaced, extension included: for iTunes at size
    // 600, "/100x100bb.png" becomes "/600x600bb.jpg".
    auto sized = [&](const text::Regex& re, std::string_view ending) {
        std::optional<text::RegexMatch> m = re.find(url);
        if (!m) return std::string(url);
        std::string out(url.substr(0, m->begin()));
        out += "/" + n + "x" + n;
        out += ending;
        return out;
    };
    if (source == "itunes") return sized(itunes, "bb.jpg");
    if (source == "deezer") return sized(deezer, "-000000-80-0-0.jpg");
    if (source == "wikimedia") {
        std::optional<text::RegexMatch> m = width.find(url);
        if (!m) return std::string(url);
        // The width is held to 250..1600, so 100 asks for 250 and 3000 for 1600. Text on both
        // sides of the matched "width=" part is kept.
        uint32_t w = std::clamp<uint32_t>(size, 250, 1600);
        std::string out(url.substr(0, m->begin()));
        out += "width=" + std::to_string(w);
        out += url.substr(m->end());
        return out;
    }
    if (source == "coverartarchive") {
        std::optional<text::RegexMatch> m = caa.find(url);
        if (!m) return std::string(url);
        // Group 1 ends with the image number, before any size suffix. The size is rounded up to
        // the next step: "/123-250.jpg" at 600 gives "/123-1200.jpg". Above 1200 the suffix is
        // dropped and the matched extension kept, giving "/123.jpg".
        std::string out(*m->group(url, 1));
        if (size <= 250)
            out += "-250.jpg";
        else if (size <= 500)
            out += "-500.jpg";
        else if (size <= 1200)
            out += "-1200.jpg";
        else {
            out += ".";
            out += *m->group(url, 4);
        }
        return out;
    }
    return std::string(url);
}

}  // namespace quorvel::meta
