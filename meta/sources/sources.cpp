/*
 * Finds the service-key file, takes the AcoustID key out of its text, and fills the record that
 * holds the service handles. load_api_keys runs the two functions above it in turn, path and then
 * text, and a step without a result ends it with nothing. The constructor does not read the key
 * file: the key reaches it as an argument, so a caller that wants the key from the file loads it
 * first.
 */
#include "meta/sources/sources.hpp"

#include <cstdlib>

#include "base/fs.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

namespace quorvel::meta {

std::optional<std::filesystem::path> api_keys_path() {
    if (const char* v = std::getenv("QUORVEL_KEYS"); v && is_valid_utf8(v)) return std::filesystem::path(v);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return std::filesystem::path(home) / ".brenholdsystems" / "api" / "quorvel.properties";
}

std::optional<std::string> parse_acoustid_key(std::string_view text) {
    std::optional<std::string> key;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Each pass drops one line from the front; a last line without a line break leaves an
        // empty view, which ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);  // part of the line break
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Only the first "=" splits the line, so "acoustid = a=b" gives "a=b".
        if (text::trim(line.substr(0, eq)) == "acoustid") key = std::string(text::trim(line.substr(eq + 1)));
    }
    return key;
}

std::optional<std::string> load_api_keys() {
    auto path = api_keys_path();
    if (!path) return std::nullopt;
    auto text = read_regular_file(*path, false);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return parse_acoustid_key(*text);
}

Sources::Sources(std::shared_ptr<HttpClient> client, std::optional<std::string> acoustid_key, std::string store_country,
                 ServiceHosts hosts)
    : client_(std::move(client)) {
    // The handles copy the member client_, because the parameter client was moved from in the
    // initializer list and is null by now.
    musicbrainz = {client_, std::move(hosts.musicbrainz)};
    acoustid.http = client_;
    acoustid.host = std::move(hosts.acoustid);
    acoustid.key = std::move(acoustid_key);
    coverartarchive = {client_, std::move(hosts.coverartarchive)};
    itunes.http = client_;
    itunes.host = std::move(hosts.itunes);
    itunes.store_country = std::move(store_country);
    deezer = {client_, std::move(hosts.deezer)};
    lrclib = {client_, std::move(hosts.lrclib)};
    wikidata = {client_, std::move(hosts.wikidata)};
    wikipedia = {client_, std::move(hosts.wikipedia)};
    commons_host = std::move(hosts.commons);
}

std::shared_ptr<Sources> Sources::make(std::shared_ptr<HttpClient> client, std::optional<std::string> acoustid_key,
                                       std::string store_country, ServiceHosts hosts) {
    return std::make_shared<Sources>(std::move(client), std::move(acoustid_key), std::move(store_country),
                                     std::move(hosts));
}

}  // namespace quorvel::meta
