// The cover-art commands: the ranked candidates of an album, the user's choice of one, the cover
// written into the album's files, a new engine pass for one album, and every album the user has
// not settled queued for another look.
#include <charconv>
#include <system_error>
#include <thread>

#include "base/fs.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "core/art/art_files.hpp"
#include "core/library/browse.hpp"
#include "core/library/covers.hpp"
#include "core/library/lookup.hpp"
#include "core/library/records.hpp"
#include "core/library/user_ops.hpp"
#include "core/tags/tags.hpp"
#include "core/tags/write.hpp"
#include "desktop/art/art_protocol.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/records/records.hpp"
#include "desktop/threads/meta_worker.hpp"
#include "meta/art/image.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/sources.hpp"

namespace quorvel::desktop::commands {

namespace {

// A picture file: regular and within the picture bound, or the system's text for why not.
std::expected<std::string, std::string> read_file_bytes(const std::string& path) {
    auto bytes = read_regular_file(path, false, meta::kMaxPictureFileBytes);
    if (!bytes) return std::unexpected(std::error_code(bytes.error().code, std::generic_category()).message());
    return std::move(*bytes);
}

}  // namespace

CommandResult art_candidates(Call& c) {
    QV_ARG(album, int64_t, "album");
    json::Value::Array cands;
    json::Value album_v;
    {
        auto lk = c.st.db.lock();
        core::Db& db = *lk;
        for (core::ArtCandidateRow& row : core::art_candidates_of(db, album)) {
            json::Value o = json::Value::object();
            o["source"] = std::move(row.source);
            o["url"] = std::move(row.url);
            o["title"] = row.title ? json::Value(std::move(*row.title)) : json::Value();
            o["score"] = row.score;
            o["kind"] = row.kind ? json::Value(std::move(*row.kind)) : json::Value();
            cands.push_back(std::move(o));
        }
        if (std::optional<core::Album> a = core::get_album(db, album)) album_v = json::to_value(*a);
    }
    json::Value out = json::Value::object();
    out["album"] = std::move(album_v);
    out["candidates"] = json::Value(std::move(cands));
    return answer_value(out);
}

CommandResult art_choose(Call& c) {
    QV_ARG(album, int64_t, "album");
    QV_ARG(url, std::string, "url");
    if (!art_source_allowed(c.st, url, true)) return answer_error("imagen no disponible");

    std::string bytes;
    if (url.size() >= 4 && url.starts_with("http")) {
        if (!c.st.sources) return answer_error("imagen no disponible");
        meta::FetchRequest req{
            .source = "images", .url = url, .cache_key = url, .headers = {}, .cache_ext = meta::kImageExt};
        meta::FetchResult r = meta::http_get(c.st.sources->http(), req);
        if (!r) return answer_error(r.error().display());
        if (!*r) return answer_error("imagen no disponible");
        bytes = std::move(**r);
    } else if (url.size() > 8 && url.starts_with("embedded:")) {
        std::string_view rest = std::string_view(url).substr(9);
        std::string_view track = rest;
        uint32_t index = 0;
        if (size_t h = rest.rfind('#'); h != std::string_view::npos) {
            track = rest.substr(0, h);
            std::string_view n = rest.substr(h + 1);
            uint32_t v = 0;
            auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
            index = (ec == std::errc() && p == n.data() + n.size()) ? v : 0;
        }
        std::vector<core::EmbeddedPicture> pics = core::read_embedded_picture(std::string(track));
        if (index >= pics.size()) return answer_error("sin imagen");
        bytes = std::move(pics[index].data);
    } else {
        std::string path = url.starts_with("file:") ? url.substr(5) : url;
        auto read = read_file_bytes(path);
        if (!read) return answer_error(read.error());
        bytes = std::move(*read);
    }

    // Staged, then placed together with the write that makes it the user's cover, as the album
    // pass places its own: whichever of the two the library takes last, its picture is the file.
    auto staged = core::stage_album_art(
        c.st.art_dir, album, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!staged) return answer_error(staged.error().message);
    const std::string file = to_valid_utf8(core::art_file_names(c.st.art_dir, album).first.string());
    Status corrected;  // the choice stands even when its address could not be kept
    auto chosen = core::commit_album_art(c.st.art_dir, album, *staged, [&]() -> Result<bool> {
        auto lk = c.st.db.lock();
        core::Db& db = *lk;
        auto akey = core::album_akey(db, album);
        if (!akey) return std::unexpected(akey.error());
        if (auto r = core::set_user_cover(db, album, file); !r) return std::unexpected(r.error());
        if (url.starts_with("http")) corrected = core::set_correction(db, "a:" + *akey, "art", url);
        return true;
    });
    if (!chosen) return answer_error(chosen.error().message);
    if (!corrected) return answer_error(corrected.error().message);
    json::Value ev = json::Value::object();
    ev["album"] = album;
    emit_event(c.st, "art", ev);
    return answer_null();
}

CommandResult art_embed(Call& c) {
    QV_ARG(album, int64_t, "album");
    std::optional<std::string> art_file;
    std::vector<core::Track> tracks;
    {
        auto lk = c.st.db.lock();
        core::Db& db = *lk;
        auto file = core::album_art_file(db, album);
        if (!file) return answer_error(file.error().message);
        art_file = std::move(*file);
        tracks = core::album_tracks(db, album);
    }
    if (!art_file) return answer_error("sin portada");
    auto bytes = read_file_bytes(*art_file);
    if (!bytes) return answer_error(bytes.error());
    int64_t written = 0;
    for (const core::Track& t : tracks) {
        core::TagEdit edit;
        edit.picture = *bytes;
        if (core::write_file_tags(t.path, edit)) ++written;
    }
    return answer(written);
}

CommandResult art_research(Call& c) {
    QV_ARG(album, int64_t, "album");
    // On a thread of its own: the pass may rebuild the library, which must not meet the page's
    // query deadline that the dispatcher set on this thread.
    Status r;
    std::thread t([&] {
        set_thread_name("quorvel-artpass");
        core::EngineHost host = engine_host(c.st);
        r = core::research_album_pass(host, album);
    });
    t.join();
    if (!r) return answer_error(r.error().message);
    return answer_null();
}

CommandResult art_fix_all(Call& c) {
    int64_t changed = 0;
    {
        auto lk = c.st.db.lock();
        auto r = core::requeue_unsettled_albums(*lk);
        if (!r) return answer_error(r.error().message);
        changed = *r;
    }
    c.st.meta_wake.notify();
    return answer(changed);
}

}  // namespace quorvel::desktop::commands
