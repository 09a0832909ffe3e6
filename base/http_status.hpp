#pragma once
// The status line's number and standard reason phrase, as error texts of HTTP clients show them.
#include <string>

namespace quorvel {

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(int status);

}  // namespace quorvel
