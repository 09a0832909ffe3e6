/*
 * Sends one HTTP request and collects the answer's body in a buffer that never grows past the
 * caller's limit. The response handler sees the head first and may stop the transfer; the content
 * receiver then appends each piece. Both work on locals of send_bounded, which are moved into the
 * result once the send returns. Stopping a transfer makes the library report an error too, so
 * callers look at verdict and too_long before res.
 */
#include "sync/lan/bounded_answer.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvel::sync::lan {

AnswerBody::~AnswerBody() { std::free(data_); }

AnswerBody::AnswerBody(AnswerBody&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

AnswerBody& AnswerBody::operator=(AnswerBody&& o) noexcept {
    // Without this check a self-move would free the block and then keep pointing at it.
    if (this != &o) {
        std::free(data_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
}

bool AnswerBody::reserve(size_t n) {
    if (n <= capacity_) return true;
    // On failure realloc leaves the old block as it was, so data_ and capacity_ still match. A
    // null data_ makes this the first allocation.
    void* p = std::realloc(data_, n);
    if (!p) return false;
    data_ = static_cast<char*>(p);
    capacity_ = n;
    return true;
}

bool AnswerBody::append(const char* data, size_t n, size_t limit) {
    // Written as a subtraction so that size_ + n cannot overflow.
    if (n > limit || size_ > limit - n) return false;
    // Doubling keeps reallocations few, and the limit caps it: with 60,000 bytes held in 65,536
    // and a limit of 100,000, a piece of 10,000 would double to 131,072 and gets 100,000.
    if (size_ + n > capacity_ && !reserve(std::min(limit, std::max({size_ + n, 2 * capacity_, size_t(64 * 1024)}))))
        return false;
    std::memcpy(data_ + size_, data, n);
    size_ += n;
    return true;
}

void AnswerBody::clear() {
    std::free(std::exchange(data_, nullptr));
    size_ = capacity_ = 0;
}

BoundedAnswer send_bounded(httplib::Client& http, httplib::Request req, size_t limit,
                           const std::function<Status(const httplib::Response&)>& check) {
    Status verdict;
    bool checked = false;
    bool too_long = false;
    AnswerBody body;
    auto last_heard = std::chrono::steady_clock::now();
    req.response_handler = [&](const httplib::Response& r) {
        checked = true;
        last_heard = std::chrono::steady_clock::now();
        if (check) verdict = check(r);
        if (!verdict) return false;
        // A declared length is known before a byte of the body: one over the limit is not
        // read, one under it gets its room at once.
        if (r.has_header("Content-Length")) {
            const std::string text = r.get_header_value("Content-Length");
            uint64_t n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // A value that is not wholly a number, such as "12x", is ignored; append still
            // enforces the limit.
            if (ec == std::errc() && end == text.data() + text.size()) {
                if (n > limit) {
                    too_long = true;
                    return false;
                }
                (void)body.reserve(size_t(n));  // without the room the body grows as it comes
            }
        }
        return true;
    };
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
        last_heard = std::chrono::steady_clock::now();
        if (body.append(data, n, limit)) return true;
        too_long = true;
        body.clear();
        return false;
    };
    BoundedAnswer out{http.send(req), {}, {}, false, {}};
    // The client skips the handler for answers that carry no body (204, HEAD): checked here.
    if (out.res && !checked && check) verdict = check(*out.res);
    out.body = std::move(body);
    out.verdict = std::move(verdict);
    out.too_long = too_long;
    out.last_heard = last_heard;
    return out;
}

// The code is 0 because no HTTP status caused this failure.
Error answer_too_long(size_t limit) {
    return Error{"error decoding response body: the answer is longer than " + std::to_string(limit) + " bytes", 0};
}

}  // namespace quorvel::sync::lan
