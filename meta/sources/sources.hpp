#pragma once
// The metadata side as start-up builds it: the service-key file, and `Sources`, the one record
// through which the identification pipeline and the context command reach every online service
// (each service handle shares the one `HttpClient`), with the scoring weights and the cover memo.
// Built once at start, after the settings and the HTTP client, and kept until exit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "meta/http/client.hpp"

namespace quorvel::meta {

// ---------------------------------------------------------------------------------------------
// Service-key file

// `QUORVEL_KEYS` when set and valid UTF-8, else "<home>/.brenholdsystems/api/quorvel.properties";
// nothing when neither is known.
std::optional<std::filesystem::path> api_keys_path();
// The value of the last line whose key (before the first "=", trimmed of white space) is exactly
// "acoustid", trimmed; it may be empty. Lines without "=" are ignored; "\r\n" ends a line too.
std::optional<std::string> parse_acoustid_key(std::string_view text);
// The AcoustID key from the key file; nothing when the file is missing, unreadable or not UTF-8
// (nothing is logged and no file is created).
std::optional<std::string> load_api_keys();

// ---------------------------------------------------------------------------------------------
// Scoring weights: constants of the program, the same at every start.

struct ScoreWeights {
    double track_title = 28.0;
    double track_artist = 24.0;
    double track_durations = 10.0;
    double track_kind = 14.0;
    double track_original = 10.0;
    double track_album_tag = 12.0;
    double track_agreement = 14.0;
    double album_title = 25.0;
    double album_artist = 22.0;
    double album_tracks = 10.0;
    double album_durations = 20.0;
    double album_year = 4.0;
    double album_kind = 4.0;
    double album_agreement = 15.0;
    double fingerprint = 35.0;
    double cover_per_agreeing_image = 6.0;
    double cover_agreement_cap = 10.0;
    double cover_local_agreement = 10.0;
    double cover_small_penalty = 8.0;
    double cover_not_square_penalty = 25.0;
    double cover_not_front_penalty = 40.0;
    int32_t auto_threshold = 85;     // taken automatically from this cover score
    int32_t propose_threshold = 60;  // proposed to the user from this cover score

    bool operator==(const ScoreWeights&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Cover memo: for each image key, the analysis of the downloaded image, or the mark that it
// could not be had, so that an image is fetched and analysed at most once per run. Never cleared.

struct CoverInfo;  // the analysis of one cover image (defined with the cover analysis)

class CoverMemo {
public:
    // A null pointer records "could not be had".
    using Outcome = std::shared_ptr<const CoverInfo>;

    // Nothing when the key was never recorded.
    std::optional<Outcome> find(const std::string& key) const {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    // Records an outcome; a key recorded before keeps its first outcome.
    void insert(std::string key, Outcome outcome) {
        std::lock_guard lk(mu_);
        map_.emplace(std::move(key), std::move(outcome));
    }
    // Records an outcome, replacing one recorded before (the later of two concurrent fetches
    // of one key wins).
    void assign(std::string key, Outcome outcome) {
        std::lock_guard lk(mu_);
        map_.insert_or_assign(std::move(key), std::move(outcome));
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return map_.size();
    }

private:
    mutable std::mutex mu_;  // held for one lookup or one insertion
    std::map<std::string, Outcome, std::less<>> map_;
};

// ---------------------------------------------------------------------------------------------
// The source set

// Scheme and host of each service (configuration values; tests point them at 127.0.0.1). The
// request builders append the fixed paths ("/ws/2/recording", "/v2/lookup", "/search" ...).
struct ServiceHosts {
    std::string musicbrainz = "https://musicbrainz.org";
    std::string acoustid = "https://api.acoustid.org";
    std::string coverartarchive = "https://coverartarchive.org";
    std::string itunes = "https://itunes.apple.com";
    std::string deezer = "https://api.deezer.com";
    std::string lrclib = "https://lrclib.net";
    std::string wikidata = "https://www.wikidata.org";
    std::string wikipedia = "https://{lang}.wikipedia.org";  // "{lang}": the edition's language code
    std::string commons = "https://commons.wikimedia.org";
};

// One online service as the request builders reach it.
struct ServiceHandle {
    std::shared_ptr<HttpClient> http;  // the one shared client
    std::string host;                  // scheme and host, no trailing "/"
};
struct ItunesHandle : ServiceHandle {
    std::string store_country;  // sent as "country" with every iTunes request; empty: not sent
};
struct AcoustidHandle : ServiceHandle {
    std::optional<std::string> key;  // no key: no AcoustID lookups at all
};

// A file's acoustic fingerprint and its duration in seconds.
using Fingerprint = std::pair<std::string, double>;
using FingerprintFn = std::function<std::optional<Fingerprint>(const std::optional<std::string>& path)>;

// Read-only after construction (and after the shell installed the fingerprint function, before
// it shares the record), except `cover_memo`, which has its own lock. Any number of threads may
// read it at once.
class Sources {
public:
    Sources(std::shared_ptr<HttpClient> client, std::optional<std::string> acoustid_key, std::string store_country,
            ServiceHosts hosts = {});
    static std::shared_ptr<Sources> make(std::shared_ptr<HttpClient> client, std::optional<std::string> acoustid_key,
                                         std::string store_country, ServiceHosts hosts = {});

    HttpClient& http() const { return *client_; }
    const std::shared_ptr<HttpClient>& client() const { return client_; }
    const std::string& store_country() const { return itunes.store_country; }
    const std::optional<std::string>& acoustid_key() const { return acoustid.key; }

    ServiceHandle musicbrainz;
    AcoustidHandle acoustid;
    ServiceHandle coverartarchive;
    ItunesHandle itunes;
    ServiceHandle deezer;
    ServiceHandle lrclib;
    ServiceHandle wikidata;
    ServiceHandle wikipedia;
    std::string commons_host;  // Wikimedia Commons image addresses (downloaded as "images")
    ScoreWeights weights;
    mutable CoverMemo cover_memo;

    void set_fingerprint(FingerprintFn fn) { fingerprint_ = std::move(fn); }
    bool has_fingerprint() const { return bool(fingerprint_); }
    std::optional<Fingerprint> fingerprint(const std::optional<std::string>& path) const {
        return fingerprint_ ? fingerprint_(path) : std::nullopt;
    }

private:
    std::shared_ptr<HttpClient> client_;
    FingerprintFn fingerprint_;
};

}  // namespace quorvel::meta
