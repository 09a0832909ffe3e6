#pragma once
// What the benchmarks that drive the real program's window share: a free port on 127.0.0.1 and
// WebKitWebDriver's answers, asked through curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/tools.hpp"

namespace quorvel::bench {

// A port on 127.0.0.1 that nobody listened on a moment ago.
inline int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// What `args` (each quoted for the shell) wrote to standard output; standard error is dropped.
inline std::string run_out(const std::vector<std::string>& args) {
    std::string cmd;
    for (const auto& a : args) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += q + "' ";
    }
    return testing::shell_output(cmd + "2>/dev/null");
}

// The "value" of a WebDriver answer on `port`; null when there is none. `limit_s`: curl's limit.
inline nlohmann::json wd(int port, const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr, int limit_s = 60) {
    std::vector<std::string> args = {
        "curl", "-s", "-m", std::to_string(limit_s), "-X", method, "http://127.0.0.1:" + std::to_string(port) + path};
    if (!body.is_null()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body.dump()});
    nlohmann::json j = nlohmann::json::parse(run_out(args), nullptr, false);
    if (j.is_discarded() || !j.contains("value")) return nullptr;
    return j["value"];
}

}  // namespace quorvel::bench
