/*
 * Checks a signed update feed against the running version and turns the outcome into text the rest
 * of the program can show or act on. `create` fills an `Updater` with its feed address, keys,
 * install kind and desktop opener; `check_update` then fetches, verifies and compares, leaving its
 * result in two places: the state and the stored feed. Those two have separate locks and are read
 * as copies, so a reader holds no lock while it formats JSON, looks at the disk or calls the
 * desktop. The snapshot, path, package and page functions work from those copies. A check stores
 * the feed before it publishes the state that depends on it.
 */
#include "desktop/update/updater.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "base/http_status.hpp"
#include "base/json/json.hpp"
#include "base/net/http.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "desktop/state/settings.hpp"
#include "desktop/update/install_kind.hpp"

namespace quorvel::desktop {

namespace {

// Merges several lambdas into one visitor, so `std::visit` picks the body by alternative type. The
// visitors below have no catch-all, so a new state alternative fails to compile until each of them
// handles it.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// A text as a debug form writes it: quoted, with \" \\ \t \r \n and \u{..} for other controls.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // The length taken from the lead byte and the unchecked reads of `valid[i + k]` below hold
    // only for well-formed UTF-8, so the text is repaired before the loop.
    std::string valid = to_valid_utf8(s);
    for (size_t i = 0; i < valid.size();) {
        auto c = static_cast<unsigned char>(valid[i]);
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = c;
        if (n > 1) {
            // The shift leaves just the lead byte's payload: mask 0x1F for two bytes, 0x0F for
            // three, 0x07 for four. Bytes C2 85 give 2, then (2 << 6) | 5 = 0x85.
            cp = c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        }
        if (cp == '"')
            out += "\\\"";
        else if (cp == '\\')
            out += "\\\\";
        else if (cp == '\t')
            out += "\\t";
        else if (cp == '\r')
            out += "\\r";
        else if (cp == '\n')
            out += "\\n";
        else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else
            out.append(valid, i, n);
        i += n;
    }
    return out + "\"";
}

std::string debug_opt(const std::optional<std::string>& v) { return v ? "Some(" + debug_quoted(*v) + ")" : "None"; }
std::string debug_opt(const std::optional<uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Accepts one leading "+" and then digits to the very end. `from_chars` stops at the first other
// character, so "4rc" leaves a rest and counts 0, as do "++4", an empty part and a number too
// large for 64 bits.
uint64_t version_part(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return 0;
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
    return v;
}

// Cuts at the first "-", then splits at the dots: "0.4.0-beta.2" gives {0, 4, 0}. Empty text gives
// {0}, so the result always has at least one part.
std::vector<uint64_t> version_parts(std::string_view v) {
    v = v.substr(0, v.find('-'));
    std::vector<uint64_t> parts;
    for (;;) {
        size_t dot = v.find('.');
        parts.push_back(version_part(v.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return parts;
}

// An absent value becomes an explicit null, so the key written before it always has a value after
// it.
void write_opt(json::Writer& w, const std::optional<std::string>& v) {
    if (v)
        w.string(*v);
    else
        w.null();
}

}  // namespace

std::string_view UpdateState::name() const {
    // Indexed by the variant's position, so this order must match the alternatives in
    // `UpdateState::Value`; adding or moving one there means changing this list too.
    static constexpr std::string_view kNames[] = {"idle",        "checking", "upToDate", "available",
                                                  "downloading", "ready",    "failed"};
    return kNames[v.index()];
}

std::string state_debug(const UpdateState& s) {
    return std::visit(
        Overload{
            [](const UpdateState::Idle&) { return std::string("Idle"); },
            [](const UpdateState::Checking&) { return std::string("Checking"); },
            [](const UpdateState::UpToDate& x) { return fmt::format("UpToDate {{ at: {} }}", x.at); },
            [](const UpdateState::Available& x) {
                // Doubled braces are how fmt prints a literal brace.
                return fmt::format("Available {{ version: {}, notes: {}, kind: {}, page: {}, size: {} }}",
                                   debug_quoted(x.version), debug_quoted(x.notes), debug_opt(x.kind), debug_opt(x.page),
                                   debug_opt(x.size));
            },
            [](const UpdateState::Downloading& x) {
                return fmt::format("Downloading {{ version: {}, done: {}, total: {} }}", debug_quoted(x.version),
                                   x.done, x.total);
            },
            [](const UpdateState::Ready& x) {
                return fmt::format("Ready {{ version: {}, path: {}, notes: {} }}", debug_quoted(x.version),
                                   debug_quoted(x.path), debug_quoted(x.notes));
            },
            [](const UpdateState::Failed& x) { return fmt::format("Failed {{ error: {} }}", debug_quoted(x.error)); },
        },
        s.v);
}

std::string choose_feed_url(const std::string& fallback) {
    if (const char* v = std::getenv("QUORVEL_UPDATE_FEED"); v && is_valid_utf8(v) && is_allowed_feed_url(v)) return v;
    if (is_allowed_feed_url(fallback)) return fallback;
    return MakerServices{}.update_feed;
}

std::shared_ptr<Updater> Updater::create(const std::filesystem::path& data_dir, const MakerServices& maker) {
    auto u = std::make_shared<Updater>();
    u->data_dir = data_dir;
    u->feed_url = choose_feed_url(maker.update_feed);
    u->current = std::string(kVersion);
    u->kind = detect_install_kind();
    u->on_change = emit_update;
    for (const auto& [id, key] : maker.update_keys) u->keys.emplace(id, key);
    // Only an https page is taken over; otherwise the default one stands in. `open_update_page`
    // falls back to this field without testing it again.
    u->product_page = maker.product_page.starts_with("https://") ? maker.product_page : MakerServices{}.product_page;
    u->opener = gio_opener();
    return u;
}

UpdateState Updater::state() const {
    MutexLock lk(state_mu_);
    return state_;
}

std::optional<Feed> Updater::feed() const {
    MutexLock lk(feed_mu_);
    return feed_;
}

void Updater::store_feed(Feed f) {
    MutexLock lk(feed_mu_);
    feed_ = std::move(f);
}

// The callback gets no state, so a listener reads it through `state()`, which takes the same lock;
// that is why the lock's scope ends before the call. With two writers at once, a listener may
// already see the later state.
void set_update_state(Updater& u, UpdateState s) {
    UpdateState old;  // released after the lock
    {
        MutexLock lk(u.state_mu_);
        old = std::exchange(u.state_, std::move(s));
    }
    if (u.on_change) u.on_change();
}

// Compares numerically, place by place, and the first difference decides: "0.10.0" against "0.9.3"
// is greater because 10 > 9. "1.2" equals "1.2.0", and "0.4.0-beta" equals "0.4.0" since the
// suffix is not compared.
std::strong_ordering is_newer_version(std::string_view offered, std::string_view running) {
    auto a = version_parts(offered), b = version_parts(running);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
}

// The exact key is tried first, so a feed that does list "es" or "pt_BR" wins over the rewritten
// "es-ES" or "pt-BR". A region is not stripped: "de-AT" does not try "de" but goes on to "en".
std::string choose_notes(const std::map<std::string, std::string>& notes, std::string_view language) {
    if (auto it = notes.find(std::string(language)); it != notes.end()) return it->second;
    std::string normal = language == "es" ? std::string("es-ES") : std::string(language);
    for (char& c : normal)
        if (c == '_') c = '-';
    if (auto it = notes.find(normal); it != notes.end()) return it->second;
    if (auto it = notes.find("en"); it != notes.end()) return it->second;
    return {};
}

UpdateState check_update(Updater& u, std::string_view language) {
    // Published before any network work, so listeners see the check begin while this call blocks.
    set_update_state(u, UpdateState{UpdateState::Checking{}});
    // Publishes a copy and returns the same value, so each early return leaves the shared state
    // and the caller's result in agreement. The feed stored by an earlier check stays in place.
    auto failed = [&](std::string error) {
        UpdateState s{UpdateState::Failed{std::move(error)}};
        set_update_state(u, s);
        return s;
    };

    auto url = net::Url::parse(u.feed_url);
    if (!url) return failed(url.error());
    net::Request req(std::move(*url));
    req.user_agent = fmt::format("Quorvel/{}", u.current);
    net::Policy policy;
    policy.timeout = std::chrono::seconds(20);
    policy.max_redirects = 10;
    // Redirect targets are put to the same address rule as the configured feed address.
    policy.follow = [](const net::Url& next) { return is_allowed_feed_url(next); };
    // The body is read at most to its cap: a larger one is refused unread.
    policy.max_body = kFeedMaxBytes;
    net::Sink sink;
    sink.head = [](const net::Response& r) { return r.status >= 200 && r.status <= 299; };
    auto got = net::fetch(req, policy, sink);
    if (!got && got.error().kind == net::HttpError::Kind::TooLarge) return failed("canal demasiado grande");
    if (!got) return failed(got.error().text);
    // A fetch can succeed and still carry a status outside 2xx, so the status is tested before the
    // body is used.
    if (got->status < 200 || got->status > 299) return failed("HTTP " + http_status_text(got->status));
    const std::string& body = got->body;

    // Nothing from the body is used before this succeeds; the version, notes and downloads below
    // all come from the verified result.
    auto feed = verify_envelope(body, u.keys, u.feed_url);
    if (!feed) return failed(feed.error());

    UpdateState next;
    // Only a strictly newer version is offered; an equal or older one ends as `UpToDate` with the
    // present time.
    if (is_newer_version(feed->version, u.current) == std::strong_ordering::greater) {
        UpdateState::Available a;
        a.version = feed->version;
        a.notes = choose_notes(feed->notes, language);
        a.kind = self_update_key(u.kind, *feed);
        // `at` throws on a missing key, so `self_update_key` must return only keys present in the
        // feed's downloads. Without a kind, the size stays empty.
        if (a.kind) a.size = feed->downloads.at(*a.kind).size;
        a.page = feed->page;
        next.v = std::move(a);
    } else {
        next.v = UpdateState::UpToDate{now_ms()};
    }
    // Stored first, so a listener woken by the new state finds the matching feed through
    // `ready_package`. The move is fine here because `next` holds its own copies. The feed is kept
    // for an up-to-date result as well.
    u.store_feed(std::move(*feed));
    set_update_state(u, next);
    return next;
}

// `kind` and `current` are read without a lock, so they must not change once the updater is shared
// between threads.
std::string update_snapshot(const Updater& u) { return update_snapshot(u.state(), u.kind, u.current); }

// Writes one flat object: "state" first, the fields of that state next, and the two common keys
// last. A download might read
// {"state":"downloading","version":"0.4.0","done":5,"total":10,"installKind":null,"current":"0.3.0"}.
std::string update_snapshot(const UpdateState& s, const std::optional<std::string>& install_kind,
                            std::string_view current) {
    json::Writer w;
    w.begin_object();
    w.key("state");
    w.string(s.name());
    std::visit(Overload{
                   [](const UpdateState::Idle&) {},
                   [](const UpdateState::Checking&) {},
                   [&](const UpdateState::UpToDate& x) {
                       w.key("at");
                       w.integer(x.at);
                   },
                   [&](const UpdateState::Available& x) {
                       w.key("version");
                       w.string(x.version);
                       w.key("notes");
                       w.string(x.notes);
                       w.key("kind");
                       write_opt(w, x.kind);
                       w.key("page");
                       write_opt(w, x.page);
                       w.key("size");
                       if (x.size)
                           w.unsigned_integer(*x.size);
                       else
                           w.null();
                   },
                   [&](const UpdateState::Downloading& x) {
                       w.key("version");
                       w.string(x.version);
                       w.key("done");
                       w.unsigned_integer(x.done);
                       w.key("total");
                       w.unsigned_integer(x.total);
                   },
                   [&](const UpdateState::Ready& x) {
                       w.key("version");
                       w.string(x.version);
                       w.key("path");
                       w.string(x.path);
                       w.key("notes");
                       w.string(x.notes);
                   },
                   [&](const UpdateState::Failed& x) {
                       w.key("error");
                       w.string(x.error);
                   },
               },
               s.v);
    w.key("installKind");
    write_opt(w, install_kind);
    w.key("current");
    w.string(current);
    w.end_object();
    return w.take();
}

std::optional<std::filesystem::path> ready_path(const Updater& u) {
    UpdateState s = u.state();
    const auto* ready = std::get_if<UpdateState::Ready>(&s.v);
    if (!ready) return std::nullopt;
    // A package the user deleted is no package: the next check may run again.
    std::error_code ec;
    std::filesystem::path p(ready->path);
    // `symlink_status` does not follow links, so a link at this path does not count as the
    // package. With the error code passed in, a missing file is an ordinary "no" and not an
    // exception.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec))) return std::nullopt;
    return p;
}

// Works out the key again from the stored feed and does not look at the state, so a record can
// come back before anything is downloaded.
std::optional<Download> ready_package(const Updater& u) {
    auto feed = u.feed();
    if (!feed) return std::nullopt;
    auto key = self_update_key(u.kind, *feed);
    if (!key) return std::nullopt;
    return feed->downloads.at(*key);
}

std::string manual_install_command(const Updater& u) {
    auto path = ready_path(u);
    // A path may hold bytes that are not UTF-8, while the JSON needs valid text. Without a ready
    // package the text is empty, and the command is still asked for with it.
    std::string text = path ? to_valid_utf8(path->string()) : std::string();
    std::optional<std::string> appimage;
    if (const char* v = std::getenv("APPIMAGE"); v && is_valid_utf8(v)) appimage = v;
    json::Writer w;
    w.begin_object();
    w.key("path");
    w.string(text);
    w.key("command");
    w.string(manual_install_text(text, u.kind, appimage));
    w.end_object();
    return w.take();
}

Status reveal_update(Updater& u) {
    auto path = ready_path(u);
    // The package is tested before the opener, so "no_update" is the answer when both are missing.
    if (!path) return fail("no_update");
    if (!u.opener) return fail("sin escritorio");
    return u.opener->reveal(*path);
}

Status open_update_page(Updater& u) {
    UpdateState s = u.state();
    std::string address = u.product_page;
    // The feed's own page is used only while the state is `Available` and the address is https; in
    // every other state the product page opens.
    if (const auto* a = std::get_if<UpdateState::Available>(&s.v); a && a->page && a->page->starts_with("https://"))
        address = *a->page;
    if (!u.opener) return fail("sin escritorio");
    return u.opener->open_uri(address);
}

}  // namespace quorvel::desktop
