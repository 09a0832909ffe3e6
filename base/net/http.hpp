#pragma once
// The program's HTTP client for servers on the internet, on libcurl. Every such request goes
// through `fetch`: the metadata services and cover downloads (meta/http, which adds its cache,
// request windows and cool-downs on top), the account service, the update feed and package, the
// suggestion box and account linking. What differs between them is passed in as a `Policy`; what
// is the same for all is fixed here:
//   - only http and https, for the first address and every redirect (CURLOPT_PROTOCOLS_STR);
//   - TLS peers and host names verified; no signals; no "Expect: 100-continue" wait;
//   - redirects are followed here, not by libcurl, so that each target is resolved and checked
//     by the same URL parser that fetches it (net/url.hpp) and headers bound to the first
//     origin stay behind when a redirect leaves it;
//   - a collected body is bounded by the policy's cap;
//   - easy handles are kept between requests in one pool for the process, with the connections
//     a policy asks to keep; DNS answers and TLS sessions are shared between them.
//
// The LAN client's track copy comes here too (sync/lan/client.cpp `download_track`): a stall
// bound rather than a whole one, so a long copy goes on while bytes flow, and large reads, the
// body going straight to a file. Its other requests to paired devices (sync/lan/bounded_answer.hpp)
// go through httplib::Client, the client half of the library the LAN server is built on: their
// time limits are per read and write (10 s while pairing), their bodies are collected under the
// route's own cap, and their failures are worded as that library words them ("error sending
// request for url (...): Connection"). The LAN client words a failed copy the same way.
//
// Threads: `fetch` may be called from any number of threads at once and BLOCKS its caller for
// the whole exchange (up to the policy's time limit): never from the window's main thread or a
// task of the asynchronous runtime. No lock is held during a transfer (the pool's lock is taken
// only to take or give back a handle).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/url.hpp"

namespace quorvel::net {

// The maker's web address that the user agent names (a configuration value).
inline constexpr std::string_view kMakerAddress = "https://brenhold.systems/quorvel";

// "Quorvel-Desktop/<version> ( <maker address> )": the user agent of the metadata client and of
// the account client.
std::string desktop_user_agent(std::string_view maker_address = kMakerAddress);

// Starts libcurl once for the process; false when it cannot start (every fetch then fails).
bool http_ready();

struct Header {
    std::string name;
    std::string value;  // an empty value is sent as an empty header, not left out
};

struct Request {
    explicit Request(Url address, std::string verb = "GET") : method(std::move(verb)), url(std::move(address)) {}

    std::string method;  // "GET", "POST", "PUT", ...
    Url url;
    std::vector<Header> headers;  // sent with every request of the exchange
    // Sent only to the origin of `url` (scheme, host and port): a redirect to another origin
    // goes without them (a device token, say).
    std::vector<Header> origin_headers;
    std::string body;                       // sent with every method but GET
    std::optional<std::string> user_agent;  // none: no User-Agent header
};

struct Policy {
    // The whole exchange, from the first connection to the last body byte, redirects included;
    // zero: no bound on the whole (a `stall` should then bound it).
    std::chrono::milliseconds timeout{30'000};
    // The longest the exchange may go on with no byte arriving (less than one a second over this
    // long fails it); none: only `timeout` bounds it. A transfer of any length goes on while
    // bytes flow.
    std::optional<std::chrono::seconds> stall;
    // The most read from the connection at a time (each read a piece handed to a `Sink`); 0:
    // libcurl's own (16 KiB). A long body goes faster in larger reads; libcurl caps it at 10 MiB.
    size_t receive_buffer = 0;
    // Each connection attempt; none: only `timeout` bounds it.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Redirects followed at most (each one to an http or https address); 0: a redirect is
    // answered as it comes. One more is an error.
    int max_redirects = 0;
    // When set, a redirect is followed only to an address this accepts (the first address is the
    // caller's to check).
    std::function<bool(const Url& next)> follow;
    // The longest body collected into `Response::body`; a longer one fails with TooLarge. A
    // body handed to a `Sink` piece by piece is the sink's to bound.
    size_t max_body = 1 << 20;
    // Accept every content coding libcurl decodes (gzip among them); the body is the decoded one.
    bool decode = false;
    // Keep the connection open in the pool for later requests to the same server (the metadata
    // services get many); otherwise it is closed when the exchange ends, and a server waiting
    // for its kept-alive connections is not kept waiting.
    bool keep_connection = false;
};

struct Response {
    int status = 0;
    std::vector<Header> headers;  // the final answer's, in order, the value trimmed
    std::string body;             // empty when a sink took the body or stopped it

    // The first value of a header (the name compared without case), or nothing.
    const std::string* header(std::string_view name) const;
};

struct HttpError {
    enum class Kind : uint8_t {
        // No final answer: no connection, TLS, the time limit, a broken answer, or a request
        // libcurl would not make as asked (an option it refused: the request did not go out).
        Transport,
        Body,      // a final answer came (its `status` set) but its body did not arrive whole
        Redirect,  // a redirect that may not be followed, or more than `max_redirects`
        TooLarge,  // the collected body passed `max_body` (`status` set)
        Stopped,   // the sink's `piece` stopped the body (`status` set)
    };
    Kind kind = Kind::Transport;
    // libcurl's message, then its detail after ": "; "opción de libcurl rechazada: CURLOPT_<name>:
    // <libcurl's message>"; "redirección no permitida: <Location>";
    // "demasiadas redirecciones"; "respuesta demasiado grande"; "petición detenida".
    std::string text;
    int status = 0;
};

using HttpResult = std::expected<Response, HttpError>;

// The final answer's body, streamed. Both members are optional.
struct Sink {
    // Called once with the final status and headers before any byte of the body; false: the
    // body is not read and the exchange answers the status and headers.
    std::function<bool(const Response& head)> head;
    // Each piece of the final body in order of arrival; false stops the exchange (Stopped).
    // Absent: the body is collected into the response, up to `max_body`.
    std::function<bool(std::string_view piece)> piece;
};

HttpResult fetch(const Request& request, const Policy& policy, const Sink& sink = {});

}  // namespace quorvel::net
