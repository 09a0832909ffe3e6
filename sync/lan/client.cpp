#include "sync/lan/client.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "base/http_status.hpp"
#include "base/memory.hpp"
#include "base/net/http.hpp"
#include "base/text/file_name.hpp"
#include "sync/lan/bounded_answer.hpp"
#include "sync/lan/lan_state.hpp"
#include "sync/lan/router.hpp"
#include "sync/records/sealed.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/state/merge.hpp"

namespace quorvel::sync::lan {

namespace {

int64_t now_seconds() {
    auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : int64_t(s);
}

bool visible_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::unique_ptr<httplib::Client> make_http(const LanClient& c) {
    auto h = std::make_unique<httplib::Client>(c.base);
    h->set_connection_timeout(std::chrono::seconds(3));
    h->set_read_timeout(c.read_timeout);
    h->set_write_timeout(c.read_timeout);
    h->set_keep_alive(false);
    return h;
}

std::string url_of(const LanClient& c, std::string_view path) { return c.base + std::string(path); }

Error send_error(const LanClient& c, std::string_view path, httplib::Error e, bool timed_out = false) {
    return Error{"error sending request for url (" + url_of(c, path) +
                     "): " + (timed_out ? std::string("operation timed out") : httplib::to_string(e)),
                 0};
}

// The common checks of an answer: the proof, then the status. A refusal that carries no proof
// at all is let through to its status: a 401 (the peer does not take this device's request
// code), or a 403 or 5xx that the peer gave before any of its routes (this device forgotten
// there, LAN sync off there) or that anyone answering at that address gave. Unproven, it is only
// said: the exchange fails as any other, and nothing here changes. An answer whose proof is there
// and wrong, and one that is not a refusal and has none, are not the group's.
Status check_answer(const LanClient& c, std::string_view path, const std::string& auth, int status, std::string proof) {
    if (!visible_or_tab(proof)) proof.clear();
    const bool unproven_refusal = status == 401 || (proof.empty() && status >= 400 && status < 600);
    if (!unproven_refusal && !same_secret(proof, lan_server_proof(lan_key(c.key), auth)))
        return fail("bad_server_proof");
    if (status >= 400 && status < 500)
        return fail("HTTP status client error (" + http_status_text(status) + ") for url (" + url_of(c, path) + ")",
                    status);
    if (status >= 500 && status < 600)
        return fail("HTTP status server error (" + http_status_text(status) + ") for url (" + url_of(c, path) + ")",
                    status);
    return {};
}

Status check_answer(const LanClient& c, std::string_view path, const std::string& auth, const httplib::Response& r) {
    return check_answer(c, path, auth, r.status, r.get_header_value("x-qvl-proof"));
}

// The most an answer may hold: what the route itself takes as a body (the state answer is the
// same list of documents the route reads). The catalogue lists a whole library, as a transfer
// plan's request does: it gets the plan's limit.
size_t answer_limit(std::string_view path) {
    if (path == "/lan/v1/state") return kStateBodyLimit;
    return path == "/lan/v1/catalog" ? kPlanBodyLimit : kDefaultBodyLimit;
}

// One signed request; the answer's body once its proof and status hold. A JSON body given goes
// as it is (it is not copied). The request's body is given to the library as its content
// provider, which it writes in one piece once the connection is open (the library's own
// members of a request for that: its public calls that take a provider read no answer piece
// by piece).
Result<AnswerBody> request(const LanClient& c, std::string_view method, std::string_view path,
                           std::optional<std::string> json_body) {
    const std::string auth = client_auth_value(c, method, path, now_seconds());
    auto http = make_http(c);
    httplib::Request req;
    req.method = std::string(method);
    req.path = std::string(path);
    req.headers = {{"x-qvl-auth", auth}};
    // When the last of the request went out: the peer's silence is counted from there.
    auto sent = std::make_shared<std::chrono::steady_clock::time_point>();
    if (json_body) {
        // Written whole and let go as soon as it is: a large state's answer is not read beside
        // what was sent.
        auto body = std::make_shared<std::string>(std::move(*json_body));
        req.content_length_ = body->size();
        req.content_provider_ = [body, sent](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset + length > body->size() || !sink.write(body->data() + offset, length)) return false;
            if (offset + length == body->size()) std::string().swap(*body);
            *sent = std::chrono::steady_clock::now();
            return true;
        };
        req.set_header("Content-Type", "application/json");
    }
    // The proof and the status are checked before the body is read. A redirect is not followed:
    // the peer's routes send none, and what answers at that address with one is not there.
    const size_t limit = answer_limit(path);
    auto a = send_bounded(*http, std::move(req), limit, [&](const httplib::Response& r) -> Status {
        if (auto v = check_answer(c, path, auth, r); !v) return v;
        if (r.status >= 300 && r.status < 400)
            return fail(
                "HTTP status redirection (" + http_status_text(r.status) + ") for url (" + url_of(c, path) + ")",
                r.status);
        return {};
    });
    if (!a.verdict) return std::unexpected(a.verdict.error());
    if (a.too_long) return std::unexpected(answer_too_long(limit));
    if (!a.res) {
        // A read that fails once the peer has been silent for the whole bound is a time-out, not
        // an answer cut off.
        const bool timed_out = a.res.error() == httplib::Error::Read &&
                               std::chrono::steady_clock::now() - std::max(a.last_heard, *sent) >= c.read_timeout;
        return std::unexpected(send_error(c, path, a.res.error(), timed_out));
    }
    return std::move(a.body);
}

}  // namespace

