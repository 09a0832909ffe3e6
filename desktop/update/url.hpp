#pragma once
// Web addresses read the way browsers read them (the WHATWG URL parser): the feed address, the
// download addresses of a feed and every redirect are judged on what a browser would connect to,
// so "file://localhost/x" has no host, "HTTP://LOCALHOST" is localhost, "http://0x7f.1" is
// 127.0.0.1 and a host with a space is no address at all.
//
// Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty for the empty host of a
    // file address; absent when the address has none.
    std::optional<std::string> host;
    std::optional<uint16_t> port;  // absent when missing or the scheme's default
    bool opaque_path = false;      // "mailto:x": the path is one opaque text
    std::string opaque;            // that text
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const;
    // The normalised text form ("href").
    std::string href() const;
};

// Parses `input` as an absolute address, or as a reference resolved against `base`. Nothing when
// it is no address.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace quorvel::desktop
