/*
 * Looks up and sets headers on LAN messages, builds the common replies, and decides how a JSON
 * request body is refused. JSON replies funnel through json_text_reply, so they share one content
 * type, and header names are compared without regard to ASCII case.
 */
#include "sync/lan/http.hpp"
#include "base/text/ascii.hpp"

#include <algorithm>
#include <cctype>

namespace quorvel::sync::lan {

// Returns the first match; the pointer refers into the header list, so it holds only while that
// list is unchanged.
const std::string* LanRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return &v;
    return nullptr;
}

void LanResponse::set_header(std::string name, std::string value) {
    // Earlier entries go whatever their case, so setting "Range" after "range" leaves one header.
    std::erase_if(headers, [&](const auto& h) { return text::ascii_iequals(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

const std::string* LanResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (text::ascii_iequals(k, name)) return &v;
    return nullptr;
}

LanResponse empty_reply(int status) {
    LanResponse r;
    r.status = status;
    return r;
}

LanResponse text_reply(int status, std::string_view text) {
    LanResponse r;
    r.status = status;
    r.content_type = std::string(kTextType);
    r.body = std::string(text);
    return r;
}

LanResponse json_text_reply(std::string text, int status) {
    LanResponse r;
    r.status = status;
    r.content_type = std::string(kJsonType);
    r.body = std::move(text);
    return r;
}

LanResponse json_reply_value(const json::Value& v, int status) {
    std::string text;
    text.reserve(128);
    text = json::print(v);
    return json_text_reply(std::move(text), status);
}

LanResponse lan_error(std::string_view code, int status) {
    json::Value v = json::Value::object();
    v["error"] = code;
    return json_reply_value(v, status);
}

bool has_json_content_type(const LanRequest& req) {
    const std::string* ct = req.header("content-type");
    if (!ct) return false;
    std::string_view t = *ct;
    // Parameters are cut off first: "Application/JSON; charset=utf-8" becomes "application/json".
    // Without a semicolon, find gives npos and the whole value is kept.
    t = text::trim_chars(t.substr(0, t.find(';')), " \t");
    const std::string lower = text::ascii_lower(t);
    if (lower == "application/json") return true;
    // Accepts structured suffixes such as "application/problem+json".
    return lower.starts_with("application/") && lower.ends_with("+json");
}

LanResponse refuse_non_json() { return text_reply(415, "Expected request with `Content-Type: application/json`"); }

LanResponse refuse_json_body(const json::ReadError& e) {
    // A Data error means the JSON parsed but did not fit the expected type, hence 422 with the
    // path to the value; other categories answer 400.
    if (e.category == json::ErrorCategory::Data)
        return text_reply(422, "Failed to deserialize the JSON body into the target type: " + e.with_path());
    return text_reply(400, "Failed to parse the request body as JSON: " + e.message);
}

}  // namespace quorvel::sync::lan