LanClient lan_client(std::string_view address, const Key32& key, std::string_view device_id) {
    LanClient c;
    c.base = address.starts_with("http") ? std::string(address) : "http://" + std::string(address);
    c.device_id = std::string(device_id);
    c.key = key;
    return c;
}

std::string client_auth_value(const LanClient& c, std::string_view method, std::string_view path, int64_t seconds) {
    return c.device_id + "." + std::to_string(seconds) + "." +
           lan_request_mac(lan_key(c.key), c.device_id, seconds, method, path);
}

Status push_now_playing(const LanClient& c, const NowPlaying& np) {
    const std::string key = "np-" + np.device;
    DocMap one{{key, NowPlayingDoc{np}}};
    auto r = request(c, "POST", "/lan/v1/nowplaying", serialize_sealed(seal_docs(c.key, one).front()));
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<uint64_t> sync_state_with_peer(const LanClient& c, Guarded<core::Db>& db) {
    auto file = library_file(db);
    if (!file) return std::unexpected(file.error());
    return sync_state_with_peer(c, *file);
}

Result<uint64_t> sync_state_with_peer(const LanClient& c, const std::filesystem::path& library) {
    // Declared first, so ended last: once everything the exchange built is let go, a large one
    // gives the memory back (see kLargeExchange).
    struct GiveBack {
        size_t bytes = 0;
        ~GiveBack() {
            if (bytes >= kLargeExchange) return_free_memory();
        }
    } give_back;
    // Export and merge take about a second each on a large library: on a connection of their
    // own, never under the lock the main thread's commands wait for.
    auto own = core::open_library(library);
    if (!own) return std::unexpected(own.error());
    SealedListWriter list(c.key);
    Status read_own = export_each_at_once(*own, [&](const std::string& key, Doc&& doc) { list.add(key, doc); });
    if (!read_own) return std::unexpected(read_own.error());
    std::string body = list.finish();
    give_back.bytes = body.size();
    auto answer = request(c, "POST", "/lan/v1/state", std::move(body));
    if (!answer) return std::unexpected(answer.error());
    give_back.bytes += answer->size();
    // Each document the peer answers is sorted out against what the library holds as it is
    // read from the answer, which is let go before the merge writes.
    ReceivedDocs theirs(*own);
    {
        const AnswerBody text = std::move(*answer);
        auto read = open_sealed_list(c.key, text.view(),
                                     [&](std::string key, Doc doc) { theirs.add(std::move(key), std::move(doc)); });
        if (!read) return fail("error decoding response body: " + read.error().message);
    }
    auto out = theirs.merge(true);
    if (out.error) return std::unexpected(*out.error);
    return out.applied;
}

Result<std::vector<CatalogItem>> fetch_catalog(const LanClient& c) {
    auto r = request(c, "GET", "/lan/v1/catalog", std::nullopt);
    if (!r) return std::unexpected(r.error());
    auto items = read_catalog(r->view());
    if (!items) return fail("error decoding response body: " + items.error().message);
    return std::move(*items);
}

std::filesystem::path part_path_for(const std::filesystem::path& dest) {
    std::filesystem::path p = dest;
    const std::string name = dest.filename().string();
    return p.replace_filename(std::string(text::name_stem(name)) + ".quorvel-part");
}

std::expected<void, DownloadError> download_track(const LanClient& c, std::string_view tkey,
                                                  const std::filesystem::path& dest) {
    using Kind = DownloadError::Kind;
    const std::string path = "/lan/v1/file/" + std::string(tkey);
    const std::string auth = client_auth_value(c, "GET", path, now_seconds());
    const std::filesystem::path part = part_path_for(dest);
    auto failed = [](Kind kind, std::string message, int code = 0) {
        return std::unexpected(DownloadError{kind, std::move(message), code});
    };
    auto url = net::Url::parse(url_of(c, path));
    if (!url) return failed(Kind::connection, send_error(c, path, httplib::Error::Connection).message);
    net::Request req(std::move(*url));
    req.headers = {{"x-qvl-auth", auth}};
    // Bounded by silence, not by the whole: a long track over a slow network goes on while bytes
    // flow. The body is read in large pieces, each written straight to the part file.
    net::Policy policy;
    policy.timeout = std::chrono::milliseconds(0);
    policy.connect_timeout = std::chrono::seconds(3);
    policy.stall = std::chrono::seconds(60);
    policy.receive_buffer = 512 * 1024;
    std::optional<DownloadError> refused;
    FILE* out = nullptr;
    std::optional<DownloadError> io_error;
    auto file_error = [&](int code) {
        io_error = DownloadError{Kind::file, std::system_category().message(code), code};
    };
    net::Sink sink;
    sink.head = [&](const net::Response& r) {
        const std::string* proof = r.header("x-qvl-proof");
        const bool proven = proof && same_secret(*proof, lan_server_proof(lan_key(c.key), auth));
        if (auto verdict = check_answer(c, path, auth, r.status, proof ? *proof : std::string()); !verdict) {
            // A refused status carries its code; the proof's refusal none.
            const int status = verdict.error().code;
            refused = DownloadError{status ? Kind::status : Kind::proof, verdict.error().message, status, proven};
            return false;
        }
        // Any other answer but the file (a redirect's page, say) is not the track.
        if (r.status < 200 || r.status > 299) {
            refused = DownloadError{Kind::status,
                                    "HTTP status " +
                                        std::string(r.status >= 300 && r.status < 400 ? "redirection" : "unexpected") +
                                        " (" + http_status_text(r.status) + ") for url (" + url_of(c, path) + ")",
                                    r.status, proven};
            return false;
        }
        std::error_code ec;
        if (dest.has_parent_path()) std::filesystem::create_directories(dest.parent_path(), ec);
        if (ec) {
            file_error(ec.value());
            return false;
        }
        out = std::fopen(part.c_str(), "wb");
        if (!out) {
            file_error(errno);
            return false;
        }
        // The pieces are large already: written as they come, not copied through stdio's buffer.
        (void)std::setvbuf(out, nullptr, _IONBF, 0);
        return true;
    };
    sink.piece = [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
            file_error(errno);
            return false;
        }
        return true;
    };
    auto res = net::fetch(req, policy, sink);
    const int close_errno = !out || std::fclose(out) == 0 ? 0 : errno;
    if (refused) return std::unexpected(std::move(*refused));
    if (io_error) return std::unexpected(std::move(*io_error));
    // No answer at all, or a body cut off: worded as the other LAN requests word them.
    if (!res)
        return failed(Kind::connection,
                      send_error(c, path,
                                 res.error().kind == net::HttpError::Kind::Transport ? httplib::Error::Connection
                                                                                     : httplib::Error::Read)
                          .message);
    if (close_errno) return failed(Kind::file, std::system_category().message(close_errno), close_errno);
    if (!out) return failed(Kind::connection, "error decoding response body");
    std::error_code ec;
    std::filesystem::rename(part, dest, ec);
    if (ec) return failed(Kind::file, ec.message(), ec.value());
    return {};
}

}  // namespace quorvel::sync::lan
