#pragma once
// The account service's records: the vault description (`SyncMeta`), one stored document
// (`Record`), the answer for one pushed document (`PutResult`) and the push item. Answers of the
// service are read into a JSON value first and the records out of it, so a key given twice in an
// answer keeps its later value and read errors carry no position.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace quorvel::sync {

struct Record {
    std::string id;  // opaque document id
    int64_t seq = 0;
    std::optional<std::string> data;  // sealed Env text; absent when the record carries none
    bool deleted = false;
    bool operator==(const Record&) const = default;
};

constexpr auto json_record(json::tag<Record>) {
    namespace j = quorvel::json;
    return j::record<Record>("Record", j::required("id", &Record::id), j::required("seq", &Record::seq),
                             j::optional_defaulted("data", &Record::data), j::defaulted("deleted", &Record::deleted));
}

struct PutResult {
    std::string id;
    int64_t seq = 0;
    bool conflict = false;
    bool operator==(const PutResult&) const = default;
};

constexpr auto json_record(json::tag<PutResult>) {
    namespace j = quorvel::json;
    return j::record<PutResult>("PutResult", j::required("id", &PutResult::id), j::required("seq", &PutResult::seq),
                                j::required("conflict", &PutResult::conflict));
}

struct SyncMeta {
    std::string kdf;  // "pbkdf2-sha256"
    uint32_t iterations = 0;
    std::string salt;                      // base64url of 16 bytes
    std::string keyCheck;                  // base64url of the 32-byte key check
    std::optional<std::string> createdAt;  // written as null; not used
    bool operator==(const SyncMeta&) const = default;
};

constexpr auto json_record(json::tag<SyncMeta>) {
    namespace j = quorvel::json;
    return j::record<SyncMeta>("SyncMeta", j::required("kdf", &SyncMeta::kdf),
                               j::required("iterations", &SyncMeta::iterations), j::required("salt", &SyncMeta::salt),
                               j::required("keyCheck", &SyncMeta::keyCheck),
                               j::optional_defaulted("createdAt", &SyncMeta::createdAt));
}

struct PushItem {
    int64_t base_seq = 0;  // seq of the record with this id in the last pull, 0 when none
    std::optional<std::string> data;
    bool deleted = false;
    std::string id;
    bool operator==(const PushItem&) const = default;
};

// The service takes at most this many items per push request.
inline constexpr size_t kPushBatch = 50;

// {"kdf":…,"iterations":…,"salt":…,"keyCheck":…,"createdAt":…|null}.
std::string write_sync_meta(const SyncMeta& m);
// {"baseSeq":…,"data":…,"deleted":true,"id":…}: "data" only when present, "deleted" only when true.
json::Value push_item_value(const PushItem& item);
// The push bodies {"records":[…]} in item order, at most kPushBatch items each; none for none.
std::vector<std::string> push_bodies(std::span<const PushItem> items);

// The vault description of a GET answer; nothing when the answer is not an object, "meta" is
// missing or null, or it does not read as a SyncMeta. No error is reported.
std::optional<SyncMeta> read_meta_answer(const json::Value& answer);

struct RecordPage {
    std::vector<Record> records;
    bool more = false;  // exactly when the answer's "more" is the boolean true
};
json::ReadResult<RecordPage> read_records_page(const json::Value& answer);
// The `since` of the next request: the highest seq of the page, or `since` after an empty page.
int64_t next_since(const RecordPage& page, int64_t since);
json::ReadResult<std::vector<PutResult>> read_put_results(const json::Value& answer);

}  // namespace quorvel::sync
