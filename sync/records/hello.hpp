#pragma once
// The handshake records: a device's unauthenticated description of itself (`Hello`), the
// joining device's request to pair (`PairRequest`) and the inviting device's answer with the
// sealed group key (`PairResponse`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace quorvel::sync {

inline constexpr std::string_view kHelloApp = "quorvel";
inline constexpr uint32_t kLanProto = 3;

struct Hello {
    std::string app;
    std::string v;
    std::string device;
    std::string name;
    std::string group;  // 12 hex digits of the group hash
    uint32_t proto = 0;
    std::string platform;
    bool operator==(const Hello&) const = default;
};

constexpr auto json_record(json::tag<Hello>) {
    namespace j = quorvel::json;
    return j::record<Hello>("Hello", j::required("app", &Hello::app), j::required("v", &Hello::v),
                            j::required("device", &Hello::device), j::required("name", &Hello::name),
                            j::required("group", &Hello::group), j::defaulted("proto", &Hello::proto),
                            j::defaulted("platform", &Hello::platform));
}

struct PairRequest {
    std::string device;
    std::string name;
    std::string platform;
    std::string proof;
    std::optional<uint16_t> port;  // the joining device's LAN port, when it announces itself
    std::vector<std::string> hosts;
    bool operator==(const PairRequest&) const = default;
};

constexpr auto json_record(json::tag<PairRequest>) {
    namespace j = quorvel::json;
    return j::record<PairRequest>(
        "PairRequest", j::required("device", &PairRequest::device), j::defaulted("name", &PairRequest::name),
        j::defaulted("platform", &PairRequest::platform), j::required("proof", &PairRequest::proof),
        j::optional_defaulted("port", &PairRequest::port), j::defaulted("hosts", &PairRequest::hosts));
}

struct PairResponse {
    std::string device;
    std::string name;
    std::string mode;   // the inviting device's sync mode, which the joining device takes
    std::string key;    // the sync key sealed under the pairing key, 80 characters
    std::string proof;  // the server's pairing proof, 43 characters
    bool operator==(const PairResponse&) const = default;
};

constexpr auto json_record(json::tag<PairResponse>) {
    namespace j = quorvel::json;
    return j::record<PairResponse>("PairResponse", j::required("device", &PairResponse::device),
                                   j::required("name", &PairResponse::name), j::required("mode", &PairResponse::mode),
                                   j::required("key", &PairResponse::key), j::required("proof", &PairResponse::proof));
}

// Compact, all seven members in declared order.
std::string serialize_hello(const Hello& h);
json::ReadResult<Hello> read_hello(std::string_view text);
// Built as a JSON value, so the members come out in byte order: device, hosts, name, platform,
// port, proof. "hosts" and "port" are written only when the request announces a port, and then
// both ("hosts" as "[]" when the list is empty).
std::string write_pair_request(const PairRequest& r);
json::ReadResult<PairRequest> read_pair_request(std::string_view text);
std::string write_pair_response(const PairResponse& r);
json::ReadResult<PairResponse> read_pair_response(std::string_view text);

}  // namespace quorvel::sync
