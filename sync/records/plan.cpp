/*
 * Reads the JSON bodies and the upload query, words the HTTP refusals for input that fails, and
 * appends plan entries to a caller's string. JSON goes through the generic reader, while the query
 * is split and checked by hand. Query errors take the same `ReadError` form as JSON ones, so a
 * caller can hand them to `query_rejection`.
 */
#include "sync/records/plan.hpp"

#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace quorvel::sync {

namespace {

// A form value: "+" is a space, then percent escapes; ill-formed UTF-8 becomes U+FFFD.
std::string form_value(std::string_view s) { return to_valid_utf8(form_decode(s)); }

json::ReadError query_error(std::string reason, std::string path = {}) {
    json::ReadError e;
    // Copied before the next line moves `reason` away; in the other order the message would lose
    // its text.
    e.message = reason;
    e.reason = std::move(reason);
    e.path = std::move(path);
    e.category = json::ErrorCategory::Data;
    return e;
}

// An unsigned 64-bit decimal with an optional "+", as the query's numbers are read.
std::optional<std::string> parse_u64(std::string_view s, uint64_t& out) {
    // The returned text is the error and an empty optional means success; `out` is written only
    // then.
    if (s.empty()) return "cannot parse integer from empty string";
    std::string_view digits = s;
    if (digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
    uint64_t v = 0;
    // Overflow is only noted, so that a bad character further on still wins: twenty nines followed
    // by "x" report an invalid digit.
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests whether v * 10 + d would pass the maximum without computing it. With v =
        // 1844674407370955161 the limit for d = 5 is exactly v, so the digit is taken; for d = 6
        // it is one less, which is an overflow.
        if (v > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            v = v * 10 + d;
    }
    if (overflow) return "number too large to fit in target type";
    out = v;
    return std::nullopt;
}

}  // namespace

json::ReadResult<PlanRequest> read_plan_request(std::string_view body) { return json::read<PlanRequest>(body); }
json::ReadResult<RemoteItem> read_remote_item(std::string_view text) { return json::read<RemoteItem>(text); }
json::ReadResult<ReceivedItem> read_received_item(std::string_view text) { return json::read<ReceivedItem>(text); }

json::ReadResult<UploadQuery> read_upload_query(std::string_view query) {
    UploadQuery q;
    bool has_id = false, has_size = false, has_r = false;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        // Splitting comes before decoding, so "%26" and "%3D" stay inside a value. Only the first
        // "=" divides: "r=a=b" gives `r` the value "a=b".
        std::string name = form_value(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_value(piece.substr(eq + 1));
        auto twice = [&](bool& seen) {
            if (seen) return true;
            seen = true;
            return false;
        };
        // These two are optional, so their own presence shows a repeat and no flag is needed.
        // Unknown names are ignored.
        bool has_offset = q.offset.has_value(), has_sha = q.sha.has_value();
        if (name == "id") {
            if (twice(has_id)) return std::unexpected(query_error("duplicate field `id`"));
            q.id = std::move(value);
        } else if (name == "size") {
            if (twice(has_size)) return std::unexpected(query_error("duplicate field `size`"));
            if (auto err = parse_u64(value, q.size)) return std::unexpected(query_error(*err, "size"));
        } else if (name == "r") {
            if (twice(has_r)) return std::unexpected(query_error("duplicate field `r`"));
            q.r = std::move(value);
        } else if (name == "offset") {
            if (has_offset) return std::unexpected(query_error("duplicate field `offset`"));
            uint64_t off = 0;
            if (auto err = parse_u64(value, off)) return std::unexpected(query_error(*err, "offset"));
            q.offset = off;
        } else if (name == "sha") {
            if (has_sha) return std::unexpected(query_error("duplicate field `sha`"));
            q.sha = std::move(value);
        }
    }
    if (!has_id) return std::unexpected(query_error("missing field `id`"));
    if (!has_size) return std::unexpected(query_error("missing field `size`"));
    if (!has_r) return std::unexpected(query_error("missing field `r`"));
    return q;
}

Rejection json_body_rejection(const json::ReadError& e) {
    // Data errors mean the JSON was readable but did not fit the record; other categories get 400.
    if (e.category == json::ErrorCategory::Data)
        return {422, "Failed to deserialize the JSON body into the target type: " + e.with_path()};
    return {400, "Failed to parse the request body as JSON: " + e.with_path()};
}

Rejection query_rejection(const json::ReadError& e) {
    return {400, "Failed to deserialize query string: " + e.with_path()};
}

Rejection not_json_rejection() { return {415, "Expected request with `Content-Type: application/json`"}; }

Rejection body_too_large_rejection() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

void write_plan_entry(std::string& out, const PlanEntry& e) { out += json::write(e); }

void write_file_plan(std::string& out, const FilePlan& plan) { out += json::write(plan); }

}  // namespace quorvel::sync
