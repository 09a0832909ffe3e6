/*
 * Answers a client's HTTP requests and keeps the state they change in memory. Each GET, POST or
 * PUT is logged, offered to the test's override and then routed by path and method, with only the
 * two linking routes placed before the token check. One counter numbers the record writes, whether
 * pushed by a client or placed by the test; pulls page through the records by that number and
 * pushes are checked against it. Tests steer the answers through the setters and read back copies
 * of the log and the state.
 */
#pragma once
// A small account service for tests, on 127.0.0.1 at an ephemeral port: device-code linking
// (/v1/app/link/start, /v1/app/token) and the sync API (/v1/app/sync, /v1/app/sync/meta,
// /v1/app/sync/records) over one account, the way the client expects the real one to behave:
// a record's write names the sequence number it is based on and is refused as a conflict when
// that is not the record's current one; pages of `page_size` records in sequence order.
//
// Header-only (it needs cpp-httplib, which only test programs link). Handlers run on the server's
// threads; every member is behind one lock.
#include <httplib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"

namespace quorvel::sync::testing {

class FakeAccountService {
public:
    struct Seen {
        std::string method;
        std::string target;  // path and query
        std::string authorization;
        std::string body;
    };
    // The last write of a record: seq is the counter value it took, and data is empty when it
    // carried no text. Such a record stays in the map and is still pulled, with null data.
    struct Stored {
        int64_t seq = 0;
        std::optional<std::string> data;
    };
    // Called first for every request; true when it answered the request itself.
    using Override = std::function<bool(const httplib::Request&, httplib::Response&)>;

