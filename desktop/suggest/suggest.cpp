/*
 * Takes a user's suggestion or fault report, posts it as JSON and keeps it on disk until the
 * endpoint gives a final answer. submit_suggestion checks the request, builds a record, saves it
 * in the outbox and only then sends it, so a crash in between loses nothing. A background loop
 * later resends what is left through flush_suggestions. Both paths share one lock, one
 * classification of answers and one choice of endpoint. The clock, the sleep and the poster are
 * passed in, so the logic runs without a real network or real waits.
 */
#include "desktop/suggest/suggest.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/random.hpp"
#include "base/text/unicode.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/settings.hpp"

namespace quorvel::desktop {

namespace {

constexpr std::string_view kTarget = "quorvel_desktop::suggest";
constexpr uint64_t kMaxAgeMs = 2592000000ull;  // 30 days

// Held by submit_suggestion and flush_suggestions from load to save, the sends included. Without
// it one could write back a list read before the other's change, or both could send the same
// record.
std::mutex& outbox_lock() {
    static std::mutex mu;
    return mu;
}

// `at` and `len` count bytes of the source string, not characters, so they can be used directly
// with substr.
struct Cp {
    char32_t c;
    size_t at, len;
};
std::vector<Cp> code_points(std::string_view s) {
    std::vector<Cp> out;
    for (size_t i = 0; i < s.size();) {
        const size_t n = text::code_point_length(s, i);
        size_t next = i;
        out.push_back({text::next_code_point(s, next), i, n});
        i += n;
    }
    return out;
}

// Cuts between code points, never inside one. For "añb" and n = 2 the third code point starts at
// byte 3, so the result is the three bytes of "añ".
std::string first_chars(std::string_view s, size_t n) {
    auto cps = code_points(s);
    if (cps.size() <= n) return std::string(s);
    return std::string(s.substr(0, cps[n].at));
}

// `b` must lie between 1 and 63, because a shift by 64 is undefined; the rounds here use 13 to 32.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round, updating the four state words in place. Later steps read what earlier ones
// wrote, so the order of the lines is part of the algorithm.
void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// One os-release value: quotes removed, backslash escapes inside double quotes read.
std::string os_release_value(std::string_view v) {
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote && c == quote) {
            quote = 0;
        } else if (quote != '\'' && c == '\\' && i + 1 < v.size()) {
            // The escaped character is taken as it stands, so "A \"B\"" inside double quotes gives
            // A "B". Inside single quotes, or as the last character, a backslash is kept as
            // ordinary text.
            out.push_back(v[++i]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// Gives the code of the first rule broken, or nothing when the request can be sent. The text is
// measured after trimming, so "  ok  " counts as 2 characters and is too short. An e-mail of only
// white space counts as none, and new_pending treats it the same way.
std::optional<std::string> validate_suggestion(const SuggestReq& req) {
    if (req.kind != "fallo" && req.kind != "sugerencia") return "bad_kind";
    size_t chars = text::char_count(text::trim_white_space(req.text));
    if (chars < 3) return "too_short";
    if (chars > 4000) return "too_long";
    if (!req.email) return std::nullopt;
    std::string email(text::trim_white_space(*req.email));
    if (email.empty()) return std::nullopt;
    if (email.size() > 254) return "bad_email";
    size_t at = email.find('@');
    if (at == std::string::npos) return "bad_email";
    std::string_view local = std::string_view(email).substr(0, at);
    std::string_view domain = std::string_view(email).substr(at + 1);
    if (local.empty() || local.size() > 64) return "bad_email";
    // The search for a dot comes first for a reason: with "a@" the domain is empty, and front()
    // and back() must not be called on it.
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') return "bad_email";
    for (const auto& cp : code_points(email))
        if (text::is_white_space(cp.c) || cp.c == '<' || cp.c == '>' || cp.c == ',') return "bad_email";
    return std::nullopt;
}

// SipHash with one round per 8-byte word and three at the end. The words are put together byte by
// byte, lowest first, so the result does not depend on the machine's byte order.
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    const size_t whole = data.size() / 8 * 8;
    auto word = [&](size_t at, size_t n) {
        uint64_t m = 0;
        // The cast to unsigned char stops a byte such as 0x80 from being sign-extended and setting
        // the bits above its own.
        for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
        return m;
    };
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = word(i, 8);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last word holds the 0 to 7 bytes left over, with the length in its top byte. For 12
    // bytes, `whole` is 8, four bytes fill the low half and 12 goes into the top byte; for 16
    // bytes only the length is left.
    uint64_t last = word(whole, data.size() - whole) | (static_cast<uint64_t>(data.size() & 0xFF) << 56);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

// Builds an id of 32 hex digits from two hashes of 16 each. The hashed message is 12 bytes: the
// time, with its lowest bit flipped for the second half, then the process id.
std::string new_suggestion_id(int64_t now_ms) {
    // Drawn once per thread from the system's random source; the first half moves on after each
    // use, so two halves of one id and every later id get other keys.
    thread_local uint64_t seed[2] = {random_u64(), random_u64()};
    const uint64_t t = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms);
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    std::string id;
    for (uint64_t i = 0; i < 2; ++i) {
        char msg[12];
        uint64_t x = t ^ i;
        for (int k = 0; k < 8; ++k) msg[k] = static_cast<char>(x >> (8 * k));
        for (int k = 0; k < 4; ++k) msg[8 + k] = static_cast<char>(pid >> (8 * k));
        id += fmt::format("{:016x}", siphash13(seed[0], seed[1], std::string_view(msg, sizeof msg)));
        ++seed[0];
    }
    return id;
}

// Builds the system's name from the first file in the list that can be read; a file that cannot be
// read passes the turn to the next. PRETTY_NAME wins, else NAME=Foo with VERSION_ID=3 gives "Foo
// 3", and with neither name it is "Linux".
std::string os_version_from(const std::vector<std::filesystem::path>& os_release, std::string_view arch) {
    std::string name;
    for (const auto& file : os_release) {
        auto text = read_regular_file(file, false);
        if (!text) continue;
        std::string pretty, plain, version;
        size_t pos = 0;
        while (pos < text->size()) {
            size_t nl = text->find('\n', pos);
            std::string_view line =
                std::string_view(*text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text->size() : nl + 1;
            size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
            std::string_view key = line.substr(0, eq);
            if (key == "PRETTY_NAME")
                pretty = os_release_value(line.substr(eq + 1));
            else if (key == "NAME")
                plain = os_release_value(line.substr(eq + 1));
            else if (key == "VERSION_ID")
                version = os_release_value(line.substr(eq + 1));
        }
        name = !pretty.empty() ? pretty : !plain.empty() ? (version.empty() ? plain : plain + " " + version) : "";
        break;  // the first file that exists is the one the system reads
    }
    name = to_valid_utf8(text::trim_white_space(name));
    if (name.empty()) name = "Linux";
    // The limit of 60 covers the whole text, so a very long name pushes out the architecture at
    // the end.
    return first_chars(name + " (" + std::string(arch) + ")", 60);
}

std::string os_version() {
    struct utsname u {};
    std::string arch = ::uname(&u) == 0 ? std::string(u.machine) : std::string("x86_64");
    return os_version_from({"/etc/os-release", "/usr/lib/os-release"}, to_valid_utf8(arch));
}

SuggestInfo suggest_info() { return {std::string(kVersion), os_version()}; }

// Copies the request into the form that is stored and sent. The id is made here once and saved
// with the record, so each resend carries the same one.
Pending new_pending(const SuggestReq& req, std::string_view version, int64_t now_ms) {
    Pending p;
    p.id = new_suggestion_id(now_ms);
    p.tipo = req.kind;
    p.version = first_chars(version, 32);
    p.texto = std::string(text::trim_white_space(req.text));
    if (req.email) {
        std::string e(text::trim_white_space(*req.email));
        if (!e.empty()) p.correo = std::move(e);
    }
    p.idioma = first_chars(req.lang, 12);
    p.so = os_version();
    const char* test = std::getenv("QUOR_SUGGEST_TEST");
    // Only the exact value "1" marks the record as a test.
    p.prueba = test && is_valid_utf8(test) && std::string_view(test) == "1";
    p.at = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms);
    return p;
}

SuggestOutbox suggest_outbox(AppState& st) {
    SuggestOutbox box;
    box.data_dir = st.data_dir;
    {
        // The settings are locked just long enough to copy the endpoint. A later change of the
        // settings does not reach a box already built.
        auto lk = st.settings.lock();
        box.maker_endpoint = maker_services(*lk).suggest_endpoint;
    }
    box.now_ms = [] { return now_ms(); };
    return box;
}

std::filesystem::path outbox_path(const std::filesystem::path& data_dir) {
    return data_dir / "suggestions" / "outbox.json";
}

Loaded load_outbox(const std::filesystem::path& data_dir) {
    Loaded out;
    const auto path = outbox_path(data_dir);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a dangling link goes on to the read instead of
    // passing for an empty outbox.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return out;
    auto text = read_regular_file(path, false);
    if (!text) {
        out.unreadable = true;
        return out;
    }
    auto records = json::read<std::vector<Pending>>(*text);
    if (!records) {
        out.unreadable = true;
        return out;
    }
    out.records = std::move(*records);
    return out;
}

std::string outbox_text(const std::vector<Pending>& records) { return json::write(records, json::Style::Pretty); }

Status save_outbox(const std::filesystem::path& data_dir, const std::vector<Pending>& records) {
    const auto path = outbox_path(data_dir);
    std::error_code ec;
    // An empty outbox is no file at all, which lets run_suggest_loop skip a pass by looking for
    // the file.
    if (records.empty()) {
        std::filesystem::remove(path, ec);  // a missing file is fine
        return {};
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}", to_valid_utf8(path.parent_path().string()), ec.message()));
    // atomic_write's sibling is "outbox.json.tmp"; the outbox's own is "outbox.tmp".
    const auto tmp = path.parent_path() / "outbox.tmp";
    {
        // The new text goes to a sibling and is synced before the rename, so a failure while
        // writing leaves the previous outbox in place.
        FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) return fail(fmt::format("{}: {}", to_valid_utf8(tmp.string()), std::strerror(errno)));
        std::string text = outbox_text(records);
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // `ok` stands on the right of each && so that every step still runs after a failure;
        // otherwise the file would not be closed.
        ok = std::fflush(f) == 0 && ok;
        ok = ::fsync(fileno(f)) == 0 && ok;
        int err = errno;
        ok = std::fclose(f) == 0 && ok;
        if (!ok) return fail(fmt::format("{}: {}", to_valid_utf8(tmp.string()), std::strerror(err)));
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fail(fmt::format("{}: {}", to_valid_utf8(path.string()), ec.message()));
    return {};
}

// Picks the address in order: QUOR_SUGGEST_URL, the maker's setting, the built-in value. The
// variable may use plain http only for this machine, and a value that does not qualify is passed
// over without an error. A maker's address must start with https, or the built-in one is used.
std::string suggest_endpoint(const std::string& maker_endpoint) {
    if (const char* v = std::getenv("QUOR_SUGGEST_URL"); v && is_valid_utf8(v)) {
        std::string_view s = v;
        if (s.starts_with("https://")) {
            if (auto u = net::Url::parse(s); u && u->scheme() == "https") return std::string(s);
        } else if (s.starts_with("http://127.0.0.1:") || s.starts_with("http://localhost:")) {
            // The prefix alone would let "http://localhost:x@elsewhere/" through: the host the
            // request really goes to must be this machine.
            if (auto u = net::Url::parse(s); u && (u->host() == "127.0.0.1" || u->host() == "localhost"))
                return std::string(s);
        }
    }
    if (maker_endpoint.starts_with("https://")) return maker_endpoint;
    return MakerServices{}.suggest_endpoint;
}

// The keys are the endpoint's field names. `correo` is present even without an e-mail, as null,
// and the record's time `at` stays local.
std::string suggestion_body(const Pending& p) {
    json::Value v = json::Value::object();
    v["app"] = "music";
    v["correo"] = p.correo ? json::Value(*p.correo) : json::Value();
    v["id"] = p.id;
    v["idioma"] = p.idioma;
    v["prueba"] = p.prueba;
    v["so"] = p.so;
    v["texto"] = p.texto;
    v["tipo"] = p.tipo;
    v["version"] = p.version;
    return json::print(v);
}

// Decides whether a record is kept. No answer, 408, 429 and 500 to 599 may pass, so they mean
// Retry; any other status is final. A 503 keeps the record, while a 404 drops it.
SendOutcome classify_answer(const std::expected<uint16_t, std::string>& answer) {
    if (!answer) return SendOutcome::Retry;
    const uint16_t s = *answer;
    if (s == 200 || s == 201) return SendOutcome::Sent;
    if (s == 408 || s == 429 || (s >= 500 && s <= 599)) return SendOutcome::Retry;
    return SendOutcome::Rejected;
}

SendOutcome send_suggestion(const Pending& p, const Poster& poster, const std::string& maker_endpoint) {
    return classify_answer(poster(suggest_endpoint(maker_endpoint), suggestion_body(p)));
}

std::expected<uint16_t, std::string> post_json(std::string_view url, std::string_view body) {
    auto address = net::Url::parse(url);
    if (!address) return std::unexpected(address.error());
    net::Request req(std::move(*address), "POST");
    req.user_agent = std::string(kProductName);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::string(body);
    net::Policy policy;
    // Callers hold the outbox lock during the post, so a longer limit would also make other
    // submits and flushes wait longer.
    policy.timeout = std::chrono::seconds(20);
    // No redirects: a suggestion (and its e-mail address) goes only where the endpoint says.
    policy.max_redirects = 0;
    net::Sink sink;
    sink.head = [](const net::Response&) { return false; };  // the answer's body is not read
    auto r = net::fetch(req, policy, sink);
    if (!r) return std::unexpected(r.error().text);
    return static_cast<uint16_t>(r->status);
}

std::expected<uint16_t, std::string> post_on_thread(std::string_view url, std::string_view body) {
    std::expected<uint16_t, std::string> result = std::unexpected(std::string("hilo"));
    // The thread writes to `result` by reference, which holds only because join comes before the
    // return. An exception becomes an error text, which classify_answer reads as Retry.
    auto t = Thread::spawn("quorvel-post", 0, [&result, u = std::string(url), b = std::string(body)] {
        try {
            result = post_json(u, b);
        } catch (...) {
            result = std::unexpected(std::string("hilo"));
        }
    });
    // Without a thread the record simply waits for the next attempt.
    if (!t) return std::unexpected(t.error().message);
    t->join();
    return result;
}

std::expected<std::string, std::string> submit_suggestion(const SuggestOutbox& box, const SuggestReq& req,
                                                          std::string_view version, const Poster& poster) {
    // Checked before the lock is taken, so a refused request touches neither the outbox nor the
    // network.
    if (auto code = validate_suggestion(req)) return std::unexpected(*code);
    Pending rec = new_pending(req, version, box.now_ms());
    std::lock_guard lk(outbox_lock());
    Loaded loaded = load_outbox(box.data_dir);
    if (loaded.unreadable) {
        // An outbox this version cannot read (damaged, or written by a newer version) is left as
        // it is: the suggestion is sent, but cannot wait in it.
        SendOutcome o = send_suggestion(rec, poster, box.maker_endpoint);
        if (o != SendOutcome::Retry) return std::string("sent");
        return std::unexpected(fmt::format("{}: no se puede leer; la sugerencia no se ha guardado",
                                           to_valid_utf8(outbox_path(box.data_dir).string())));
    }
    loaded.records.push_back(rec);
    if (auto s = save_outbox(box.data_dir, loaded.records); !s) return std::unexpected(s.error().message);
    if (send_suggestion(rec, poster, box.maker_endpoint) == SendOutcome::Retry) return std::string("queued");
    // The list in memory still matches the file, as the lock has been held since the load. A final
    // answer, Sent or Rejected, removes just this record; older ones wait for the next flush.
    std::erase_if(loaded.records, [&](const Pending& p) { return p.id == rec.id; });
    if (auto s = save_outbox(box.data_dir, loaded.records); !s) return std::unexpected(s.error().message);
    return std::string("sent");
}

// Sends the waiting records in file order and returns how many remain. With three recent records
// and a Retry on the second, the first is dropped, the second and third are kept, and the result
// is 2.
size_t flush_suggestions(const SuggestOutbox& box, const Poster& poster) {
    std::lock_guard lk(outbox_lock());
    const int64_t now = box.now_ms();
    const uint64_t now_u = now < 0 ? 0 : static_cast<uint64_t>(now);
    Loaded loaded = load_outbox(box.data_dir);
    if (loaded.unreadable) return 0;  // not ours to send or delete
    std::vector<Pending> keep;
    bool stopped = false;
    for (auto& rec : loaded.records) {
        // A record dated after the present time, as when the clock was set back, counts as age 0;
        // the unsigned subtraction would otherwise wrap to a huge age and drop it.
        uint64_t age = rec.at > now_u ? 0 : now_u - rec.at;
        // Tested before `stopped`, so records past the limit are dropped even once sending has
        // ended.
        if (age > kMaxAgeMs) continue;
        if (stopped) {
            keep.push_back(std::move(rec));
            continue;
        }
        if (send_suggestion(rec, poster, box.maker_endpoint) == SendOutcome::Retry) {
            keep.push_back(std::move(rec));
            stopped = true;  // an unreachable endpoint costs one time-out per flush, not one per record
        }
    }
    (void)save_outbox(box.data_dir, keep);  // the file keeps its content when it cannot be written
    return keep.size();
}

// Waits 20 seconds before the first pass and 30 minutes between passes. keep_going is asked after
// each sleep, so a stop during the wait ends the loop without another flush.
void run_suggest_loop(const SuggestOutbox& box, const SuggestLoopEnv& env) {
    env.sleep(std::chrono::seconds(20));
    while (env.keep_going()) {
        std::error_code ec;
        if (std::filesystem::exists(std::filesystem::symlink_status(outbox_path(box.data_dir), ec))) {
            size_t n = flush_suggestions(box, env.poster);
            log::info(kTarget, "sugerencias: quedan {} por enviar", n);
        }
        env.sleep(std::chrono::seconds(1800));
    }
}

Status start_suggestion_flush(OwnedThread& owner, SuggestOutbox box) {
    // The thread owns its copy of the box. The lambdas in `env` refer to `stop`, so `env` must not
    // outlive this call; run_suggest_loop uses it only until it returns.
    auto r = owner.start("quorvel-suggest", 0, [box = std::move(box)](const StopSignal& stop) {
        SuggestLoopEnv env;
        env.sleep = [&stop](std::chrono::seconds s) { (void)stop.wait_for(s); };
        env.keep_going = [&stop] { return !stop.requested(); };
        env.poster = post_on_thread;
        run_suggest_loop(box, env);
    });
    if (!r) log::warn(kTarget, "sugerencias: no se puede iniciar el hilo: {}", r.error().message);
    return r;
}

}  // namespace quorvel::desktop
