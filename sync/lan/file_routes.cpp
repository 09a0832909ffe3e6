// The file-transfer routes: files and covers with byte ranges, a library file's digest, the
// transfer plan and the three upload routes. The file work itself is sync/files/; here the
// requests are read, the state is reached and the answers are shaped.
#include <algorithm>
#include <memory>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "core/library/best_copy.hpp"
#include "core/library/covers.hpp"
#include "core/library/devices.hpp"
#include "core/library/lookup.hpp"
#include "sync/files/plan.hpp"
#include "sync/files/stream.hpp"
#include "sync/files/uploads.hpp"
#include "sync/lan/registry.hpp"
#include "sync/lan/router.hpp"

namespace quorvel::sync::lan {

namespace {

LanResponse file_reply(FileAnswer a) {
    if (!a.file) return empty_reply(a.status);
    LanResponse r;
    r.status = a.status;
    for (auto& [k, v] : a.headers) {
        if (k == "content-type")
            r.content_type = v;
        else if (k != "content-length")
            r.set_header(k, v);  // the server writes the length of the stream
    }
    auto file = a.file;
    const uint64_t start = a.range.start;
    r.stream = LanStream{a.range.length, [file, start](uint64_t offset, uint64_t length,
                                                       const std::function<bool(const char*, size_t)>& write) {
                             const size_t piece = size_t(std::min<uint64_t>(FileAnswer::kPiece, length));
                             const auto buf = std::make_unique_for_overwrite<char[]>(piece);
                             while (length > 0) {
                                 long n = file->read_at(start + offset, buf.get(), std::min<uint64_t>(piece, length));
                                 if (n <= 0) return false;  // a read error, or the file shrank under the answer
                                 if (!write(buf.get(), size_t(n))) return false;
                                 offset += uint64_t(n);
                                 length -= uint64_t(n);
                             }
                             return true;
                         }};
    return r;
}

LanResponse reply_of(const FileReply& r) { return json_text_reply(r.body, r.status); }

std::optional<std::string_view> range_of(const LanRequest& req) {
    if (const std::string* h = req.header("range")) return std::string_view(*h);
    return std::nullopt;
}

FileSettings file_settings(const LanState& st) {
    LanSettings s = st.settings_copy();
    return FileSettings{s.serve_files, s.sync_folder};
}

std::optional<std::string> track_path_by_id(LanState& st, int64_t fid) {
    auto lk = st.db->lock();
    return core::track_path_by_id(*lk, fid);
}

// {fid} is a signed 64-bit decimal; anything else is refused before the handler's own checks.
std::optional<int64_t> fid_of(const LanRequest& req) {
    auto it = req.params.find("fid");
    if (it == req.params.end()) return std::nullopt;
    return parse_i64_strict(it->second);
}

LanResponse bad_segment() { return text_reply(400, "Invalid URL: Cannot parse `fid` to a `i64`"); }

LanResponse lan_file(LanState& st, const LanRequest& req) {
    if (!st.settings_copy().serve_files) return empty_reply(403);
    std::optional<std::string> path;
    {
        auto lk = st.db->lock();
        path = core::best_copy_path(*lk, req.params.at("tkey"));
    }
    if (!path) return empty_reply(404);
    return file_reply(open_file_answer(*path, std::nullopt, range_of(req)));
}

LanResponse lan_art(LanState& st, const LanRequest& req) {
    std::optional<std::string> path;
    {
        auto lk = st.db->lock();
        path = core::album_art_file_by_akey(*lk, req.params.at("akey"));
    }
    if (!path) return empty_reply(404);
    return file_reply(open_file_answer(*path, "image/jpeg", range_of(req)));
}

LanResponse lan_file_by_id(LanState& st, const LanRequest& req) {
    auto fid = fid_of(req);
    if (!fid) return bad_segment();
    if (!st.settings_copy().serve_files) return empty_reply(403);
    auto path = track_path_by_id(st, *fid);
    if (!path) return empty_reply(404);
    // Told before the file opens, so a send that then fails is still reported; a resumed
    // download (a later start) is not a new send.
    if (is_first_request(range_of(req))) (*st.on_file_event)(FileSent{auth_device(req), *fid});
    return file_reply(open_file_answer(*path, std::nullopt, range_of(req)));
}

LanResponse lan_file_sha(LanState& st, const LanRequest& req) {
    auto fid = fid_of(req);
    if (!fid) return bad_segment();
    if (!st.settings_copy().serve_files) return empty_reply(403);
    auto path = track_path_by_id(st, *fid);
    if (!path) return empty_reply(404);
    auto body = file_digest_json(*path);
    if (!body) return empty_reply(404);
    return json_text_reply(std::move(*body));
}

LanResponse lan_files_plan(LanState& st, UploadStore& uploads, const LanRequest& req) {
    auto body = read_json_body<PlanRequest>(req, read_plan_request);
    if (auto* refused = std::get_if<LanResponse>(&body)) return std::move(*refused);
    PlanRequest& pr = std::get<0>(body);
    if (!st.settings_copy().serve_files) return lan_error("files_off", 403);
    const std::string caller = auth_device(req);
    const std::optional<std::filesystem::path> folder = st.settings_copy().sync_folder;
    pr.device = caller;  // planned for the device that signed the request, whatever the body says
    uploads.expire(folder);
    Result<PlanOutcome> out = build_file_plan(*st.db, folder, pr);
    if (!out) return empty_reply(500);
    uploads.set_planned(caller, out->expected);
    const FilePlan& plan = out->plan;
    const std::string stats =
        json::print(json::Value(json::Value::Object{{"download", json::Value(uint64_t(plan.download.size()))},
                                                    {"matched", json::Value(plan.matched)},
                                                    {"upload", json::Value(uint64_t(plan.upload.size()))}}));
    {
        auto lk = st.db->lock();
        // The statistics are for the screen only: a failure changes no answer.
        (void)core::record_device_plan(*lk, caller, std::max<int64_t>(now_ms(), 0), stats);
    }
    (*st.on_file_event)(FilePlanned{caller, plan.upload.size(), plan.download.size()});
    std::string text;
    write_file_plan(text, plan);
    return json_text_reply(std::move(text));
}

template <class F>
LanResponse with_upload_query(const LanRequest& req, F&& f) {
    auto q = read_upload_query(req.query);
    if (!q) return text_reply(400, query_rejection(q.error()).body);
    return reply_of(f(*q));
}

}  // namespace

void add_file_routes(LanRouter& r) {
    // One upload store for the whole server: its tables of finished and planned uploads and the
    // lock that serialises writes live as long as the router. It reaches the library and the
    // shell through the same shared handles every request copy holds.
    const LanState st = r.state().clone();
    UploadStore::Hooks hooks;
    hooks.record = [st](const std::string& device, const std::string& tkey, int64_t size, const std::string& rel) {
        auto lk = st.db->lock();
        record_received(*lk, device, tkey, size, rel);
    };
    hooks.notify = [st](const FileNotice& n) {
        if (n.kind == FileNotice::Progress)
            (*st.on_file_event)(FileProgress{n.device, n.rel, n.have, n.size});
        else
            (*st.on_file_event)(FileReceived{n.device, n.rel, n.path});
    };
    auto uploads = std::make_shared<UploadStore>(std::move(hooks));

    r.add("GET", "/lan/v1/file/{tkey}", Body::none, lan_file);
    r.add("GET", "/lan/v1/art/{akey}", Body::none, lan_art);
    r.add("GET", "/lan/v2/file/{fid}", Body::none, lan_file_by_id);
    r.add("GET", "/lan/v2/file/{fid}/sha", Body::none, lan_file_sha);
    r.add(
        "POST", "/lan/v2/files/plan", Body::read,
        [uploads](LanState& s, const LanRequest& req) { return lan_files_plan(s, *uploads, req); }, kPlanBodyLimit);
    r.add("GET", "/lan/v2/upload", Body::none, [uploads](LanState& s, const LanRequest& req) {
        return with_upload_query(
            req, [&](const UploadQuery& q) { return uploads->status(file_settings(s), auth_device(req), q); });
    });
    r.add(
        "PUT", "/lan/v2/upload", Body::read,
        [uploads](LanState& s, const LanRequest& req) {
            return with_upload_query(req, [&](const UploadQuery& q) {
                return uploads->put(file_settings(s), auth_device(req), q, req.body);
            });
        },
        kUploadBodyLimit);
    r.add("POST", "/lan/v2/upload/finish", Body::none, [uploads](LanState& s, const LanRequest& req) {
        return with_upload_query(
            req, [&](const UploadQuery& q) { return uploads->finish(file_settings(s), auth_device(req), q); });
    });
}

}  // namespace quorvel::sync::lan
