#include "sync/lan/bounded_answer.hpp"

namespace quorvel::sync::lan {

BoundedAnswer send_bounded(httplib::Client& http, httplib::Request req, size_t limit,
                           const std::function<Status(const httplib::Response&)>& check) {
    Status verdict;
    bool checked = false;
    bool too_long = false;
    std::string body;
    req.response_handler = [&](const httplib::Response& r) {
        checked = true;
        if (check) verdict = check(r);
        return bool(verdict);
    };
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
        if (n > limit - body.size()) {
            too_long = true;
            body.clear();
            return false;
        }
        body.append(data, n);
        return true;
    };
    BoundedAnswer out{http.send(req), {}, false};
    // The client skips the handler for answers that carry no body (204, HEAD): checked here.
    if (out.res && !checked && check) verdict = check(*out.res);
    if (out.res) out.res->body = std::move(body);
    out.verdict = std::move(verdict);
    out.too_long = too_long;
    return out;
}

Error answer_too_long(size_t limit) {
    return Error{"error decoding response body: the answer is longer than " + std::to_string(limit) + " bytes", 0};
}

}  // namespace quorvel::sync::lan
