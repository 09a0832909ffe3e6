#pragma once
// Answers of LAN peers read under a bound. The HTTP client alone reads a body of any size into
// memory, and only then could its sender be checked: a peer, or anyone answering in its place,
// could make this device hold hundreds of megabytes. Only the LAN client sources include this
// header (it names the HTTP library's types).
//
// The LAN client's requests other than a track copy use httplib::Client: their limits are per
// read and write, and their failures keep the wording the page sorts its LAN messages by. A
// track copy goes through the program's libcurl client (base/net/http.hpp), which reads its body
// in large pieces straight to the part file, bounded by silence rather than by the whole.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::sync::lan {

// An answer's body as it arrives, never more than its limit. Its block grows in place where it
// can, and a large one (glibc maps blocks of more than a few hundred kilobytes on their own)
// has its pages moved rather than copied when it cannot: a large answer is never held twice
// while it comes, so taking one in holds no more than its own size, the limit at most.
class AnswerBody {
public:
    AnswerBody() = default;
    ~AnswerBody();
    AnswerBody(AnswerBody&& o) noexcept;
    AnswerBody& operator=(AnswerBody&& o) noexcept;
    AnswerBody(const AnswerBody&) = delete;
    AnswerBody& operator=(const AnswerBody&) = delete;

    // Room for `n` bytes in all (a declared length); false when there is no memory for it.
    bool reserve(size_t n);
    // False, keeping nothing more, when the body would pass `limit` or there is no memory.
    bool append(const char* data, size_t n, size_t limit);
    std::string_view view() const { return {data_, size_}; }
    size_t size() const { return size_; }
    // Lets the memory go.
    void clear();

private:
    char* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

struct BoundedAnswer {
    httplib::Result res;    // the answer's status and headers (its body is in `body`), or the transport's error
    AnswerBody body;        // at most the limit
    Status verdict;         // the check's refusal, when it refused
    bool too_long = false;  // the body went past the limit, or declared a longer one: nothing of it is kept
    // When the peer was last heard from: its answer's head or the last piece of its body, or the
    // moment the request went out while nothing came.
    std::chrono::steady_clock::time_point last_heard;
};

// Sends `req` and keeps at most `limit` bytes of the answer's body. `check`, when given, sees the
// status and headers before a byte of the body is read, and a refusal leaves the body unread;
// so does a declared length over the limit. A body without one is counted as it arrives and
// refused at the limit.
BoundedAnswer send_bounded(httplib::Client& http, httplib::Request req, size_t limit,
                           const std::function<Status(const httplib::Response&)>& check = {});

// The failure of an answer longer than `limit` bytes, in the form of the client's other
// unreadable bodies.
Error answer_too_long(size_t limit);

}  // namespace quorvel::sync::lan
