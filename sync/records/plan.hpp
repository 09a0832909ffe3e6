#pragma once
// File-transfer planning between paired devices: the sender's plan request with its items, the
// upload query that names an upload in a URL, and the plan this device answers with. The
// senders are other devices: this system only reads the request records and only writes the plan.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace quorvel::sync {

struct ReceivedItem {
    std::string tkey;
    int64_t size = 0;
    bool operator==(const ReceivedItem&) const = default;
};

constexpr auto json_record(json::tag<ReceivedItem>) {
    namespace j = quorvel::json;
    return j::record<ReceivedItem>("ReceivedItem", j::required("tkey", &ReceivedItem::tkey),
                                   j::defaulted("size", &ReceivedItem::size));
}

// One file of the sender. No reader checks the form of a text or the range of a number beyond
// its type: the plan builder does.
struct RemoteItem {
    std::string id;
    std::string rel;
    bool offer = false;
    std::string title;
    std::string artist;
    std::string album;
    std::string album_artist;
    std::optional<int32_t> track;
    std::optional<int32_t> disc;
    std::optional<int32_t> year;
    int64_t duration_ms = 0;
    int64_t size = 0;
    std::string codec;
    int64_t bitrate = 0;  // kbit/s
    bool lossless = false;
    std::string qhash;
    std::string tag_title;
    std::string tag_artist;
    bool operator==(const RemoteItem&) const = default;
};

constexpr auto json_record(json::tag<RemoteItem>) {
    namespace j = quorvel::json;
    return j::record<RemoteItem>(
        "RemoteItem", j::required("id", &RemoteItem::id), j::required("rel", &RemoteItem::rel),
        j::defaulted("offer", &RemoteItem::offer), j::defaulted("title", &RemoteItem::title),
        j::defaulted("artist", &RemoteItem::artist), j::defaulted("album", &RemoteItem::album),
        j::defaulted("album_artist", &RemoteItem::album_artist), j::optional_defaulted("track", &RemoteItem::track),
        j::optional_defaulted("disc", &RemoteItem::disc), j::optional_defaulted("year", &RemoteItem::year),
        j::defaulted("duration_ms", &RemoteItem::duration_ms), j::defaulted("size", &RemoteItem::size),
        j::defaulted("codec", &RemoteItem::codec), j::defaulted("bitrate", &RemoteItem::bitrate),
        j::defaulted("lossless", &RemoteItem::lossless), j::defaulted("qhash", &RemoteItem::qhash),
        j::defaulted("tag_title", &RemoteItem::tag_title), j::defaulted("tag_artist", &RemoteItem::tag_artist));
}

struct PlanRequest {
    std::string device;
    std::vector<std::string> known;  // track keys the sender holds
    std::vector<ReceivedItem> received;
    std::vector<RemoteItem> items;
    bool operator==(const PlanRequest&) const = default;
};

constexpr auto json_record(json::tag<PlanRequest>) {
    namespace j = quorvel::json;
    return j::record<PlanRequest>(
        "PlanRequest", j::required("device", &PlanRequest::device), j::defaulted("known", &PlanRequest::known),
        j::defaulted("received", &PlanRequest::received), j::required("items", &PlanRequest::items));
}

struct UploadQuery {
    std::string id;
    uint64_t size = 0;
    std::string r;  // the relative path's UTF-8 bytes in base64url
    std::optional<uint64_t> offset;
    std::optional<std::string> sha;
    bool operator==(const UploadQuery&) const = default;
};

json::ReadResult<PlanRequest> read_plan_request(std::string_view body);
json::ReadResult<RemoteItem> read_remote_item(std::string_view text);
json::ReadResult<ReceivedItem> read_received_item(std::string_view text);
// The query text after "?" as application/x-www-form-urlencoded. Errors carry no position; a
// value that does not parse carries its member name as the path.
json::ReadResult<UploadQuery> read_upload_query(std::string_view query);

// How the LAN server refuses a body or query that does not read, before a route's own checks.
struct Rejection {
    int status;
    std::string body;  // plain text
    bool operator==(const Rejection&) const = default;
};
// 400 "Failed to parse the request body as JSON: …" for text that is not JSON (or has text after
// the value), 422 "Failed to deserialize the JSON body into the target type: …" for JSON of the
// wrong shape; the path of the failing member comes first ("items[1]: …") unless it is the top.
Rejection json_body_rejection(const json::ReadError& e);
// 400 "Failed to deserialize query string: …".
Rejection query_rejection(const json::ReadError& e);
Rejection not_json_rejection();        // 415
Rejection body_too_large_rejection();  // 413

// One of this device's files that the asking device may fetch.
struct PlanEntry {
    int64_t fid = 0;
    std::string tkey;
    std::string rel;
    int64_t size = 0;
    int64_t duration_ms = 0;
    std::string title;
    std::string artist;
    std::string album;
    std::string codec;  // empty when the library has none
    std::string qhash;  // empty when the file could not be read; then left out
    bool operator==(const PlanEntry&) const = default;
};

constexpr auto json_record(json::tag<PlanEntry>) {
    namespace j = quorvel::json;
    return j::record<PlanEntry>("PlanEntry", j::required("fid", &PlanEntry::fid), j::required("tkey", &PlanEntry::tkey),
                                j::required("rel", &PlanEntry::rel), j::required("size", &PlanEntry::size),
                                j::required("duration_ms", &PlanEntry::duration_ms),
                                j::required("title", &PlanEntry::title), j::required("artist", &PlanEntry::artist),
                                j::required("album", &PlanEntry::album), j::required("codec", &PlanEntry::codec),
                                j::defaulted("qhash", &PlanEntry::qhash).omit_if_empty());
}

struct FilePlan {
    std::vector<std::string> upload;  // ids of offered items this device wants
    std::vector<PlanEntry> download;
    uint64_t matched = 0;
    std::string folder;  // last name of the sync folder, empty when none is set
    bool operator==(const FilePlan&) const = default;
};

constexpr auto json_record(json::tag<FilePlan>) {
    namespace j = quorvel::json;
    return j::record<FilePlan>("FilePlan", j::required("upload", &FilePlan::upload),
                               j::required("download", &FilePlan::download), j::required("matched", &FilePlan::matched),
                               j::required("folder", &FilePlan::folder));
}

// Append the record as compact JSON in declared member order.
void write_plan_entry(std::string& out, const PlanEntry& e);
void write_file_plan(std::string& out, const FilePlan& plan);

}  // namespace quorvel::sync
