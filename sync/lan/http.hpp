#pragma once
// The LAN server's requests and answers, independent of the HTTP library underneath, and the
// reply helpers every route uses. A route sees the request as received: the target with its
// percent-encoding untouched (what the request code signs), the headers in arrival order, the
// body only when the route reads one.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.hpp"

namespace quorvel::sync::lan {

struct LanRequest {
    std::string method;  // as sent
    std::string target;  // path and query exactly as received
    std::string path;    // the target up to "?" ("/" when empty), still percent-encoded
    std::string query;   // after "?", still percent-encoded; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, arrival order
    std::map<std::string, std::string> params;                 // path parameters ({tkey} …), percent-decoded
    std::string body;                                          // only for routes that read a body
    std::string remote_addr;

    // The first value of a header (name in lower case), or nothing.
    const std::string* header(std::string_view name) const;
};

// A streamed body: `read(offset, length, write)` hands the bytes from `offset` on to `write`
// (which answers false when the peer went away); it answers false on a read failure.
struct LanStream {
    uint64_t length = 0;
    std::function<bool(uint64_t offset, uint64_t length, const std::function<bool(const char*, size_t)>& write)> read;
};

struct LanResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // set replaces a header of the same name
    std::string content_type;                                  // empty: no body type
    std::string body;
    std::optional<LanStream> stream;  // when set, the body is streamed instead of `body`

    void set_header(std::string name, std::string value);
    const std::string* header(std::string_view name) const;
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

LanResponse empty_reply(int status);
LanResponse text_reply(int status, std::string_view text);
// 200 with a compact JSON text (already written).
LanResponse json_text_reply(std::string text, int status = 200);
// 200 with a JSON value (members in byte order).
LanResponse json_reply_value(const json::Value& v, int status = 200);
// {"error": code} with the given status (400 unless told).
LanResponse lan_error(std::string_view code, int status = 400);

// A JSON body read as T, or the answer that refuses it: 415 without a JSON content type
// ("application/json" or a "+json" subtype), 400 for text that is not JSON, 422 for JSON of
// another shape; each with a short plain-text reason.
template <class T>
using BodyOr = std::variant<T, LanResponse>;
bool has_json_content_type(const LanRequest& req);
LanResponse refuse_json_body(const json::ReadError& e);
LanResponse refuse_non_json();

template <class T, class Read>
std::variant<T, LanResponse> read_json_body(const LanRequest& req, Read&& read) {
    if (!has_json_content_type(req)) return refuse_non_json();
    auto r = read(std::string_view(req.body));
    if (!r) return refuse_json_body(r.error());
    return std::move(*r);
}

}  // namespace quorvel::sync::lan
