/*
 * Reads members of parsed JSON in the type a caller wants, turning a missing or mistyped member
 * into an empty result instead of an error. The lookups rest on json_get, and the conversions work
 * on the value it finds, so text, integer and number reads differ only in their last step. Some
 * results are pointers or views into the given value, others are copies that can outlive it.
 */
#include "meta/sources/json_read.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace quorvel::meta {

const json::Value* json_get(const json::Value& v, std::string_view key) {
    return v.is_object() ? v.find(key) : nullptr;
}

const json::Value* json_object(const json::Value& v, std::string_view key) {
    const json::Value* m = json_get(v, key);
    return m && m->is_object() ? m : nullptr;
}

std::optional<std::string> value_text(const json::Value& v) {
    // Booleans, null, arrays and objects have no text form here and give nothing.
    switch (v.kind()) {
        case json::Value::Kind::String: return v.as_string();
        case json::Value::Kind::Uint: return std::to_string(v.as_unsigned());
        case json::Value::Kind::Int: return std::to_string(v.as_negative());
        case json::Value::Kind::Float: return json::format_double(v.as_float());
        default: return std::nullopt;
    }
}

std::optional<std::string> json_text(const json::Value& v, std::string_view key) {
    const json::Value* m = json_get(v, key);
    return m ? value_text(*m) : std::nullopt;
}

std::optional<int64_t> parse_int_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Magnitudes up to 2^63 fit the negative side; the positive side stops at 2^63 - 1.
    uint64_t limit = negative ? (uint64_t(1) << 63) : uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t n = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = uint64_t(c - '0');
        // Tests before multiplying, so n * 10 + d cannot pass the limit. For 9223372036854775808
        // the last step has n = 922337203685477580 and d = 8: without a sign (limit - 8) / 10 is
        // one less than n and the text is refused, with "-" it equals n and is accepted.
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (!negative) return static_cast<int64_t>(n);
    // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    return n == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
}

std::optional<int64_t> value_int(const json::Value& v) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    switch (v.kind()) {
        case json::Value::Kind::Uint:
            return v.as_unsigned() > uint64_t(max) ? max : static_cast<int64_t>(v.as_unsigned());
        case json::Value::Kind::Int: return v.as_negative();
        case json::Value::Kind::Float: {
            double d = std::trunc(v.as_float());
            // NaN would fail both range tests below and reach the cast, whose result is undefined
            // for it.
            if (std::isnan(d)) return std::nullopt;
            // 2^63 is exact as a double; anything at or above it saturates.
            if (d >= 9223372036854775808.0) return max;
            if (d <= -9223372036854775808.0) return min;
            return static_cast<int64_t>(d);
        }
        // Text is stricter than numbers: the number 3.7 reads as 3 and a huge one saturates, while
        // the strings "3.7" and "99999999999999999999" give nothing.
        case json::Value::Kind::String: return parse_int_text(v.as_string());
        default: return std::nullopt;
    }
}

std::optional<int64_t> json_int(const json::Value& v, std::string_view key) {
    const json::Value* m = json_get(v, key);
    return m ? value_int(*m) : std::nullopt;
}

std::vector<std::string> json_string_list(const json::Value& v, std::string_view key) {
    std::vector<std::string> out;
    for (const json::Value& e : json_list(v, key))
        if (e.is_string()) out.push_back(e.as_string());
    return out;
}

std::span<const json::Value> json_list(const json::Value& v, std::string_view key) {
    const json::Value* m = json_get(v, key);
    if (!m || !m->is_array()) return {};
    // The span owns nothing, so v has to outlive it and stay unchanged. Use json_array for
    // elements that must be kept longer.
    return {m->as_array().data(), m->as_array().size()};
}

std::vector<json::Value> json_array(const json::Value& v, std::string_view key) {
    return clone_json_values(json_list(v, key));
}

std::optional<double> parse_decimal_text(std::string_view text) {
    // A leading "+" is a sign like "-"; from_chars takes only "-". No white space, no "inf"
    // or "nan": a duration text that does not name a finite number is no number.
    std::string_view body = text;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    if (body.empty() || body[0] == '+') return std::nullopt;
    // Looks at the first character after a minus sign, because from_chars would accept "inf" and
    // "nan". A lone "-" is compared as itself and refused, while ".5" and "-.5" pass.
    char c0 = body[0] == '-' && body.size() > 1 ? body[1] : body[0];
    if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) return std::nullopt;
    double d = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
    // Three ways to fail: "1e999" is out of range, "215s" leaves a character unread, and a value
    // that is not finite is no number here.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<double> json_number(const json::Value& v, std::string_view key) {
    const json::Value* m = json_get(v, key);
    if (!m) return std::nullopt;
    if (m->is_number()) return m->as_double();
    if (m->is_string()) return parse_decimal_text(m->as_string());
    return std::nullopt;
}

std::vector<json::Value> clone_json_values(std::span<const json::Value> values) {
    return std::vector<json::Value>(values.begin(), values.end());
}

}  // namespace quorvel::meta
