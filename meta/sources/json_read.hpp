#pragma once
// How the service readers look into parsed answers. A member is looked up only in an object; on
// any other value every lookup finds nothing, so a reader never fails on a mistyped answer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace quorvel::meta {

// The member under key of an object; nullptr for any other value or a missing key.
const json::Value* json_get(const json::Value& v, std::string_view key);

// The member when it is itself an object.
const json::Value* json_object(const json::Value& v, std::string_view key);

// Read as text: a string member as it is, a number member as its decimal text (integers as
// plain digits, other numbers in their shortest round-trip form); nothing otherwise.
std::optional<std::string> json_text(const json::Value& v, std::string_view key);
// The same rule for a value itself.
std::optional<std::string> value_text(const json::Value& v);

// Read as integer: numbers saturate at the ends of the signed 64-bit range and fractions are
// truncated toward zero; a string counts when it is a whole decimal integer with an optional
// sign that fits in 64 bits. Nothing otherwise.
std::optional<int64_t> json_int(const json::Value& v, std::string_view key);
std::optional<int64_t> value_int(const json::Value& v);
// Whole decimal integer text with an optional "+" or "-"; nothing on overflow or anything else.
std::optional<int64_t> parse_int_text(std::string_view text);

// Read as list of texts: the string elements of an array member, others skipped.
std::vector<std::string> json_string_list(const json::Value& v, std::string_view key);

// Read as list: the elements of an array member, empty otherwise. A view into v.
std::span<const json::Value> json_list(const json::Value& v, std::string_view key);

// A copy of an array member's elements; empty when the member is no array.
std::vector<json::Value> json_array(const json::Value& v, std::string_view key);

// Any number as a double, or a string that reads whole as a finite decimal number.
std::optional<double> json_number(const json::Value& v, std::string_view key);
// Whole text as a finite decimal number ("215.0", "-3", "1e3"); nothing otherwise.
std::optional<double> parse_decimal_text(std::string_view text);

// An owned copy of a run of values, in order.
std::vector<json::Value> clone_json_values(std::span<const json::Value> values);

// The low 32 bits of a 64-bit integer, as the records keep discs, positions and counts.
inline uint32_t low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

}  // namespace quorvel::meta
