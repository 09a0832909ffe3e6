#include "desktop/art/art_protocol.hpp"

#include "meta/art/image.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/art.hpp"
#include "meta/sources/sources.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/net/url.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "core/art/art_files.hpp"
#include "core/library/covers.hpp"
#include "core/library/lookup.hpp"
#include "core/scan/scan.hpp"
#include "core/tags/tags.hpp"
#include "desktop/shell/scheme_uri.hpp"
#include "desktop/state/app_state.hpp"

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

// Covers change their URL (the page adds the art revision), so a year of caching is safe.
constexpr std::string_view kCacheControl = "max-age=31536000";

ArtReply not_found() { return art_response(404, "text/plain", {}); }
ArtReply image(std::string bytes) { return art_response(200, "image/jpeg", std::move(bytes)); }

std::optional<int64_t> parse_album_id(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// An unsigned decimal; anything else (empty, letters, too large) reads as 0.
uint32_t parse_index(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > UINT32_MAX) return 0;
    return static_cast<uint32_t>(v);
}

// The host an http or https address names, lower case and without a final dot ("host." names
// the same host), as the URL parser the HTTP client fetches with reads it, so the host checked
// here is the host any download of the address connects to. Refused besides what that parser
// refuses: user information before the host (a browser and libcurl disagree on where it ends),
// any backslash, space, control character or DEL anywhere in the text (the parser would encode a
// space in the path; these addresses come as written from the services' answers, where none
// belongs).
std::optional<std::string> http_url_host(std::string_view url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    auto u = net::Url::parse(url);
    if (!u || u->has_user_info()) return std::nullopt;
    std::string host = u->host();
    if (host.ends_with('.')) host.pop_back();
    if (host.empty()) return std::nullopt;
    return host;
}

bool host_is(std::string_view host, std::string_view suffix_domain) {
    return host.size() > suffix_domain.size() && host.ends_with(suffix_domain) &&
           host[host.size() - suffix_domain.size() - 1] == '.';
}

// "embedded:<path>#<index>" split at the last "#"; no "#" means index 0.
std::pair<std::string, uint32_t> split_embedded(std::string_view rest) {
    auto hash = rest.rfind('#');
    if (hash == std::string_view::npos) return {std::string(rest), 0};
    return {std::string(rest.substr(0, hash)), parse_index(rest.substr(hash + 1))};
}

// `inner` lies inside `outer` (or is it), compared component by component.
bool path_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator gives an empty last component
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The value of the first `name=value` pair of a query (pairs joined by "&"), as written.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
    for (size_t start = 0; start <= query.size();) {
        size_t amp = query.find('&', start);
        std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

ArtReply serve_album_cover(AppState& st, std::string_view path, std::string_view query) {
    auto id = parse_album_id(path.substr(0, path.find('/')));
    if (!id) return not_found();
    bool small = query_value(query, "s") == "1";
    auto [full, small_file] = art_file_names(st.art_dir, *id);
    fs::path file = full;
    std::error_code ec;
    if (small) {
        auto s = fs::status(small_file, ec);
        if (!ec && fs::exists(s)) file = small_file;
    }
    auto bytes = read_regular_file(file, false);
    return bytes ? image(std::move(*bytes)) : not_found();
}

ArtReply serve_candidate(AppState& st, std::string_view query, const ArtImageFetch& fetch) {
    std::optional<std::string_view> raw = query_value(query, "u");
    if (!raw) return not_found();
    std::string text = percent_decode(*raw);
    if (!is_valid_utf8(text) || text.size() < 4) return not_found();
    // A local picture is served only when the engine stored it as some album's candidate: never a
    // path the page made up. An online address needs one of the cover services' image hosts (the
    // check below), which also admits the context panel's artist photo.
    if (!text.starts_with("http")) {
        auto lk = st.db.lock();
        if (!core::is_stored_art_candidate(*lk, text)) return not_found();
    }
    auto allowed = check_art_candidate(st, text);
    if (!allowed) return not_found();
    switch (allowed->kind) {
        case AllowedCandidate::Kind::remote: {
            std::string label = art_source_label(allowed->url);
            auto bytes = fetch ? fetch(label, allowed->url) : fetch_candidate_image(st, label, allowed->url);
            return bytes ? image(std::move(*bytes)) : not_found();
        }
        case AllowedCandidate::Kind::file: {
            auto bytes = read_regular_file(allowed->path, true, meta::kMaxPictureFileBytes);
            return bytes ? image(std::move(*bytes)) : not_found();
        }
        case AllowedCandidate::Kind::embedded: {
            auto pictures = core::read_embedded_picture(allowed->path);
            if (allowed->index >= pictures.size()) return not_found();
            return image(std::move(pictures[allowed->index].data));
        }
    }
    return not_found();
}

}  // namespace

