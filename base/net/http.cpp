// The HTTP client on libcurl: a pool of reusable easy handles (each keeps its live connections;
// DNS answers and TLS sessions are shared between them) and the exchange loop that follows
// redirects itself.
#include "base/net/http.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/version.hpp"

namespace quorvel::net {

namespace {

constexpr std::string_view kTarget = "quorvel_base::net";

// Optional white space around a header's name and value (spaces and tabs), and the line's end.
std::string_view trim(std::string_view s) { return text::trim_chars_end(text::trim_chars_start(s, " \t"), " \t\r\n"); }

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class HandlePool {
public:
    HandlePool() {
        ready_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (!ready_) return;
        share_ = curl_share_init();
        if (!share_) {
            ready_ = false;
            return;
        }
        // Every option checked. The share is only a cache (a refused kind costs lookups or
        // handshakes, never a request), but handles on several threads use it at once: without
        // its lock functions it would be a race, so then no share is used at all.
        if (!share_set(CURLSHOPT_LOCKFUNC, &HandlePool::lock, "CURLSHOPT_LOCKFUNC") ||
            !share_set(CURLSHOPT_UNLOCKFUNC, &HandlePool::unlock, "CURLSHOPT_UNLOCKFUNC") ||
            !share_set(CURLSHOPT_USERDATA, this, "CURLSHOPT_USERDATA")) {
            curl_share_cleanup(share_);
            share_ = nullptr;
            return;
        }
        share_set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS, "CURLSHOPT_SHARE DNS");
        share_set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION, "CURLSHOPT_SHARE SSL_SESSION");
    }
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    bool ready() const { return ready_; }

