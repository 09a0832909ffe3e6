/*
 * Joins this device to the one named by a pairing link, over plain HTTP. pair_with_peer parses the
 * link, asks each host for its hello until one reports the linked device id, and posts a proof of
 * the link's secret there. The sync key in the answer is opened only after the other side's proof
 * has been checked. Both requests go through send_bounded, which caps the size of the answer, and
 * each uses a client of its own.
 */
#include "sync/lan/pair_client.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/json/json.hpp"
#include "sync/keys/pair_link.hpp"
#include "sync/keys/seal.hpp"
#include "sync/lan/bounded_answer.hpp"
#include "sync/lan/router.hpp"
#include "sync/records/hello.hpp"

namespace quorvel::sync::lan {

namespace {

// The timeouts are short because pair_with_peer tries the hosts one after another, and each dead
// address delays the next.
std::unique_ptr<httplib::Client> pairing_http(const std::string& base) {
    auto h = std::make_unique<httplib::Client>(base);
    h->set_connection_timeout(std::chrono::seconds(2));
    h->set_read_timeout(std::chrono::seconds(10));
    h->set_write_timeout(std::chrono::seconds(10));
    h->set_keep_alive(false);
    return h;
}

}  // namespace

Result<Hello> fetch_hello(const std::string& base) {
    auto http = pairing_http(base);
    httplib::Request get;
    get.method = "GET";
    get.path = "/lan/v1/hello";
    auto answer = send_bounded(*http, std::move(get), kPairBodyLimit);
    // An oversized answer is reported before `res` is looked at, so the caller gets the size error
    // and not a transport error.
    if (answer.too_long) return std::unexpected(answer_too_long(kPairBodyLimit));
    auto& res = answer.res;
    if (!res) {
        // Only a failed or timed-out connect counts as nothing answering. A read timeout means
        // something accepted the connection, so its error keeps code 0.
        const bool nothing =
            res.error() == httplib::Error::Connection || res.error() == httplib::Error::ConnectionTimeout;
        return fail("error sending request for url (" + base + "/lan/v1/hello): " + httplib::to_string(res.error()),
                    nothing ? kNothingAnswered : 0);
    }
    auto hello = read_hello(answer.body.view());
    if (!hello) return fail("error decoding response body: " + hello.error().message);
    return std::move(*hello);
}

bool valid_link_host(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    // Dotted IPv4: four decimal parts of at most three digits, each at most 255.
    bool all_digits_dots = h.find_first_not_of("0123456789.") == std::string_view::npos;
    // Text made only of digits and dots must pass as an address and never falls through to the
    // host name rule, so "10.0.1" is refused for its three parts.
    if (all_digits_dots) {
        int parts = 0;
        size_t i = 0;
        // With <= the loop also sees the empty part after a trailing dot: in "10.0.0.1." the last
        // dot sets i to 9, the size, and the empty part is refused.
        while (i <= h.size()) {
            size_t dot = h.find('.', i);
            std::string_view part = h.substr(i, dot == std::string_view::npos ? h.npos : dot - i);
            if (part.empty() || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
            ++parts;
            if (dot == std::string_view::npos) break;
            i = dot + 1;
        }
        return parts == 4;
    }
    // A host name: labels of letters, digits and inner hyphens, 1 to 63 characters each.
    size_t i = 0;
    // The same walk as above; an empty label from a leading, doubled or trailing dot is refused.
    while (i <= h.size()) {
        size_t dot = h.find('.', i);
        std::string_view label = h.substr(i, dot == std::string_view::npos ? h.npos : dot - i);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!(std::isalnum((unsigned char)c) || c == '-')) return false;
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    return true;
}

Result<PairedPeer> pair_with_peer(std::string_view link, std::string_view own_id, std::string_view own_name,
                                  std::string_view platform, bool announce, uint16_t own_port,
                                  const std::vector<std::string>& own_hosts) {
    auto parsed = parse_pair_link(link);
    // The link comes from outside: a host that is neither a dotted IPv4 address nor a host name
    // (a path, a user part, a port, a bracket) could point the requests elsewhere.
    if (!parsed || !std::ranges::all_of(parsed->hosts, valid_link_host)) return fail("bad_code");
    const std::string port = std::to_string(parsed->port);

    // Keeps the last failure for the caller. A host that answers as another device leaves it
    // unchanged, so if all hosts do so the text stays "unreachable".
    std::string pending = "unreachable";
    std::optional<std::string> chosen;
    for (const std::string& host : parsed->hosts) {
        auto hello = fetch_hello("http://" + host + ":" + port);
        if (!hello) {
            pending = hello.error().message;
            continue;
        }
        // An address may since belong to another device, so the id has to match before the proof
        // is sent. The hello itself is unproven; the server proof below settles who answered.
        if (hello->device == parsed->device) {
            chosen = host;
            break;
        }
    }
    if (!chosen) return fail(pending);

    PairRequest req;
    req.device = std::string(own_id);
    req.name = std::string(own_name);
    req.platform = std::string(platform);
    // The order of the ids matters: joining device first, serving device second, as pair_check
    // computes it.
    req.proof = pair_client_proof(parsed->secret, own_id, parsed->device);
    // Without `announce` the request leaves out this device's port and hosts.
    if (announce) {
        req.port = own_port;
        req.hosts = own_hosts;
    }
    const std::string base = "http://" + *chosen + ":" + port;
    auto http = pairing_http(base);
    httplib::Request post;
    post.method = "POST";
    post.path = "/lan/v2/pair";
    post.body = write_pair_request(req);
    post.set_header("Content-Type", "application/json");
    auto sent = send_bounded(*http, std::move(post), kPairBodyLimit);
    if (sent.too_long) return std::unexpected(answer_too_long(kPairBodyLimit));
    auto& res = sent.res;
    if (!res)
        return fail("error sending request for url (" + base + "/lan/v2/pair): " + httplib::to_string(res.error()));
    // A refusal passes on the other side's "error" text when the body is a JSON object with such a
    // string, and otherwise becomes "pair_failed".
    if (res->status < 200 || res->status > 299) {
        auto v = json::parse(sent.body.view());
        if (v && v->is_object())
            if (const json::Value* e = v->find("error"); e && e->is_string()) return fail(e->as_string());
        return fail("pair_failed");
    }
    auto answer = read_pair_response(sent.body.view());
    if (!answer) return fail("error decoding response body: " + answer.error().message);
    // Here the serving device's id comes first, the reverse of the client proof, matching what
    // pair_check puts in the response.
    const std::string expected = pair_server_proof(parsed->secret, parsed->device, own_id);
    if (!same_secret(expected, answer->proof) || answer->device != parsed->device) return fail("bad_server_proof");
    auto opened = unseal(pair_key(parsed->secret), answer->key);
    // The copy below runs to the end of the opened bytes, so their length has to be exactly 32
    // before it starts.
    if (!opened || opened->size() != 32) return fail("bad_key");
    PairedPeer peer;
    std::copy(opened->begin(), opened->end(), peer.key.begin());
    peer.device = answer->device;
    peer.name = answer->name;
    peer.mode = answer->mode;
    peer.address = *chosen + ":" + port;
    return peer;
}

}  // namespace quorvel::sync::lan
