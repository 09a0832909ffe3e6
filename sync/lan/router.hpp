#pragma once
// The LAN server's route table and the authentication around it.
//
// Paths are templates whose "{name}" segments stand for one whole segment each; a path matches
// only as a whole. Every request, including those for unknown paths and unserved methods, first
// passes `lan_auth`: 503 "off" while LAN sync is off; the hello and pairing paths pass without a
// check; everything else needs a fresh request code from a device that is not blocked and gets
// the server proof on its answer. Then the router answers 404 (no such path), 405 with `Allow`
// (no handler for the method; GET serves HEAD too) or runs the handler, whose body is read whole
// under the route's limit first (413 over it; 411 for a body without a declared length, which
// no route takes).
//
// Other modules add their routes with `add` on the router that `lan_router` builds (see
// `add_file_routes` below); the table is fixed once the server serves it.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/lan/http.hpp"
#include "sync/lan/lan_state.hpp"

namespace quorvel::sync::lan {

inline constexpr size_t kDefaultBodyLimit = 16'777'216;  // every route without its own
// The group's state, posted and answered whole: 110,000 tracks rated and played on one device
// seal to 19.7 MB, so 200,000 with the counters of a few devices stay well below this, which
// still bounds what one request (from a device holding the sync key: the route reads no body
// before the request code holds) or one answer can make this device hold.
inline constexpr size_t kStateBodyLimit = 268'435'456;
inline constexpr size_t kPlanBodyLimit = 100'663'296;  // the file-transfer plan
inline constexpr size_t kUploadBodyLimit = 8'392'704;  // an upload chunk (8 MiB + 4 KiB)
// A pairing request is a few hundred bytes and comes from a device not yet trusted.
inline constexpr size_t kPairBodyLimit = 65'536;
// The longest text of the settings (the device's name among them). The name goes out in hello,
// which a pairing device reads under kPairBodyLimit: even written with every byte escaped
// ("\u0001", six bytes) it leaves that answer room to spare.
inline constexpr size_t kSettingTextLimit = 4'096;
static_assert(kSettingTextLimit * 6 < kPairBodyLimit / 2);
inline constexpr int64_t kAuthWindowS = 120;

// An exchange whose request and answer bodies come to this much (the group's state, a
// catalogue, a transfer plan) builds and frees tens of megabytes on its thread, and glibc keeps
// what a thread frees in that thread's arena for its later use: with 16 request threads each
// kept its own, and serving the state of a 100,000-track library added some 100 MB with every
// request, for good. So such an exchange, on either side, hands the free memory of every arena
// back to the system once it ends (a walk of the free blocks, milliseconds beside the exchange's
// second). Limiting the arenas instead (M_ARENA_MAX) stops the growth but not the holding: the
// program stayed at the peak of its largest exchange.
inline constexpr size_t kLargeExchange = 1 << 20;

inline constexpr std::string_view kAuthHeader = "x-qvl-auth";
inline constexpr std::string_view kProofHeader = "x-qvl-proof";

// A route handler: its own copy of the state and the request (body read when it asked for one,
// which the handler may take: a large one is let go as soon as it is read).
using Handler = std::function<LanResponse(LanState& st, LanRequest& req)>;

enum class Body { none, read };

class LanRouter {
public:
    explicit LanRouter(LanState st) : state_(std::move(st)) {}
    // Registers a handler; methods of one path are listed in `Allow` in the order added. A
    // path's limit applies to all its methods; 0 keeps the router-wide limit.
    void add(std::string method, std::string path, Body body, Handler h, size_t limit = 0);

    // Handles one request. `read_body(limit)` reads the whole body when the handler needs it:
    // nothing when it was longer than `limit`, an error text when it could not be read.
    struct BodyRead {
        bool ok = false;
        bool too_long = false;
        bool length_required = false;  // chunked: no declared length to bound it by
        std::string body;
        std::string error;
    };
    LanResponse handle(LanRequest req, const std::function<BodyRead(size_t limit)>& read_body) const;

    // What a request's head lets it send before anything of it is served: `body` is the limit of
    // the route it names when that route reads a body and the request gets that far (a hello or
    // pairing request, or one whose request code holds), else 0, for a request answered or
    // refused without its body being read. `device`: the device whose request code holds (it
    // may be the empty id), none when no code holds or the path is exempt; whether it is blocked
    // is not looked at here (see `device_refused`). Takes the settings lock briefly; no I/O.
    struct Admission {
        size_t body = 0;
        std::optional<std::string> device;
    };
    Admission admission(std::string_view method, std::string_view target, const std::string* auth) const;
    // Whether `lan_auth` refuses a device whose request code holds (forgotten, or the library
    // cannot say): asked before such a request's body is read, so that a device the user forgot
    // sends none. Takes the library lock for one query; may wait for it.
    bool device_refused(std::string_view device) const;

    const LanState& state() const { return state_; }

private:
    struct Method {
        std::string name;
        Body body;
        Handler h;
    };
    struct Entry {
        std::vector<std::string> segments;
        std::vector<Method> methods;
        size_t limit = 0;
    };
    LanResponse route(LanRequest& req, const std::function<BodyRead(size_t)>& read_body) const;
    // The entry of a path (percent-encoded, without its query), its parameters decoded.
    const Entry* find(std::string_view path, std::map<std::string, std::string>* params) const;

    LanState state_;
    std::vector<Entry> entries_;
};

// The whole table: hello, state, now playing, catalogue and pairing, then what
// `add_file_routes` registers.
LanRouter lan_router(LanState st);

// Registers the routes of the file transfer (files, covers, plans, uploads) on the router. The
// transfer code defines it (sync/lan/file_routes.cpp holds the empty stand-in until it does:
// whoever defines it elsewhere deletes that file).
void add_file_routes(LanRouter& r);

// The authentication layer alone, around `next` (tests and the router use it).
LanResponse lan_auth(const LanState& st, const LanRequest& req, const std::function<LanResponse()>& next);

// The calling device's id: the first x-qvl-auth value up to its first ".", "" when the header
// is absent or holds a byte outside 0x20..0x7E other than a tab.
std::string auth_device(const LanRequest& req);

// Strict decimal of a signed 64-bit value: one optional sign, at least one digit, nothing else.
std::optional<int64_t> parse_i64_strict(std::string_view s);
// |a - b| <= window without overflow for any two 64-bit values.
bool within_window(int64_t a, int64_t b, int64_t window);

}  // namespace quorvel::sync::lan
