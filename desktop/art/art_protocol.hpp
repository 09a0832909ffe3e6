#pragma once
// The `art` URI scheme: album covers from the art folder and the candidate images of the cover
// picker (remote images from the known art hosts, image files inside a library folder, pictures
// embedded in library tracks). Everything else answers 404. No window types here: the window
// layer hands over the request's path and query and passes the reply back to its responder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop {

struct AppState;

struct ArtRequest {
    std::string path;   // the URI path, "/" when empty
    std::string query;  // text after the first "?", empty when none
};

struct ArtReply {
    int status = 404;
    std::string content_type;
    std::string body;
    // "Content-Type", "Cache-Control", "Access-Control-Allow-Origin", in this order.
    std::vector<std::pair<std::string, std::string>> headers;
};

// A reply with the caching and CORS headers every answer of the scheme carries.
ArtReply art_response(int status, std::string content_type, std::string body);

// Path and query of a whole URI (scheme and host are ignored by the handler), read as the
// window layer reads a scheme request's address (shell/scheme_uri.hpp).
ArtRequest art_request_from_uri(std::string_view uri);

// The full-size and the small (320 px) cover file of an album in the art folder.
std::pair<std::filesystem::path, std::filesystem::path> art_file_names(const std::filesystem::path& art_dir,
                                                                       int64_t album_id);

// Downloads a remote candidate image: source label ("itunes", "coverartarchive", "deezer" or
// "x") and the URL as the metadata engine stored it. Nothing when the download fails.
using ArtImageFetch = std::function<std::optional<std::string>(std::string_view label, const std::string& url)>;

// The download the scheme uses by default: through the metadata client's cached image GET
// (source name "images", size 500, cache extension "img"). While the metadata client has no
// network side it answers nothing, so remote candidates answer 404.
std::optional<std::string> fetch_candidate_image(AppState& st, std::string_view label, const std::string& url);

// The source label of an allowed remote image URL, from its host.
std::string art_source_label(std::string_view url);

// Hosts whose images may be fetched: the image hosts of the Cover Art Archive, the iTunes
// artwork CDN, the Deezer image CDN and Wikimedia Commons.
const std::vector<std::string_view>& allowed_art_hosts();

// What a candidate text may be served from, after the candidate rule has accepted it.
struct AllowedCandidate {
    enum class Kind { remote, file, embedded } kind;
    std::string url;             // remote: the URL
    std::filesystem::path path;  // file: the canonical path that was checked; embedded: the track
    uint32_t index = 0;          // embedded: picture index
};

// The candidate rule: remote URLs only over http(s) from an allowed art host, files only inside
// a library folder (both made canonical, compared component by component), embedded pictures
// only from tracks of the library. `for_art_choose` also treats a text of neither remote nor
// embedded form as a file path. The library lock is held only for the look-ups.
std::optional<AllowedCandidate> check_art_candidate(AppState& st, std::string_view text, bool for_art_choose = false);
bool art_source_allowed(AppState& st, std::string_view text, bool for_art_choose = false);

// Answers one request. `fetch` replaces the remote download (tests); empty uses
// fetch_candidate_image. Runs on any thread; never fails (every failure is a 404).
ArtReply art_protocol(AppState& st, const ArtRequest& request, const ArtImageFetch& fetch = {});

// The scheme's registration closure: runs art_protocol for one request on the art workers
// (AppState::threads.art, six threads "quorvel-art" shared by all requests) and returns at once;
// `respond` receives the one reply on a worker thread. Requests are answered in parallel and in
// any order, so a slow download never holds up the window's event loop or a cover read from
// disk. A request holds a share of the state until it is answered; the workers end at their
// owner's stop once the request in hand is answered; requests still waiting then are not run
// (the owner stops them at the end of the process, when no window is left to show them).
void spawn_art_request(std::shared_ptr<AppState> st, ArtRequest request, std::function<void(ArtReply)> respond,
                       ArtImageFetch fetch = {});

}  // namespace quorvel::desktop