    // A handle with its default options (its live connections kept), a new one, or null.
    CURL* take() {
        {
            std::lock_guard lk(mu_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* h) {
        curl_easy_reset(h);  // options back to defaults; connections and caches stay
        std::lock_guard lk(mu_);
        idle_.push_back(h);
    }
    // Null when the share could not be set up: each handle then keeps its own caches.
    CURLSH* share() const { return share_; }

private:
    template <class T>
    bool share_set(CURLSHoption option, T value, std::string_view name) {
        const CURLSHcode rc = curl_share_setopt(share_, option, value);
        if (rc == CURLSHE_OK) return true;
        log::warn(kTarget, "opción de libcurl rechazada: {}: {}", name, curl_share_strerror(rc));
        return false;
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HandlePool*>(user)->locks_[slot(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<HandlePool*>(user)->locks_[slot(data)].unlock();
    }
    static size_t slot(curl_lock_data data) {
        const auto i = static_cast<size_t>(data);
        return i < kSlots ? i : 0;
    }
    static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;

    bool ready_ = false;
    CURLSH* share_ = nullptr;
    std::mutex locks_[kSlots];
    std::mutex mu_;
    std::vector<CURL*> idle_;  // guarded by mu_
};

// One pool for the life of the process. It is never destroyed: threads that are still
// transferring when the process ends must not find it gone.
HandlePool& pool() {
    static HandlePool* p = new HandlePool();
    return *p;
}

struct HandleBack {
    void operator()(CURL* h) const { pool().give(h); }
};

struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request and its answer, as the callbacks see them.
struct Hop {
    const Policy* policy = nullptr;
    const Sink* sink = nullptr;
    bool may_follow = false;
    Response answer;
    std::string location;
    bool head_done = false;  // the final answer's head has been read
    bool redirect = false;   // this answer is a redirect that the loop follows
    bool stopped_at_head = false;
    bool stopped_in_body = false;
    bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto& x = *static_cast<Hop*>(user);
    const size_t len = size * n;
    const std::string_view line(data, len);
    if (x.head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
        // A new answer (after an interim one): its status and nothing of the earlier headers.
        const size_t sp = line.find(' ');
        int status = 0;
        if (sp != std::string_view::npos)
            for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
        x.answer.status = status;
        x.answer.headers.clear();
        x.location.clear();
        return len;
    }
    const std::string_view content = trim(line);
    if (content.empty()) {
        if (x.answer.status >= 100 && x.answer.status < 200) return len;  // the real answer follows
        x.head_done = true;
        x.redirect = x.may_follow && is_redirect(x.answer.status) && !x.location.empty();
        if (!x.redirect && x.sink->head && !x.sink->head(x.answer)) {
            x.stopped_at_head = true;
            return 0;
        }
        return len;
    }
    const size_t colon = content.find(':');
    if (colon == std::string_view::npos) return len;
    Header h{std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))};
    if (text::ascii_iequals(h.name, "location")) x.location = h.value;
    x.answer.headers.push_back(std::move(h));
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& x = *static_cast<Hop*>(user);
    const size_t len = size * n;
    if (x.redirect) return len;  // the body of a redirect that is followed: read and dropped
    if (x.sink->piece) {
        if (!x.sink->piece(std::string_view(data, len))) {
            x.stopped_in_body = true;
            return 0;
        }
        return len;
    }
    if (x.answer.body.size() + len > x.policy->max_body) {
        x.too_large = true;
        return 0;
    }
    x.answer.body.append(data, len);
    return len;
}

HttpError error(HttpError::Kind kind, std::string text, int status = 0) {
    return HttpError{kind, std::move(text), status};
}

std::string curl_text(CURLcode rc, const char* detail) {
    std::string why = curl_easy_strerror(rc);
    if (detail && detail[0]) why += std::string(": ") + detail;
    return why;
}

// The options of one request, each one checked: an option libcurl refuses (a text longer than
// it takes, a value out of its range, a feature it was built without) is an error of the
// request, which does not go out without it. The first refusal is kept and later options are
// not set.
class Options {
public:
    explicit Options(CURL* c) : c_(c) {}

    template <class T>
    void set(CURLoption option, T value) {
        if (refused_ != CURLE_OK) return;
        const CURLcode rc = curl_easy_setopt(c_, option, value);
        if (rc == CURLE_OK) return;
        refused_ = rc;
        option_ = option;
    }
    bool ok() const { return refused_ == CURLE_OK; }
    // "opción de libcurl rechazada: CURLOPT_<name>: <libcurl's message>".
    std::string why() const {
        const curl_easyoption* known = curl_easy_option_by_id(option_);
        const std::string name =
            known ? "CURLOPT_" + std::string(known->name) : "CURLOPT " + std::to_string(static_cast<int>(option_));
        return "opción de libcurl rechazada: " + name + ": " + curl_easy_strerror(refused_);
    }

private:
    CURL* c_;
    CURLcode refused_ = CURLE_OK;
    CURLoption option_{};
};

void add_line(std::unique_ptr<curl_slist, ListFree>& list, const std::string& line) {
    // On failure libcurl leaves the list as it was.
    if (curl_slist* l = curl_slist_append(list.get(), line.c_str())) {
        (void)list.release();
        list.reset(l);
    }
}

void add_header(std::unique_ptr<curl_slist, ListFree>& list, const Header& h) {
    // "Name;" is libcurl's way to send a header with an empty value.
    add_line(list, h.name + (h.value.empty() ? ";" : ": ") + h.value);
}

}  // namespace

std::string desktop_user_agent(std::string_view maker_address) {
    return "Quorvel-Desktop/" + std::string(kVersion) + " ( " + std::string(maker_address) + " )";
}

bool http_ready() { return pool().ready(); }

const std::string* Response::header(std::string_view name) const {
    for (const Header& h : headers)
        if (text::ascii_iequals(h.name, name)) return &h.value;
    return nullptr;
}

HttpResult fetch(const Request& request, const Policy& policy, const Sink& sink) {
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    if (!http_ready()) return std::unexpected(error(HttpError::Kind::Transport, "no se puede crear el cliente HTTP"));

    Url url = request.url;
    const Origin home = request.url.origin();
    std::string method = request.method;
    std::string body = request.body;
    bool body_dropped = false;
    const bool bounded = policy.timeout.count() > 0;
    const auto deadline = steady_clock::now() + policy.timeout;

    for (int hop = 0; hop <= policy.max_redirects; ++hop) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        if (bounded && left.count() <= 0)
            return std::unexpected(error(HttpError::Kind::Transport, curl_text(CURLE_OPERATION_TIMEDOUT, nullptr)));
        std::unique_ptr<CURL, HandleBack> h(pool().take());
        if (!h) return std::unexpected(error(HttpError::Kind::Transport, "no se puede crear el cliente HTTP"));
        CURL* c = h.get();

        std::unique_ptr<curl_slist, ListFree> headers;
        for (const Header& hd : request.headers) {
            // A redirect that turned the request into a GET left its body, and the body's type, behind.
            if (body_dropped && text::ascii_iequals(hd.name, "content-type")) continue;
            add_header(headers, hd);
        }
        if (url.origin() == home)
            for (const Header& hd : request.origin_headers) add_header(headers, hd);
        add_line(headers, "Expect:");  // the body goes at once, without waiting for "100 Continue"

        Hop x;
        x.policy = &policy;
        x.sink = &sink;
        x.may_follow = policy.max_redirects > 0;
        char errbuf[CURL_ERROR_SIZE] = {};

        Options opt(c);
        opt.set(CURLOPT_SHARE, pool().share());
        opt.set(CURLOPT_CURLU, url.handle());  // the address checked is the address fetched
        opt.set(CURLOPT_PROTOCOLS_STR, "http,https");
        opt.set(CURLOPT_FOLLOWLOCATION, 0L);
        opt.set(CURLOPT_SSL_VERIFYPEER, 1L);
        opt.set(CURLOPT_SSL_VERIFYHOST, 2L);
        opt.set(CURLOPT_NOSIGNAL, 1L);
        opt.set(CURLOPT_ERRORBUFFER, errbuf);
        opt.set(CURLOPT_TIMEOUT_MS, bounded ? static_cast<long>(left.count()) : 0L);  // 0: none
        if (policy.stall) {
            opt.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
            opt.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy.stall->count()));
        }
        if (policy.receive_buffer > 0) opt.set(CURLOPT_BUFFERSIZE, static_cast<long>(policy.receive_buffer));
        if (policy.connect_timeout)
            opt.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect_timeout->count()));
        if (policy.decode) opt.set(CURLOPT_ACCEPT_ENCODING, "");
        opt.set(CURLOPT_FORBID_REUSE, policy.keep_connection ? 0L : 1L);
        if (request.user_agent) opt.set(CURLOPT_USERAGENT, request.user_agent->c_str());
        opt.set(CURLOPT_HTTPHEADER, headers.get());
        opt.set(CURLOPT_HEADERFUNCTION, &on_header);
        opt.set(CURLOPT_HEADERDATA, &x);
        opt.set(CURLOPT_WRITEFUNCTION, &on_body);
        opt.set(CURLOPT_WRITEDATA, &x);
        if (method == "GET") {
            opt.set(CURLOPT_HTTPGET, 1L);
        } else {
            opt.set(CURLOPT_POSTFIELDS, body.data());
            opt.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            if (method != "POST") opt.set(CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (!opt.ok()) return std::unexpected(error(HttpError::Kind::Transport, opt.why()));

        const CURLcode rc = curl_easy_perform(c);
        if (x.stopped_at_head) return std::move(x.answer);
        if (x.stopped_in_body)
            return std::unexpected(error(HttpError::Kind::Stopped, "petición detenida", x.answer.status));
        if (x.too_large)
            return std::unexpected(error(HttpError::Kind::TooLarge, "respuesta demasiado grande", x.answer.status));
        if (rc != CURLE_OK) {
            // A final answer whose body broke off is told apart from no answer at all.
            if (x.head_done && !x.redirect)
                return std::unexpected(error(HttpError::Kind::Body, curl_text(rc, errbuf), x.answer.status));
            return std::unexpected(error(HttpError::Kind::Transport, curl_text(rc, errbuf), x.answer.status));
        }
        if (x.answer.status == 0) {
            long code = 0;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
            x.answer.status = static_cast<int>(code);
        }
        if (!x.redirect) return std::move(x.answer);

        auto next = url.resolve(x.location);
        if (!next || (policy.follow && !policy.follow(*next)))
            return std::unexpected(
                error(HttpError::Kind::Redirect, "redirección no permitida: " + x.location, x.answer.status));
        url = std::move(*next);
        const int status = x.answer.status;
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
            body_dropped = body_dropped || method != "GET";
            method = "GET";
            body.clear();
        }
    }
    return std::unexpected(error(HttpError::Kind::Redirect, "demasiadas redirecciones"));
}

}  // namespace quorvel::net