    FakeAccountService() {
        server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
        // One request per connection: a connection kept alive would hold one of the eight workers
        // while idle.
        server_.set_keep_alive_max_count(1);
        auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_.Get(".*", route);
        server_.Post(".*", route);
        server_.Put(".*", route);
        // Binding comes before the thread starts, so port_ is written once here and can later be
        // read without the lock. The wait below lets the constructor return only once the server
        // is running.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() makes listen_after_bind return, which lets the join end; destroying a std::thread
    // that is still joinable would terminate the program.
    ~FakeAccountService() {
        server_.stop();
        thread_.join();
    }
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The token that authorises the sync API; linking hands it out.
    void set_token(std::string t) {
        std::lock_guard lk(mu_);
        token_ = std::move(t);
    }
    // Needs at least 1: with 0 a pull returns no records yet reports more while some are left.
    void set_page_size(size_t n) {
        std::lock_guard lk(mu_);
        page_size_ = n;
    }
    void set_override(Override o) {
        std::lock_guard lk(mu_);
        override_ = std::move(o);
    }
    // Answers of /v1/app/token before the token is handed out, each {status, body}; once they
    // are used up every poll gets {"deviceToken": token}.
    void script_polls(std::vector<std::pair<int, std::string>> answers) {
        std::lock_guard lk(mu_);
        polls_.assign(answers.begin(), answers.end());
    }
    // The verification addresses the start answer names ({port} is replaced by the port).
    void set_verification(std::string uri, std::string complete) {
        std::lock_guard lk(mu_);
        verification_ = std::move(uri);
        verification_complete_ = std::move(complete);
    }
    // The next `n` pushed records with an id are answered as conflicts without being stored.
    void force_conflicts(int n) {
        std::lock_guard lk(mu_);
        forced_conflicts_ = n;
    }

    std::vector<Seen> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    void clear_seen() {
        std::lock_guard lk(mu_);
        seen_.clear();
    }
    std::map<std::string, Stored> records() {
        std::lock_guard lk(mu_);
        return records_;
    }
    std::optional<std::string> meta() {
        std::lock_guard lk(mu_);
        return meta_;
    }
    // Skips the write-once rule of the PUT route; nullopt lets the next PUT succeed again. The
    // text must be valid JSON, as it is parsed only when a GET answers with it.
    void set_meta(std::optional<std::string> m) {
        std::lock_guard lk(mu_);
        meta_ = std::move(m);
    }
    // Acts like a write from another device: the record takes the next number whatever it had, so
    // a client still based on the old one gets a conflict.
    void put_record(std::string id, std::optional<std::string> data) {
        std::lock_guard lk(mu_);
        records_[std::move(id)] = Stored{++seq_, std::move(data)};
    }
    // Everything the service keeps, as one text (to search for what must not be there).
    std::string stored_text() {
        std::lock_guard lk(mu_);
        std::string all = meta_.value_or("");
        for (const auto& [id, r] : records_) all += "\n" + id + " " + r.data.value_or("");
        return all;
    }

private:
    static void json_answer(httplib::Response& res, int status, const json::Value& v) {
        res.status = status;
        res.set_content(json::print(v), "application/json");
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        Override o;
        {
            std::lock_guard lk(mu_);
            seen_.push_back({req.method, req.target, req.get_header_value("Authorization"), req.body});
            // Copied so that it can be called with the lock released: an override may then use
            // this object's own methods, such as put_record, which take mu_ themselves.
            o = override_;
        }
        if (o && o(req, res)) return;
        // Held until the answer is built. link_start, poll, pull and push rely on it and must not
        // call the public methods that lock mu_, which is not recursive.
        std::lock_guard lk(mu_);
        if (req.path == "/v1/app/link/start" && req.method == "POST") return link_start(res);
        if (req.path == "/v1/app/token" && req.method == "POST") return poll(req, res);
        // Linking is routed above because a client has no token at that point. An unknown path
        // without the token gets 401 here, not the 404 at the end.
        if (req.get_header_value("Authorization") != "Quorvel-Device " + token_) {
            res.status = 401;
            return;
        }
        if (req.path == "/v1/app/sync" && req.method == "GET") {
            json::Value v = json::Value::object();
            v["meta"] = meta_ ? json::parse(*meta_).value() : json::Value();
            return json_answer(res, 200, v);
        }
        if (req.path == "/v1/app/sync/meta" && req.method == "PUT") {
            // The first PUT wins: of two devices setting up at once, one stores its document and
            // the other gets 409. The parse check below matters to the GET above, which takes the
            // parsed value without testing it.
            if (meta_) {
                res.status = 409;
                return;
            }
            if (!json::parse(req.body)) {
                res.status = 400;
                return;
            }
            meta_ = req.body;
            return json_answer(res, 200, json::Value::object());
        }
        if (req.path == "/v1/app/sync/records" && req.method == "GET") return pull(req, res);
        if (req.path == "/v1/app/sync/records" && req.method == "POST") return push(req, res);
        res.status = 404;
    }

    void link_start(httplib::Response& res) {
        // Filled in per answer, since the port is known only after binding. The first {port}, 6
        // characters long, is replaced; an address without it stays as it is.
        auto fill = [this](std::string s) {
            auto at = s.find("{port}");
            if (at != std::string::npos) s.replace(at, 6, std::to_string(port_));
            return s;
        };
        json::Value v = json::Value::object();
        v["deviceCode"] = json::Value("dc-" + std::to_string(++links_));
        v["userCode"] = json::Value("WXYZ-1234");
        v["verificationUri"] = json::Value(fill(verification_));
        v["verificationUriComplete"] = json::Value(fill(verification_complete_));
        v["expiresIn"] = json::Value(600);
        json_answer(res, 200, v);
    }

    void poll(const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body);
        const json::Value* code = body ? body->find("deviceCode") : nullptr;
        if (!code || !code->is_string() || code->as_string().empty()) {
            json::Value e = json::Value::object();
            e["error"] = json::Value("invalid_request");
            return json_answer(res, 400, e);
        }
        if (!polls_.empty()) {
            // Copies the pair so that it outlives the pop. Each valid poll uses up one answer:
            // with two scripted, the third poll gets the token.
            auto [status, text] = polls_.front();
            polls_.pop_front();
            res.status = status;
            res.set_content(text, "application/json");
            return;
        }
        json::Value v = json::Value::object();
        v["deviceToken"] = json::Value(token_);
        json_answer(res, 200, v);
    }

