/*
 * Holds the LAN server's route table, checks request signatures and dispatches to the route
 * handlers. A request enters through handle, which runs lan_auth around route; route then finds
 * the entry, reads the body if the method wants one and calls the handler. admission applies the
 * same signature and path rules to the method, target and header alone, giving the body limit and
 * the signing device, and device_refused adds the blocked check. Paths are matched segment by
 * segment while still percent-encoded.
 */
#include "sync/lan/router.hpp"

#include <chrono>

#include "base/encoding.hpp"

#include "sync/lan/registry.hpp"
#include "sync/lan/routes.hpp"

namespace quorvel::sync::lan {

namespace {

// "/lan/v1/hello" gives "lan", "v1", "hello". A trailing slash adds an empty segment, so
// "/lan/v1/hello/" has four and does not match that route.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        size_t slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Rejects control characters and bytes above 0x7e, so a header holding them counts as absent.
bool visible_or_tab(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

int64_t now_seconds() {
    auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : int64_t(s);
}

LanResponse unauthorized() { return text_reply(401, "unauthorized"); }

bool exempt_path(std::string_view path) { return path == "/lan/v1/hello" || path == "/lan/v2/pair"; }

// The device whose request code in `auth` holds for this method and target under the LAN key:
// a fresh time stamp and the right code. Nothing when it does not.
std::optional<std::string_view> signing_device(const Key32& lan, std::string_view method, std::string_view target,
                                               std::string_view auth) {
    // The header reads device.time.code. Only the first two dots split it; the code is everything
    // after the second.
    size_t d1 = auth.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    size_t d2 = auth.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    std::string_view device = auth.substr(0, d1);
    std::string_view time_text = auth.substr(d1 + 1, d2 - d1 - 1);
    std::string_view code = auth.substr(d2 + 1);
    auto t = parse_i64_strict(time_text);
    // The time stamp is tested before the code is computed, so stale requests cost no MAC.
    if (!t || !within_window(*t, now_seconds(), kAuthWindowS)) return std::nullopt;
    // The code covers the time stamp, the method and the target as received, so changing any of
    // them invalidates it. An empty target is signed as "/".
    const std::string expected =
        lan_request_mac(lan, device, *t, method, target.empty() ? std::string_view("/") : target);
    if (!same_secret(expected, code)) return std::nullopt;
    // This is a view into `auth`, so the caller's header text must outlive it.
    return device;
}

}  // namespace

// Takes an optional sign and then digits only: no spaces, no empty text, and nothing outside the
// int64_t range.
std::optional<int64_t> parse_i64_strict(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number: its range holds every value, the minimum included.
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests whether the next step would pass INT64_MIN. With v at -922337203685477580 a digit
        // 8 lands exactly on the minimum and is accepted, while a 9 is refused.
        if (v < (INT64_MIN + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (neg) return v;
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused rather than negated.
    if (v == INT64_MIN) return std::nullopt;
    return -v;
}

bool within_window(int64_t a, int64_t b, int64_t window) {
    // The unsigned difference of the larger and the smaller is exact for any two values.
    uint64_t diff = a >= b ? uint64_t(a) - uint64_t(b) : uint64_t(b) - uint64_t(a);
    // The limit is inclusive: with a window of 30, 100 and 130 pass and 100 and 131 do not.
    return diff <= uint64_t(window);
}

// Reads the name in front of the first dot without checking the signature, so it identifies the
// sender only on a request that has passed lan_auth.
std::string auth_device(const LanRequest& req) {
    const std::string* v = req.header(kAuthHeader);
    if (!v || !visible_or_tab(*v)) return {};
    return v->substr(0, v->find('.'));
}

// The checks run in a fixed order: server switched off, exempt path, signature, blocked device.
// `next` runs only after they pass, and on an exempt path it runs without a signature and its
// answer carries no proof header.
LanResponse lan_auth(const LanState& st, const LanRequest& req, const std::function<LanResponse()>& next) {
    bool enabled;
    {
        auto lk = st.settings->lock();
        enabled = lk->lan_enabled;
    }
    if (!enabled) return text_reply(503, "off");
    if (exempt_path(req.path)) return next();

    const std::string* raw = req.header(kAuthHeader);
    // A missing or unprintable header becomes empty text, which has no dot and so fails in
    // signing_device.
    const std::string auth = raw && visible_or_tab(*raw) ? *raw : std::string();
    const Key32 lan = lan_key(st.key());
    const auto device = signing_device(lan, req.method, req.target, auth);
    if (!device) return unauthorized();
    {
        // The lock ends with this block, before next() runs, so the library is not held for the
        // length of the route.
        auto lk = st.db->lock();
        if (is_device_blocked(*lk, *device)) return lan_error("forgotten", 403);
        touch_device(*lk, *device);
    }
    LanResponse res = next();
    // The proof is computed over the request's own header value, which ties the answer to this
    // request. It is also set on the 404 and 405 answers from route.
    res.set_header(std::string(kProofHeader), lan_server_proof(lan, auth));
    return res;
}

// Methods on the same path share one entry, which lets route list them in Allow.
void LanRouter::add(std::string method, std::string path, Body body, Handler h, size_t limit) {
    auto segments = split_path(path);
    for (Entry& e : entries_) {
        if (e.segments == segments) {
            e.methods.push_back(Method{std::move(method), body, std::move(h)});
            // The limit belongs to the path, not the method; a later non-zero limit replaces the
            // earlier one and zero leaves it alone.
            if (limit) e.limit = limit;
            return;
        }
    }
    Entry e;
    e.segments = std::move(segments);
    e.methods.push_back(Method{std::move(method), body, std::move(h)});
    e.limit = limit;
    entries_.push_back(std::move(e));
}

// The check happens before read_body can be called, so the body of an unsigned request is not read
// here unless its path is exempt.
LanResponse LanRouter::handle(LanRequest req, const std::function<BodyRead(size_t)>& read_body) const {
    LanState auth_copy = state_.clone();
    return lan_auth(auth_copy, req, [&] { return route(req, read_body); });
}

LanRouter::Admission LanRouter::admission(std::string_view method, std::string_view target,
                                          const std::string* auth) const {
    {
        // The settings lock must be released before state_.key() below, which takes it again.
        auto lk = state_.settings->lock();
        if (!lk->lan_enabled) return {};
    }
    std::string_view path = target.substr(0, target.find('?'));
    if (path.empty()) path = "/";
    const Entry* entry = find(path, nullptr);
    if (!entry) return {};
    const std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
    const Method* m = nullptr;
    for (const Method& x : entry->methods)
        if (x.name == want) m = &x;
    Admission a;
    const bool exempt = exempt_path(path);
    // An exempt path is let through whatever its header says, so its device is nobody's to check.
    if (!exempt && auth && visible_or_tab(*auth))
        if (const auto device = signing_device(lan_key(state_.key()), method, target, *auth))
            a.device = std::string(*device);
    // A body limit is granted only when the method reads a body and the request is signed or
    // exempt; a zero limit on the entry means the default.
    if (m && m->body == Body::read && (a.device || exempt)) a.body = entry->limit ? entry->limit : kDefaultBodyLimit;
    return a;
}

bool LanRouter::device_refused(std::string_view device) const {
    auto lk = state_.db->lock();
    return is_device_blocked(*lk, device);
}

const LanRouter::Entry* LanRouter::find(std::string_view path, std::map<std::string, std::string>* params) const {
    const auto segments = split_path(path);
    // Entries are tried in the order they were added and the first match wins.
    for (const Entry& e : entries_) {
        if (e.segments.size() != segments.size()) continue;
        bool match = true;
        // Collected per entry, so values from an entry that fails halfway do not reach the caller.
        std::map<std::string, std::string> p;
        for (size_t i = 0; i < segments.size() && match; ++i) {
            const std::string& t = e.segments[i];
            // A segment in braces matches any non-empty text: "{tkey}" against "a%20b" stores "a
            // b" under "tkey". Decoding after the split keeps an encoded slash inside its segment.
            if (t.size() > 2 && t.front() == '{' && t.back() == '}') {
                if (segments[i].empty())
                    match = false;
                else
                    p[t.substr(1, t.size() - 2)] = percent_decode(segments[i]);
            } else {
                match = t == segments[i];
            }
        }
        if (match) {
            if (params) *params = std::move(p);
            return &e;
        }
    }
    return nullptr;
}

LanResponse LanRouter::route(LanRequest& req, const std::function<BodyRead(size_t)>& read_body) const {
    std::map<std::string, std::string> params;
    const Entry* entry = find(req.path, &params);
    if (!entry) return empty_reply(404);

    // HEAD is looked up as GET, but req.method still says HEAD when the handler runs.
    const std::string& want = req.method == "HEAD" ? std::string("GET") : req.method;
    const Method* m = nullptr;
    for (const Method& x : entry->methods)
        if (x.name == want) m = &x;
    if (!m) {
        // HEAD is listed wherever GET is, so the state path gives "GET,HEAD,POST".
        std::string allow;
        for (const Method& x : entry->methods) {
            if (!allow.empty()) allow += ',';
            allow += x.name;
            if (x.name == "GET") allow += ",HEAD";
        }
        LanResponse r = empty_reply(405);
        r.set_header("Allow", allow);
        return r;
    }
    req.params = std::move(params);
    if (m->body == Body::read) {
        BodyRead b = read_body(entry->limit ? entry->limit : kDefaultBodyLimit);
        // The two specific failures are tested before the general `ok`, so they keep their own
        // status codes, 411 and 413.
        if (b.length_required) return text_reply(411, "Failed to buffer the request body: length required");
        if (b.too_long) return text_reply(413, "Failed to buffer the request body: length limit exceeded");
        if (!b.ok) return text_reply(400, "Failed to buffer the request body: " + b.error);
        req.body = std::move(b.body);
    }
    LanState copy = state_.clone();
    return m->h(copy, req);
}

LanRouter lan_router(LanState st) {
    LanRouter r(std::move(st));
    r.add("GET", "/lan/v1/hello", Body::none, lan_hello);
    r.add("GET", "/lan/v1/state", Body::none, lan_state_get);
    // The state and pairing posts set their own limits; the now-playing post passes none and gets
    // kDefaultBodyLimit.
    r.add("POST", "/lan/v1/state", Body::read, lan_state_post, kStateBodyLimit);
    r.add("GET", "/lan/v1/nowplaying", Body::none, lan_nowplaying_get);
    r.add("POST", "/lan/v1/nowplaying", Body::read, lan_nowplaying_post);
    r.add("GET", "/lan/v1/catalog", Body::none, lan_catalog);
    r.add("POST", "/lan/v2/pair", Body::read, lan_pair, kPairBodyLimit);
    add_file_routes(r);
    return r;
}

}  // namespace quorvel::sync::lan
