/*
 * Turns text into a normalised http or https address, kept as a libcurl handle with its parts
 * copied out beside it. Parsing and resolving load the text into a handle and pass it to finish,
 * which checks the scheme, converts the host, drops a default port and only then reads the address
 * back as text. Refused input comes back as one of libcurl's error strings.
 */
#include "base/net/url.hpp"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <charconv>
#include <optional>

#include "base/text/ascii.hpp"

namespace quorvel::net {

namespace {

// Every parse and resolve reads the text the same way: spaces and bytes outside ASCII in the
// path and query are percent-encoded rather than refused.
constexpr unsigned kParseFlags = CURLU_URLENCODE;

// Failure clears `ok` and success leaves it alone, so a caller can read several parts with one
// flag and test it afterwards. libcurl allocates the text, so it is copied and then released with
// curl_free.
std::string part_text(CURLU* u, CURLUPart what, unsigned flags, bool* ok) {
    char* out = nullptr;
    if (curl_url_get(u, what, &out, flags) != CURLUE_OK || !out) {
        *ok = false;
        return {};
    }
    std::string s(out);
    curl_free(out);
    return s;
}

// UTS 46 to ASCII with the browsers' choices: no hyphen or length checks, no STD3 rules,
// non-transitional, bidi and joiner checks on. Plain ASCII names are only lower-cased.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool plain = true;
    for (unsigned char c : domain)
        if (c >= 0x80) plain = false;
    // An ASCII name without an "xn--" label needs no mapping: "Example.COM" returns here as
    // "example.com". One with such a label goes on to ICU, which checks that the label decodes
    // properly.
    if (plain) {
        const std::string low = text::ascii_lower(domain);
        const bool ace = low.starts_with("xn--") || low.find(".xn--") != std::string::npos;
        if (!ace) return low;
    }
    // Opened once, on the first name that needs it, and shared by later calls. A failed open
    // leaves null for the rest of the process, so such names are refused from then on.
    static UIDNA* idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &err);
        return U_FAILURE(err) ? nullptr : p;
    }();
    if (!idna) return std::nullopt;
    UErrorCode err = U_ZERO_ERROR;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
    if (U_FAILURE(err)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults in the name itself through info.errors and not through err, so both need
    // a test. With the length, hyphen and empty label bits masked out, errors such as disallowed
    // characters still refuse the name.
    if (info.errors & ~kIgnored) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
}

std::string url_error(CURLUcode rc) { return curl_url_strerror(rc); }

}  // namespace

void Url::Free::operator()(Curl_URL* u) const { curl_url_cleanup(u); }

Url::Url(const Url& other)
    : handle_(other.handle_ ? curl_url_dup(other.handle_.get()) : nullptr),
      scheme_(other.scheme_),
      host_(other.host_),
      href_(other.href_),
      port_(other.port_) {
    if (other.handle_ && !handle_) throw std::bad_alloc();
}

Url& Url::operator=(const Url& other) {
    if (this != &other) *this = Url(other);
    return *this;
}

Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

std::expected<Url, std::string> Url::finish(std::unique_ptr<Curl_URL, Free> handle) {
    CURLU* u = handle.get();
    bool ok = true;
    std::string scheme = part_text(u, CURLUPART_SCHEME, 0, &ok);
    if (!ok || (scheme != "http" && scheme != "https")) return std::unexpected(url_error(CURLUE_UNSUPPORTED_SCHEME));
    std::string host = part_text(u, CURLUPART_HOST, 0, &ok);
    if (!ok || host.empty()) return std::unexpected(url_error(CURLUE_NO_HOST));
    if (host.front() != '[') {
        // The checked host must be the fetched one: the ASCII form goes back into the address,
        // so the transfer does no name conversion of its own.
        auto ascii = domain_to_ascii(host);
        if (!ascii) return std::unexpected(url_error(CURLUE_BAD_HOSTNAME));
        if (*ascii != host) {
            const CURLUcode rc = curl_url_set(u, CURLUPART_HOST, ascii->c_str(), 0);
            if (rc != CURLUE_OK) return std::unexpected(url_error(rc));
            host = std::move(*ascii);
        }
    }
    const std::string port_text = part_text(u, CURLUPART_PORT, CURLU_DEFAULT_PORT, &ok);
    if (!ok) return std::unexpected(url_error(CURLUE_BAD_PORT_NUMBER));
    unsigned port = 0;  // digits below 65536, as the parser checked
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        return std::unexpected(url_error(CURLUE_BAD_PORT_NUMBER));
    const bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (default_port) curl_url_set(u, CURLUPART_PORT, nullptr, 0);
    std::string href = part_text(u, CURLUPART_URL, 0, &ok);
    if (!ok) return std::unexpected(url_error(CURLUE_MALFORMED_INPUT));
    // A missing user or password is no error, so these reads have flags of their own and do not
    // touch `ok`.
    bool has_user = true, has_password = true;
    part_text(u, CURLUPART_USER, 0, &has_user);
    part_text(u, CURLUPART_PASSWORD, 0, &has_password);

    Url out;
    out.handle_ = std::move(handle);
    out.scheme_ = std::move(scheme);
    out.host_ = std::move(host);
    out.port_ = static_cast<uint16_t>(port);
    out.href_ = std::move(href);
    out.user_info_ = has_user || has_password;
    return out;
}

std::string Url::path() const {
    bool ok = true;
    std::string p = part_text(handle_.get(), CURLUPART_PATH, 0, &ok);
    return ok && !p.empty() ? p : std::string("/");
}

std::expected<Url, std::string> Url::parse(std::string_view text) {
    std::unique_ptr<Curl_URL, Free> u(curl_url());
    if (!u) return std::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
    // libcurl takes a terminated string, which a string_view need not be. A zero byte inside would
    // end the text early and drop the rest unnoticed, so it is refused.
    const std::string copy(text);
    if (copy.find('\0') != std::string::npos) return std::unexpected(url_error(CURLUE_MALFORMED_INPUT));
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(url_error(rc));
    return finish(std::move(u));
}

std::expected<Url, std::string> Url::resolve(std::string_view reference) const {
    std::unique_ptr<Curl_URL, Free> u(curl_url_dup(handle_.get()));
    if (!u) return std::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
    if (reference.empty() || reference.front() == '#') {
        // libcurl drops the last path segment and the query of an empty or fragment-only
        // reference; it stands for this very document (RFC 3986, 5.2.2).
        if (curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
            return std::unexpected(url_error(CURLUE_OUT_OF_MEMORY));
        bool ok = true;
        std::string text = part_text(u.get(), CURLUPART_URL, 0, &ok);
        if (!ok) return std::unexpected(url_error(CURLUE_MALFORMED_INPUT));
        return parse(text.append(reference));
    }
    const std::string copy(reference);
    if (copy.find('\0') != std::string::npos) return std::unexpected(url_error(CURLUE_MALFORMED_INPUT));
    // On a handle that holds an address, libcurl reads a relative text as a reference to it.
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), kParseFlags);
    if (rc != CURLUE_OK) return std::unexpected(url_error(rc));
    return finish(std::move(u));
}

}  // namespace quorvel::net
