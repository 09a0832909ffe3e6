/*
 * Builds the JSON bodies for pushing records and reads the answers back into typed values; sending
 * is left to the caller. The readers look members up through one helper, so an absent member and
 * an explicit null take the same path. Paging state stays with the caller, who passes in the last
 * position and gets the next.
 */
#include "sync/records/account.hpp"

#include <algorithm>

namespace quorvel::sync {

namespace {

// The member `key` of an object answer, or null.
const json::Value& member_or_null(const json::Value& answer, std::string_view key) {
    // Static, so the reference returned for a missing key stays valid; otherwise it points into
    // `answer`, which must outlive it.
    static const json::Value kNull;
    const json::Value* v = answer.find(key);
    return v ? *v : kNull;
}

}  // namespace

std::string write_sync_meta(const SyncMeta& m) { return json::write(m); }

json::Value push_item_value(const PushItem& item) {
    json::Value v = json::Value::object();
    v["baseSeq"] = json::Value(static_cast<long long>(item.base_seq));
    // Left out when unset, rather than written as null or false.
    if (item.data) v["data"] = json::Value(*item.data);
    if (item.deleted) v["deleted"] = json::Value(true);
    v["id"] = json::Value(item.id);
    return v;
}

std::vector<std::string> push_bodies(std::span<const PushItem> items) {
    std::vector<std::string> bodies;
    // Keeps item order; kPushBatch + 1 items give two bodies, the second with one record, and no
    // items give none.
    for (size_t i = 0; i < items.size(); i += kPushBatch) {
        json::Value list = json::Value::array();
        for (size_t j = i; j < std::min(items.size(), i + kPushBatch); ++j) list.push_back(push_item_value(items[j]));
        json::Value body = json::Value::object();
        body["records"] = std::move(list);
        bodies.push_back(json::print(body));
    }
    return bodies;
}

std::optional<SyncMeta> read_meta_answer(const json::Value& answer) {
    const json::Value& meta = member_or_null(answer, "meta");
    if (meta.is_null()) return std::nullopt;
    auto m = json::from_value<SyncMeta>(meta);
    // Unreadable meta looks the same to the caller as none.
    if (!m) return std::nullopt;
    return std::move(*m);
}

json::ReadResult<RecordPage> read_records_page(const json::Value& answer) {
    auto records = json::from_value<std::vector<Record>>(member_or_null(answer, "records"));
    if (!records) return std::unexpected(std::move(records.error()));
    const json::Value& more = member_or_null(answer, "more");
    // Anything but a boolean true ends the paging.
    return RecordPage{std::move(*records), more.is_bool() && more.as_bool()};
}

// Takes the highest seq, not the last: 7, 9, 8 gives 9. An empty page leaves `since` unchanged.
int64_t next_since(const RecordPage& page, int64_t since) {
    if (page.records.empty()) return since;
    int64_t best = page.records.front().seq;
    for (const Record& r : page.records) best = std::max(best, r.seq);
    return best;
}

json::ReadResult<std::vector<PutResult>> read_put_results(const json::Value& answer) {
    return json::from_value<std::vector<PutResult>>(member_or_null(answer, "results"));
}

}  // namespace quorvel::sync
