#pragma once
// One blocking HTTP request through libcurl, for the update feed, the package download and the
// suggestion box: http and https only, redirects followed only to addresses the caller accepts,
// the body handed over piece by piece as it arrives.
//
// Blocks the calling thread for the whole request; any thread; no shared state.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_status.hpp"

namespace quorvel::desktop {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::optional<std::string> user_agent;  // none: no User-Agent header at all
    std::vector<std::string> headers;       // "Name: value"
    std::string body;
    // From connecting until the body has been read, redirects included.
    std::chrono::milliseconds timeout{20000};
    // Redirects (at most 10) are followed only to an address this accepts, resolved as a browser
    // resolves it; none: redirects are answered as they come.
    std::function<bool(std::string_view url)> follow;
};

struct HttpSink {
    // Called once with the final status before any piece of the body; false stops the request
    // without reading the body (the fetch then answers that status).
    std::function<bool(int status)> status;
    // Each piece of the body in order of arrival; false stops the request and fails it with
    // `stopped_text`.
    std::function<bool(std::string_view piece)> piece;
    std::string stopped_text = "petición detenida";
};

// The final status code, or the client's error text (its message, then the cause, joined by
// ": ").
Result<int> http_fetch(const HttpRequest& request, const HttpSink& sink);

}  // namespace quorvel::desktop
