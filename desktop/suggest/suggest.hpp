#pragma once
// The suggestion box: a suggestion is checked, written to an outbox file before it is sent (so
// none is lost offline), sent at once, and retried by a background thread that also drops what
// is older than 30 days.
//
// Threads: submissions run on the command layer's blocking pool, flushes on the suggestion thread;
// one process-wide outbox lock serialises them, held across the HTTP send, so at most one POST is
// in flight and a record is never sent twice at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "base/thread.hpp"

namespace quorvel::desktop {

struct AppState;

struct SuggestReq {
    std::string kind;  // "sugerencia" or "fallo"
    std::string text;
    std::optional<std::string> email;  // missing or null: none
    std::string lang;                  // empty when the page sends none
};

constexpr auto json_record(json::tag<SuggestReq>) {
    namespace j = quorvel::json;
    return j::record<SuggestReq>(
        "SuggestReq", j::required("kind", &SuggestReq::kind), j::required("text", &SuggestReq::text),
        j::optional_defaulted("email", &SuggestReq::email), j::defaulted("lang", &SuggestReq::lang));
}

// One stored suggestion; the same record is what is sent.
struct Pending {
    std::string id;  // 32 lower-case hexadecimal characters
    std::string tipo;
    std::string version;
    std::string texto;
    std::optional<std::string> correo;
    std::string idioma;
    std::string so;
    bool prueba = false;
    uint64_t at = 0;  // ms since 1970
    bool operator==(const Pending&) const = default;
};

constexpr auto json_record(json::tag<Pending>) {
    namespace j = quorvel::json;
    return j::record<Pending>("Pending", j::required("id", &Pending::id), j::required("tipo", &Pending::tipo),
                              j::required("version", &Pending::version), j::required("texto", &Pending::texto),
                              j::optional("correo", &Pending::correo).omit_if_empty(),
                              j::required("idioma", &Pending::idioma), j::required("so", &Pending::so),
                              j::defaulted("prueba", &Pending::prueba), j::required("at", &Pending::at));
}

// Nothing when the request may be sent, else "bad_kind", "too_short", "too_long" or "bad_email".
std::optional<std::string> validate_suggestion(const SuggestReq& req);

// SipHash-1-3 with the 128-bit key (k0, k1).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);
// A fresh record id from the time and the process id, keyed by this thread's random seed, which
// changes after every use.
std::string new_suggestion_id(int64_t now_ms);

// "Debian GNU/Linux 12 (bookworm) (x86_64)": the system's name from os-release, never by running
// a program; "Linux (<arch>)" when it names none. At most 60 characters.
std::string os_version();
std::string os_version_from(const std::vector<std::filesystem::path>& os_release, std::string_view arch);

struct SuggestInfo {
    std::string version;
    std::string os;
};
SuggestInfo suggest_info();

// A new record for a request that passed validation.
Pending new_pending(const SuggestReq& req, std::string_view version, int64_t now_ms);

enum class SendOutcome { Sent, Retry, Rejected };
// One POST: the status code, or an error text.
using Poster = std::function<std::expected<uint16_t, std::string>(std::string_view url, std::string_view body)>;

// Where the outbox lives and what it sends to.
struct SuggestOutbox {
    std::filesystem::path data_dir;
    std::string maker_endpoint;       // the settings' endpoint of the maker
    std::function<int64_t()> now_ms;  // the wall clock, ms since 1970
};
// The outbox of the running program.
SuggestOutbox suggest_outbox(AppState& st);

std::filesystem::path outbox_path(const std::filesystem::path& data_dir);

// The records of the outbox file; nothing (and the file left as it is) when the file exists but
// is not an outbox this version can read.
struct Loaded {
    std::vector<Pending> records;
    bool unreadable = false;
};
Loaded load_outbox(const std::filesystem::path& data_dir);
Status save_outbox(const std::filesystem::path& data_dir, const std::vector<Pending>& records);
// The outbox file's text (pretty, two-space indent, no final line feed).
std::string outbox_text(const std::vector<Pending>& records);

// QUOR_SUGGEST_URL when it is https, or http to this machine with a port; else the maker's.
std::string suggest_endpoint(const std::string& maker_endpoint);
// The compact POST body, keys in byte order, without `at`.
std::string suggestion_body(const Pending& p);
SendOutcome classify_answer(const std::expected<uint16_t, std::string>& answer);
SendOutcome send_suggestion(const Pending& p, const Poster& poster, const std::string& maker_endpoint);

std::expected<uint16_t, std::string> post_json(std::string_view url, std::string_view body);
// The standard poster: `post_json` on a short-lived thread of its own ("quorvel-post"), which the
// caller waits for.
std::expected<uint16_t, std::string> post_on_thread(std::string_view url, std::string_view body);

// "sent" or "queued", or the validation code or the outbox's write error.
std::expected<std::string, std::string> submit_suggestion(const SuggestOutbox& box, const SuggestReq& req,
                                                          std::string_view version, const Poster& poster);
// Sends what the outbox holds (stopping at the first retry), drops what is older than 30 days;
// the number of records left.
size_t flush_suggestions(const SuggestOutbox& box, const Poster& poster);

// The suggestion thread's loop: 20 s, then while the outbox file exists a flush, then 1,800 s
// after each flush ended.
struct SuggestLoopEnv {
    std::function<void(std::chrono::seconds)> sleep;
    std::function<bool()> keep_going = [] { return true; };
    Poster poster;
};
void run_suggest_loop(const SuggestOutbox& box, const SuggestLoopEnv& env);
// Starts the loop on "quorvel-suggest", owned by `owner` (AppState::threads.suggest). The thread
// holds its own copy of the outbox's place and endpoint and nothing of the state; it waits
// through its owner's stop signal and ends at the owner's stop, at once from a wait, else after
// the flush under way (a POST waits 20 s at the most). Fails when the thread cannot be made.
Status start_suggestion_flush(OwnedThread& owner, SuggestOutbox box);

}  // namespace quorvel::desktop
