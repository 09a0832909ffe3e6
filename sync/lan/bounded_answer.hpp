#pragma once
// Answers of LAN peers read under a bound. The HTTP client alone reads a body of any size into
// memory, and only then could its sender be checked: a peer, or anyone answering in its place,
// could make this device hold hundreds of megabytes. Only the LAN client sources include this
// header (it names the HTTP library's types).
//
// The LAN client uses httplib::Client, not the program's libcurl client (base/net/http.hpp):
// its limits are per read and write rather than per exchange, so that a long track copy goes on
// while bytes flow, and its failures keep the wording the page sorts its LAN messages by. base/net/http.hpp says
// this at length.
#include <httplib.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.hpp"

namespace quorvel::sync::lan {

struct BoundedAnswer {
    httplib::Result res;    // the answer (its body at most the limit), or the transport's error
    Status verdict;         // the check's refusal, when it refused
    bool too_long = false;  // the body went past the limit: nothing of it is kept
};

// Sends `req` and keeps at most `limit` bytes of the answer's body. `check`, when given, sees the
// status and headers before a byte of the body is read, and a refusal leaves the body unread.
BoundedAnswer send_bounded(httplib::Client& http, httplib::Request req, size_t limit,
                           const std::function<Status(const httplib::Response&)>& check = {});

// The failure of an answer longer than `limit` bytes, in the form of the client's other
// unreadable bodies.
Error answer_too_long(size_t limit);

}  // namespace quorvel::sync::lan
