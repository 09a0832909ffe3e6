#pragma once
// Recorded service answers kept under meta/sources/tests/data (README.md there says where each
// one comes from).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json/json.hpp"

namespace quorvel::meta::testing {

inline std::string answer_text(const std::string& name) {
    std::ifstream in(QUORVEL_SOURCE_DIR "/meta/sources/tests/data/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A recorded answer with `host` (as written and in its JSON-escaped form, "\/" for "/") replaced
// by `base`, a test server's address, so that nothing is fetched from outside.
inline std::string answer_text_at(const std::string& name, const std::string& host, const std::string& base) {
    std::string text = answer_text(name);
    std::string escaped;
    for (char c : host) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    for (const std::string& h : {host, escaped})
        for (size_t at = 0; (at = text.find(h, at)) != std::string::npos;) {
            text.replace(at, h.size(), base);
            at += base.size();
        }
    return text;
}

inline json::Value answer(const std::string& name) {
    auto v = json::parse(answer_text(name));
    EXPECT_TRUE(v.has_value()) << name << ": " << (v ? "" : v.error().message);
    return v ? std::move(*v) : json::Value();
}

inline json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

}  // namespace quorvel::meta::testing
