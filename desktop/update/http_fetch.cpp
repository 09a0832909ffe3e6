/*
 * Performs one logical HTTP request as a chain of libcurl transfers, one for each redirect hop.
 * http_fetch sets up a fresh handle and a fresh Exchange for each hop; on_header and on_body fill
 * the Exchange while curl_easy_perform runs, and pass the status and body pieces to the caller's
 * sink. When the transfer ends, http_fetch reads the flags to tell a stop asked for by the sink
 * from a real failure, and either returns or goes on to the next address.
 */
#include "desktop/update/http_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "desktop/update/url.hpp"

namespace quorvel::desktop {

namespace {

// Shared by the callbacks and http_fetch for a single hop. The two stopped flags record why a
// callback aborted, which curl's own result code does not tell.
struct Exchange {
    const HttpSink* sink = nullptr;
    bool may_follow = false;
    int status = 0;
    std::string location;
    bool headers_done = false;
    bool redirect = false;        // this answer is a redirect that will be followed
    bool status_told = false;
    bool stopped_at_status = false;
    bool stopped_in_body = false;
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool ieq_prefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    // Setting bit 0x20 folds ASCII letters to lower case: 'L' (0x4C) becomes 'l' (0x6C).
    for (size_t i = 0; i < prefix.size(); ++i)
        if ((s[i] | 0x20) != (prefix[i] | 0x20)) return false;
    return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    std::string_view line(data, size * n);
    if (x.headers_done) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
        size_t sp = line.find(' ');
        // In "HTTP/1.1 302 Found" the first space is at 8, so the three characters from 9 give
        // 302. Each status line also clears the location, so one from an interim answer is not
        // carried over.
        x.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        x.location.clear();
        return size * n;
    }
    if (ieq_prefix(line, "location:")) {
        x.location = std::string(trim(line.substr(9)));
        return size * n;
    }
    if (trim(line).empty()) {
        if (x.status >= 100 && x.status < 200) return size * n;  // an interim answer; the real one follows
        x.headers_done = true;
        // A redirect status without a Location counts as a final answer and goes to the sink like
        // any other.
        x.redirect = x.may_follow && is_redirect(x.status) && !x.location.empty();
        if (!x.redirect) {
            x.status_told = true;
            if (x.sink->status && !x.sink->status(x.status)) {
                x.stopped_at_status = true;
                // Returning fewer bytes than were given makes curl abort the transfer, so the body
                // is not read.
                return 0;
            }
        }
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    // The body of a followed redirect is consumed but kept from the sink, which should see the
    // final answer only.
    if (x.redirect) return size * n;
    if (x.sink->piece && !x.sink->piece(std::string_view(data, size * n))) {
        x.stopped_in_body = true;
        return 0;
    }
    return size * n;
}

struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<int> http_fetch(const HttpRequest& request, const HttpSink& sink) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string url = request.url;
    std::string method = request.method;
    std::string body = request.body;
    // One deadline covers the whole chain: with 20000 ms in total and 15000 spent on the first
    // hop, the second gets about 5000.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;

    // Hop 0 is the original request, so up to 10 redirects can follow it; an eleventh ends in the
    // error after the loop.
    for (int hop = 0; hop <= 10; ++hop) {
        std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
        if (!h) return fail("no se puede crear el cliente HTTP");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Zero has to be caught here because curl takes a timeout of 0 as no limit.
        if (left.count() <= 0) return fail(fmt::format("{}: tiempo agotado", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));

        char errbuf[CURL_ERROR_SIZE] = {};
        Exchange x;
        x.sink = &sink;
        x.may_follow = static_cast<bool>(request.follow);
        std::unique_ptr<curl_slist, ListFree> headers;
        // Appending returns the head of the list. release() gives up the old head first, so that
        // reset() does not free nodes still in use.
        for (const auto& line : request.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));

        CURL* c = h.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are handled by this loop, so that `follow` can judge each address before it is
        // contacted.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
        if (request.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent->c_str());
        if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        if (method == "POST") {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            // curl does not copy this buffer, so `body` must stay unchanged until the transfer
            // ends. The explicit size allows NUL bytes in it.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else if (method != "GET") {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        CURLcode rc = curl_easy_perform(c);
        // Both stops also make curl report an error, so they must be tested before `rc`.
        if (x.stopped_at_status) return x.status;
        if (x.stopped_in_body) return fail(sink.stopped_text);
        if (rc != CURLE_OK) {
            std::string why = curl_easy_strerror(rc);
            if (errbuf[0]) why += std::string(": ") + errbuf;
            return fail(why);
        }
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        if (x.status == 0) x.status = static_cast<int>(code);

        if (x.redirect) {
            auto here = parse_url(url);
            auto next = here ? parse_url(x.location, &*here) : std::nullopt;
            if (!next || !request.follow(next->href()))
                return fail(fmt::format("redirección no permitida: {}", x.location));
            url = next->href();
            // A 303, or a 301 or 302 answering a POST, continues as a GET without a body; 307 and
            // 308 repeat the method and body unchanged.
            if (x.status == 303 || ((x.status == 301 || x.status == 302) && method == "POST")) {
                method = "GET";
                body.clear();
            }
            continue;
        }
        if (!x.status_told && sink.status && !sink.status(x.status)) return x.status;
        return x.status;
    }
    return fail("demasiadas redirecciones");
}

}  // namespace quorvel::desktop