    void pull(const httplib::Request& req, httplib::Response& res) {
        int64_t since = std::stoll(req.get_param_value("since").empty() ? "0" : req.get_param_value("since"));
        std::vector<std::pair<int64_t, std::string>> after;
        for (const auto& [id, r] : records_)
            if (r.seq > since) after.emplace_back(r.seq, id);
        std::sort(after.begin(), after.end());
        json::Value list = json::Value::array();
        // With records numbered 1 to 120 and pages of 50, since=0 gives 1 to 50, since=50 gives 51
        // to 100, and since=100 gives the last 20 with more false. A record rewritten between
        // pages moves to a higher number, so a client continuing from its last seq still meets it.
        size_t n = std::min(after.size(), page_size_);
        for (size_t i = 0; i < n; ++i) {
            const Stored& r = records_[after[i].second];
            json::Value item = json::Value::object();
            item["id"] = json::Value(after[i].second);
            item["seq"] = json::Value(static_cast<long long>(r.seq));
            item["data"] = r.data ? json::Value(*r.data) : json::Value();
            list.push_back(std::move(item));
        }
        json::Value v = json::Value::object();
        v["records"] = std::move(list);
        v["more"] = json::Value(after.size() > n);
        json_answer(res, 200, v);
    }

    void push(const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body);
        const json::Value* items = body ? body->find("records") : nullptr;
        if (!items || !items->is_array() || items->as_array().size() > 50) {
            res.status = 400;
            return;
        }
        json::Value results = json::Value::array();
        for (const json::Value& it : items->as_array()) {
            const json::Value* id = it.find("id");
            const json::Value* base = it.find("baseSeq");
            const json::Value* data = it.find("data");
            if (!id || !id->is_string() || !base || !base->is_integer()) {
                res.status = 400;
                return;
            }
            int64_t base_seq = base->kind() == json::Value::Kind::Int ? base->as_negative()
                                                                      : static_cast<int64_t>(base->as_unsigned());
            auto cur = records_.find(id->as_string());
            // 0 stands for a record not stored yet, so a new one needs baseSeq 0. For a record at
            // 7, baseSeq 5 is refused and 7 reported back, while baseSeq 7 is stored under the
            // next number. The lookup is made per item: a new id sent twice in one batch with
            // baseSeq 0 is stored once, then refused.
            int64_t current = cur == records_.end() ? 0 : cur->second.seq;
            bool conflict = base_seq != current;
            // Used up by each item, even one that conflicts anyway. The reported seq is the
            // record's unchanged number, so it can equal the base the client sent.
            if (forced_conflicts_ > 0) {
                --forced_conflicts_;
                conflict = true;
            }
            json::Value r = json::Value::object();
            r["id"] = *id;
            if (!conflict) {
                records_[id->as_string()] = Stored{
                    ++seq_, data && data->is_string() ? std::optional<std::string>(data->as_string()) : std::nullopt};
                current = seq_;
            }
            r["seq"] = json::Value(static_cast<long long>(current));
            r["conflict"] = json::Value(conflict);
            results.push_back(std::move(r));
        }
        json::Value v = json::Value::object();
        v["results"] = std::move(results);
        json_answer(res, 200, v);
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::string token_ = "tok-0123456789abcdef";
    size_t page_size_ = 50;
    Override override_;
    std::deque<std::pair<int, std::string>> polls_;
    std::string verification_ = "https://127.0.0.1:{port}/link";
    std::string verification_complete_ = "https://127.0.0.1:{port}/link?code=WXYZ-1234";
    int forced_conflicts_ = 0;
    int links_ = 0;
    std::vector<Seen> seen_;
    std::optional<std::string> meta_;
    std::map<std::string, Stored> records_;
    // Shared by all records and only ever increased, which is what lets since select the later
    // writes. The first write gets 1.
    int64_t seq_ = 0;
};

}  // namespace quorvel::sync::testing