void spawn_art_request(std::shared_ptr<AppState> st, ArtRequest request, std::function<void(ArtReply)> respond,
                       ArtImageFetch fetch) {
    AppState& state = *st;
    state.threads.art.submit([st = std::move(st), request = std::move(request), respond = std::move(respond),
                              fetch = std::move(fetch)] { respond(art_protocol(*st, request, fetch)); });
}

ArtReply art_response(int status, std::string content_type, std::string body) {
    ArtReply r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    r.headers = {{"Content-Type", r.content_type},
                 {"Cache-Control", std::string(kCacheControl)},
                 {"Access-Control-Allow-Origin", "*"}};
    return r;
}

ArtRequest art_request_from_uri(std::string_view uri) {
    shell::SchemeUri parts = shell::split_scheme_uri(uri);
    return ArtRequest{std::move(parts.path), std::move(parts.query)};
}

std::pair<fs::path, fs::path> art_file_names(const fs::path& art_dir, int64_t album_id) {
    return core::art_file_names(art_dir, album_id);
}

std::optional<std::string> fetch_candidate_image(AppState& st, std::string_view label, const std::string& url) {
    if (!st.sources) return std::nullopt;
    const std::string sized = meta::upgrade_art_url(label, url, 500);
    meta::FetchRequest req{
        .source = "images", .url = sized, .cache_key = sized, .headers = {}, .cache_ext = meta::kImageExt};
    meta::FetchResult r = meta::http_get(st.sources->http(), req);
    if (!r || !*r || (*r)->empty()) return std::nullopt;
    return std::move(**r);
}

const std::vector<std::string_view>& allowed_art_hosts() {
    static const std::vector<std::string_view> hosts = {
        "coverartarchive.org",  "is1-ssl.mzstatic.com",  "is2-ssl.mzstatic.com", "is3-ssl.mzstatic.com",
        "is4-ssl.mzstatic.com", "is5-ssl.mzstatic.com",  "is1.mzstatic.com",     "is2.mzstatic.com",
        "is3.mzstatic.com",     "is4.mzstatic.com",      "is5.mzstatic.com",     "e-cdns-images.dzcdn.net",
        "cdn-images.dzcdn.net", "cdns-images.dzcdn.net", "upload.wikimedia.org", "commons.wikimedia.org",
    };
    return hosts;
}

std::string art_source_label(std::string_view url) {
    auto host = http_url_host(url);
    if (!host) return "x";
    if (host_is(*host, "mzstatic.com")) return "itunes";
    if (*host == "coverartarchive.org" || host_is(*host, "coverartarchive.org")) return "coverartarchive";
    if (host_is(*host, "dzcdn.net")) return "deezer";
    return "x";
}

std::optional<AllowedCandidate> check_art_candidate(AppState& st, std::string_view text, bool for_art_choose) {
    if (text.starts_with("http")) {
        auto host = http_url_host(text);
        if (!host) return std::nullopt;
        const auto& hosts = allowed_art_hosts();
        if (std::find(hosts.begin(), hosts.end(), *host) == hosts.end()) return std::nullopt;
        return AllowedCandidate{AllowedCandidate::Kind::remote, std::string(text), {}, 0};
    }
    if (text.starts_with("embedded:")) {
        auto [track, index] = split_embedded(text.substr(9));
        Result<bool> known = false;
        {
            auto lk = st.db.lock();
            known = core::has_track_path(*lk, track);
        }
        // A library that cannot be read serves nothing: the request answers 404.
        if (!known || !*known) return std::nullopt;
        return AllowedCandidate{AllowedCandidate::Kind::embedded, {}, fs::path(track), index};
    }
    std::string_view file;
    if (text.starts_with("file:")) {
        file = text.substr(5);
    } else if (for_art_choose) {
        file = text;
    } else {
        return std::nullopt;
    }
    std::error_code ec;
    fs::path canon = fs::canonical(fs::path(std::string(file)), ec);
    if (ec || canon.empty()) return std::nullopt;
    std::vector<std::string> folders;
    {
        auto lk = st.db.lock();
        folders = core::list_folders(*lk);
    }
    for (const auto& f : folders) {
        fs::path root = fs::canonical(fs::path(f), ec);
        if (ec) continue;
        if (path_within(canon, root)) return AllowedCandidate{AllowedCandidate::Kind::file, {}, canon, 0};
    }
    return std::nullopt;
}

bool art_source_allowed(AppState& st, std::string_view text, bool for_art_choose) {
    return check_art_candidate(st, text, for_art_choose).has_value();
}

ArtReply art_protocol(AppState& st, const ArtRequest& request, const ArtImageFetch& fetch) {
    std::string_view path = request.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path == "cand") return serve_candidate(st, request.query, fetch);
    return serve_album_cover(st, path, request.query);
}

}  // namespace quorvel::desktop
