#pragma once
// Smart playlists: a rule set (a preset name, or conditions on track fields) turned into a
// track query. Field, operator and order texts come only from fixed tables; every value from
// the rule set is a bound parameter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "core/library/db.hpp"
#include "core/library/records.hpp"
#include "core/library/sql.hpp"

namespace quorvel::core {

struct SmartRule {
    std::string field;  // title, artist, album, genre, year, codec, bitrate, duration, rating,
                        // plays, skips, favorite, added_days, last_played_days
    std::string op;     // "=", "!=", "<", ">", "<=", ">=", "contains"
    json::Value value;  // boolean, number or text; anything else makes the rule void
    bool operator==(const SmartRule&) const = default;
};

struct SmartRules {
    std::optional<std::string> preset;  // never, recent, forgotten, top_rated, favorites, most_played
    std::vector<SmartRule> rules;
    bool all = true;                  // AND when true, OR when false
    std::optional<std::string> sort;  // rating, random, plays, added
    std::optional<int64_t> limit;     // default: the preset's, or 500 for rules
    bool operator==(const SmartRules&) const = default;
};

constexpr auto json_record(json::tag<SmartRule>) {
    return json::record<SmartRule>("SmartRule", json::required("field", &SmartRule::field),
                                   json::required("op", &SmartRule::op), json::required("value", &SmartRule::value));
}
constexpr auto json_record(json::tag<SmartRules>) {
    return json::record<SmartRules>(
        "SmartRules", json::optional_defaulted("preset", &SmartRules::preset),
        json::defaulted("rules", &SmartRules::rules), json::defaulted("all", &SmartRules::all),
        json::optional_defaulted("sort", &SmartRules::sort), json::optional_defaulted("limit", &SmartRules::limit));
}

// Reads a rule set from its JSON text (an object, or an array of the five values in field
// order); only white space may surround it.
json::ReadResult<SmartRules> parse_smart_rules(std::string_view text);

// One rule as an SQL condition over the aliases of TRACK_FROM. Appends exactly one value to
// `params` when it gives a condition, none when the rule is void (unknown field or operator,
// a value of the wrong kind). `now` is Unix milliseconds for the day-based fields.
std::optional<std::string> smart_rules_sql(const SmartRule& rule, SqlParams& params, int64_t now);
std::optional<std::string> smart_rules_sql(const SmartRule& rule, SqlParams& params);

// The tracks of a rule set. Never fails: any failure gives an empty list.
std::vector<Track> smart_tracks(Db& db, const SmartRules& rules, int64_t now);
std::vector<Track> smart_tracks(Db& db, const SmartRules& rules);

// The tracks of a playlist: a smart one's rules applied (rules that no longer read give none),
// a static one's items in their order, one track per item key (the lowest id), each track once.
// An unknown playlist has none.
std::vector<Track> playlist_tracks(Db& db, std::string_view playlist_id);

}  // namespace quorvel::core
