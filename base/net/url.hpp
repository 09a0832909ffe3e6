#pragma once
// Web addresses, read by libcurl's URL parser: the same parser the HTTP client (net/http.hpp)
// fetches with, and the very parsed address is handed to the transfer, so the host a caller
// checks is the host the request goes to. (A second, hand-written parser once read
// "http://localhost\@evil.example/" as localhost while the fetch went to evil.example.)
//
// Only absolute http and https addresses are addresses here: they are all the program fetches.
// Parsing normalises what libcurl leaves as written, so that equal addresses compare equal:
//   - the scheme and an ASCII host are lower-cased; a host with non-ASCII letters (or "xn--"
//     labels) is converted to ASCII by UTS 46 with the browsers' choices, and refused when that
//     fails;
//   - libcurl reads the IPv4 forms browsers accept ("http://0x7f.1" is 127.0.0.1) and decodes
//     a percent-encoded host ("local%68ost" is localhost);
//   - the scheme's default port is dropped; spaces in the path and query are percent-encoded;
//   - "." and ".." path segments are resolved.
// A text with spaces around it, a space in the host or the fragment, a port over 65535 or
// another scheme is no address.
//
// A `Url` is a value: copies are independent; any thread, one thread per object at a time.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct Curl_URL;  // libcurl's CURLU, kept out of this header

namespace quorvel::net {

// Scheme, host and port: who an address talks to.
struct Origin {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

class Url {
public:
    // An absolute http or https address; the error is libcurl's text for why it is none
    // ("Bad hostname", "Unsupported URL scheme", ...).
    static std::expected<Url, std::string> parse(std::string_view text);

    // `reference` resolved against this address the way a redirect's Location is (an absolute
    // address stands for itself, "/p" keeps the origin, "p" replaces the last path segment, ""
    // and "#f" keep the path and query).
    std::expected<Url, std::string> resolve(std::string_view reference) const;

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept;
    Url& operator=(Url&&) noexcept;
    ~Url();

    const std::string& scheme() const { return scheme_; }  // "http" or "https"
    // Lower-case ASCII: a name, a dotted IPv4 address or a bracketed IPv6 address ("[::1]").
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }  // the scheme's default when none is written
    Origin origin() const { return {scheme_, host_, port_}; }
    // The normalised text form.
    const std::string& href() const { return href_; }
    // The path as written in the normalised form (escapes kept, "/" at the least), without the
    // query and the fragment.
    std::string path() const;
    // A user name or password before the host ("http://u:p@host/"). A browser ends the
    // authority at a backslash where libcurl reads on to the "@", so the host of an address a
    // browser is to open is the same to both only without one.
    bool has_user_info() const { return user_info_; }

    // For the HTTP client: the parsed address itself, handed to the transfer.
    Curl_URL* handle() const { return handle_.get(); }

private:
    struct Free {
        void operator()(Curl_URL* u) const;
    };
    Url() = default;
    static std::expected<Url, std::string> finish(std::unique_ptr<Curl_URL, Free> handle);

    std::unique_ptr<Curl_URL, Free> handle_;
    std::string scheme_, host_, href_;
    uint16_t port_ = 0;
    bool user_info_ = false;
};

}  // namespace quorvel::net
