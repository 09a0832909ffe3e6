/*
 * Writes and reads the link that carries a device's hosts, port, pairing secret, id and name. For
 * reading, parse_pair_link trims the text, has link_query strip everything before the field list,
 * then splits that list on "&" and "=". Required fields are checked only after the whole list is
 * read, so their order does not matter.
 */
#include "sync/keys/pair_link.hpp"

#include <cstring>

#include "base/encoding.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

namespace quorvel::sync {

#ifndef QUORVEL_PAIRING_PAGE
#define QUORVEL_PAIRING_PAGE "quorvel.brenhold.systems/pair/"
#endif
const std::string_view kPairingPage = QUORVEL_PAIRING_PAGE;

namespace {

// An unsigned decimal from 0 to 65535 with an optional leading "+".
std::optional<uint16_t> parse_port(std::string_view v) {
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    // The "+" is already gone, so "+65535" passes with its five digits. Five digits reach at most
    // 99999, which cannot overflow `n`; the range check after the loop then refuses values such as
    // 65536.
    if (v.empty() || v.size() > 5) return std::nullopt;
    uint32_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    return static_cast<uint16_t>(n);
}

// The query after the fixed "1?", or nothing for any other beginning.
std::optional<std::string_view> link_query(std::string_view t) {
    constexpr std::string_view kScheme = "quorvel-pair:1?";
    if (t.starts_with(kScheme)) return t.substr(kScheme.size());
    if (t.starts_with("https://"))
        t.remove_prefix(8);
    else if (t.starts_with("http://"))
        t.remove_prefix(7);
    else
        return std::nullopt;
    if (t.starts_with("www.")) t.remove_prefix(4);
    std::string_view page = kPairingPage;
    std::string_view bare = page.substr(0, page.size() - 1);  // without the final "/"
    // The page matches with or without its final slash, but "#" must follow at once, so a longer
    // path or a query before the fragment is refused.
    if (t.starts_with(page) && t.substr(page.size()).starts_with("#"))
        t.remove_prefix(page.size() + 1);
    else if (t.starts_with(bare) && t.substr(bare.size()).starts_with("#"))
        t.remove_prefix(bare.size() + 1);
    else
        return std::nullopt;
    if (!t.starts_with("1?")) return std::nullopt;
    return t.substr(2);
}

}  // namespace

bool is_hex16(std::string_view s) {
    if (s.size() != 16) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Only the name is percent-encoded. Hosts and device go in as they are, so neither may contain
// "&", and a host may not contain ",".
std::string pairing_link(std::span<const std::string> hosts, uint16_t port, std::span<const uint8_t> secret,
                         std::string_view device, std::string_view name) {
    std::string out = "https://";
    out.append(kPairingPage).append("#1?h=");
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (i) out.push_back(',');
        out.append(hosts[i]);
    }
    out.append("&p=").append(std::to_string(port));
    out.append("&t=").append(b64url_encode(secret));
    out.append("&d=").append(device);
    out.append("&n=");
    append_percent_encoded(out, name, kUnreservedMarks);
    return out;
}

// Unknown keys are skipped and a repeated key replaces its earlier value. A piece without "="
// rejects the whole link, and so does an empty piece, such as the one after a trailing "&". A link
// without "p" is accepted and leaves the port as PairLink initialises it.
std::optional<PairLink> parse_pair_link(std::string_view text) {
    auto query = link_query(quorvel::text::trim_white_space(text));
    if (!query) return std::nullopt;
    PairLink link;
    std::optional<std::vector<uint8_t>> secret;
    std::string_view q = *query;
    for (;;) {
        size_t amp = q.find('&');
        std::string_view piece = q.substr(0, amp);
        size_t eq = piece.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
        if (key == "h") {
            link.hosts.clear();
            size_t start = 0;
            while (start <= value.size()) {
                size_t comma = value.find(',', start);
                std::string_view host =
                    value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
                // Empty entries are dropped: "a,,b," gives "a" and "b". The last pass then starts
                // at value.size(), which substr allows.
                if (!host.empty()) link.hosts.emplace_back(host);
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        } else if (key == "p") {
            auto port = parse_port(value);
            if (!port) return std::nullopt;
            link.port = *port;
        } else if (key == "t") {
            secret = b64url_decode(value);
            if (!secret) return std::nullopt;
        } else if (key == "d") {
            link.device = std::string(value);
        } else if (key == "n") {
            // Decoding can produce arbitrary bytes, so the UTF-8 repair has to come after it.
            link.name = to_valid_utf8(form_decode(value));
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    // The size test must precede the memcpy, which reads exactly 16 bytes.
    if (!secret || secret->size() != 16 || !is_hex16(link.device) || link.hosts.empty()) return std::nullopt;
    std::memcpy(link.secret.data(), secret->data(), 16);
    return link;
}

}  // namespace quorvel::sync
