/*
 * Builds the explanation by looking up named factors in a scored candidate, turning those present
 * into short phrases, and joining them behind the score, title, credit and source. Numbers go
 * through one float formatter, which rearranges the shortest scientific digits into plain decimal
 * notation.
 */
#include "meta/match/explain.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "meta/sources/musicbrainz.hpp"

namespace quorvel::meta {

namespace {

// Rounded half away from zero, still a 32-bit float.
std::string whole(float v) { return shortest_decimal(std::round(v)); }
// Takes a factor as a fraction: 0.856 becomes "86".
std::string pct(float v) { return shortest_decimal(std::round(v * 100.0f)); }

// Null means the factor was not recorded, which keeps it apart from a recorded 0. The pointer
// leads into the candidate's own map and holds only while that entry exists.
const float* factor(const ScoredCandidate& c, std::string_view name) {
    auto it = c.factors.find(name);
    return it == c.factors.end() ? nullptr : &it->second;
}

}  // namespace

std::string shortest_decimal(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-d.ddde+XX", shortest digits
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e))
        if (ch != '.') digits.push_back(ch);
    int exp = 0;
    std::string_view ex = sci.substr(e + 1);
    // `from_chars` does not accept a leading plus sign, so it has to go before the exponent is
    // read.
    if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int n = static_cast<int>(digits.size());
    // The point falls at or after the last digit: 1.2e+10 has digits "12" and exponent 10, so nine
    // zeros follow.
    if (exp >= n - 1) {
        out += digits;
        out.append(static_cast<size_t>(exp - (n - 1)), '0');
    } else if (exp >= 0) {
        // The point falls inside the digits: 1.25e+01 gives "12", then ".5".
        out += digits.substr(0, static_cast<size_t>(exp) + 1);
        out.push_back('.');
        out += digits.substr(static_cast<size_t>(exp) + 1);
    } else {
        out += "0.";
        // One zero fewer than the exponent's size, as "0." already stands for the first place:
        // 5e-02 gives "0.05".
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

std::string explain_decision(const ScoredCandidate& c) {
    std::vector<std::string> parts;
    for (std::string_view name : {"title", "album", "artist"})
        if (const float* v = factor(c, name)) parts.push_back(std::string(name) + " " + pct(*v) + " %");
    // The difference in seconds takes precedence; the durations percentage appears only without
    // it.
    if (const float* v = factor(c, "durationDeltaS")) {
        parts.push_back("\u0394duration " + whole(*v) + " s");
    } else if (const float* d = factor(c, "durations")) {
        parts.push_back("durations " + pct(*d) + " %");
    }
    if (const float* v = factor(c, "kind"))
        parts.push_back("edition " + c.candidate.primary_type.value_or("?") + " " + pct(*v) + " %");
    // A lone source agrees with nobody, so counts below 2 are left out.
    if (const float* v = factor(c, "agreeingSources"); v && *v >= 2.0f) parts.push_back(whole(*v) + " sources agree");
    if (const float* v = factor(c, "cap")) parts.push_back("capped at " + whole(*v));

    std::string out = std::to_string(c.score);
    out += ": ";
    out += c.candidate.title;
    out += " \u2014 ";
    out += join_credit_names(c.candidate.artist_credit);
    out += " (";
    out += c.candidate.source;
    out += "): ";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        out += parts[i];
    }
    return out;
}

}  // namespace quorvel::meta
