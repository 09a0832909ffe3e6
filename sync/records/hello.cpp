/*
 * Converts the handshake records to and from JSON text through their record descriptions, except
 * that a pair request is assembled by hand when written.
 */
#include "sync/records/hello.hpp"

namespace quorvel::sync {

std::string serialize_hello(const Hello& h) { return json::write(h); }
json::ReadResult<Hello> read_hello(std::string_view text) { return json::read<Hello>(text); }

std::string write_pair_request(const PairRequest& r) {
    json::Value v = json::Value::object();
    v["device"] = json::Value(r.device);
    v["name"] = json::Value(r.name);
    v["platform"] = json::Value(r.platform);
    v["proof"] = json::Value(r.proof);
    // Without a port a filled `hosts` is dropped, so such a request reads back with an empty list.
    if (r.port) {
        v["port"] = json::Value(static_cast<unsigned>(*r.port));
        v["hosts"] = json::to_value(r.hosts);
    }
    return json::print(v);
}

json::ReadResult<PairRequest> read_pair_request(std::string_view text) { return json::read<PairRequest>(text); }
std::string write_pair_response(const PairResponse& r) { return json::write(r); }
json::ReadResult<PairResponse> read_pair_response(std::string_view text) { return json::read<PairResponse>(text); }

}  // namespace quorvel::sync
