#pragma once
// Error values and the result alias every module returns instead of throwing.
#include <expected>
#include <string>
#include <utility>

namespace quorvel {

struct Error {
    std::string message;  // text shown to a caller or the user
    int code = 0;         // library-specific code (SQLite extended result, errno ...), 0 when none

    const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, int code = 0) {
    return std::unexpected<Error>(Error{std::move(message), code});
}

}  // namespace quorvel
