#include "core/engine/engine.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/clean.hpp"
#include "base/text/file_name.hpp"
#include "base/text/fold.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"
#include "core/art/art_files.hpp"
#include "core/library/album_evidence.hpp"
#include "core/library/browse.hpp"
#include "core/library/covers.hpp"
#include "core/library/records.hpp"
#include "core/scan/rebuild.hpp"
#include "core/tags/tags.hpp"
#include "meta/art/image.hpp"
#include "meta/sources/art.hpp"

namespace quorvel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineTarget = "quorvel_core::engine";
constexpr std::string_view kDesktopTarget = "quorvel_desktop";
// The candidates kept for the page's cover choice, best first.
constexpr size_t kStoredCandidates = 12;

// The extension of a file name when it is UTF-8.
std::optional<std::string_view> utf8_extension(std::string_view name) {
    const auto ext = text::name_extension(name);
    if (!ext || !is_valid_utf8(*ext)) return std::nullopt;
    return ext;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Evidence

int folder_art_rank(const fs::path& path) {
    const std::string stem = text::ascii_lower(text::name_stem(to_valid_utf8(path.filename().string())));
    if (stem.size() < 5) return 99;
    static constexpr std::pair<std::string_view, int> kRanks[] = {
        {"albumartsmall", 5}, {"albumart", 4}, {"folder", 1}, {"cover", 0}, {"front", 2}, {"album", 3}, {"thumb", 6}};
    for (const auto& [prefix, rank] : kRanks)
        if (stem.starts_with(prefix)) return rank;
    return 99;
}

std::vector<fs::path> folder_art_candidates(const std::string& folder, const std::string& album_title) {
    static constexpr std::string_view kNames[] = {"cover",    "folder",        "front", "album",
                                                  "albumart", "albumartsmall", "thumb"};
    const std::string album_key = text::fold_text(album_title);
    std::vector<fs::path> found;
    const fs::path base(folder);
    for (std::string_view sub : {"", "Scans", "Artwork", "Covers", "scans", "artwork", "covers"}) {
        const fs::path dir = sub.empty() ? base : base / sub;
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code tec;
            if (it->is_directory(tec)) continue;
            const std::string name = it->path().filename().string();
            const std::optional<std::string_view> ext = utf8_extension(name);
            if (!ext) continue;
            const std::string e = text::ascii_lower(*ext);
            if (e != "jpg" && e != "jpeg" && e != "png" && e != "webp") continue;
            const std::string key = text::fold_text(to_valid_utf8(text::name_stem(name)));
            bool ok = key.starts_with("albumart") || (!album_key.empty() && key == album_key);
            for (std::string_view n : kNames)
                if (key == n || (key.size() > n.size() && key.starts_with(n) && key[n.size()] == ' ')) ok = true;
            if (ok) found.push_back(it->path());
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const fs::path& a, const fs::path& b) { return folder_art_rank(a) < folder_art_rank(b); });
    return found;
}

std::optional<meta::AlbumInput> process_album(Guarded<Db>& db, int64_t album_id) {
    meta::AlbumInput in;
    std::string title;
    std::vector<std::string> first_paths;  // the tracks looked at for embedded pictures
    {
        auto lk = db.lock();
        std::optional<Album> album = get_album(*lk, album_id);
        if (!album) return std::nullopt;
        const SqlValue id_param = album_id;
        std::vector<Track> tracks =
            query_tracks(*lk, "t.album_id=?", "COALESCE(t.t_disc,1), COALESCE(t.t_track,9999), t.file_name",
                         std::span<const SqlValue>(&id_param, 1));
        if (tracks.empty()) return std::nullopt;

        std::optional<RawTags> first;
        for (size_t i = 0; i < tracks.size(); ++i) {
            const Track& t = tracks[i];
            std::optional<RawTags> raw = track_raw_tags(*lk, t.id);
            if (!raw) raw = RawTags{};  // the row vanished meanwhile: its raw tags stay absent
            // A track whose scan found no picture in it is not read again for one: a file the
            // scan gave up on (a sparse 4 GiB ".mp3" costs a read its whole processor-time
            // limit) would cost the pass as much, long after the scan has ended.
            if (i < 3 && raw->has_art) first_paths.push_back(t.path);
            meta::TrackInput ti;
            ti.duration_ms = t.duration_ms;
            ti.path = t.path;
            ti.file_name = to_valid_utf8(fs::path(t.path).filename().string());
            ti.title = raw->title;
            ti.artist = raw->artist;
            ti.track_no = t.track_no;
            in.tracks.push_back(std::move(ti));
            if (raw->artist && (in.artists.empty() || in.artists.back() != *raw->artist))
                in.artists.push_back(*raw->artist);
            if (raw->year && (!in.year || *raw->year < *in.year)) in.year = raw->year;
            if (!first) first = std::move(raw);
        }
        in.single = album->single;
        in.various = album->artist == "Various Artists";
        if (!in.single) in.album = first->album ? first->album : std::optional<std::string>(album->title);
        in.album_artist = first->album_artist;
        in.release_id = first->release_id;
        in.folder = first->folder;
        in.track_count = uint32_t(tracks.size());
        title = std::move(album->title);
    }

    // The pictures are read without the lock: a slow disk, a huge file or a pipe in the album
    // folder holds up this album only, never the page's commands.
    // Embedded pictures: the first of the first three tracks that has any gives at most two
    // (those the scan found none in are not looked at).
    for (const std::string& path : first_paths) {
        std::vector<EmbeddedPicture> pics = read_embedded_picture(path);
        if (pics.empty()) continue;
        for (uint32_t k = 0; k < pics.size() && k < 2; ++k) {
            meta::LocalArt a;
            a.candidate.source = "embedded";
            a.candidate.title = "embedded";
            a.candidate.location = meta::ArtEmbedded{path, k};
            a.candidate.trust = 1.0f;
            a.candidate.kind = (k == 0 || pics[k].front_cover) ? meta::ArtKind::Front : meta::ArtKind::Other;
            a.bytes = std::make_shared<const std::vector<uint8_t>>(pics[k].data.begin(), pics[k].data.end());
            in.local_art.push_back(std::move(a));
        }
        break;
    }
    if (!in.single) {
        // Only regular files up to the picture bound: a pipe, a device or a sparse giant named
        // "cover.jpg" is skipped like an unreadable file (and still counts as one of the two).
        std::vector<fs::path> files = folder_art_candidates(in.folder, title);
        for (size_t i = 0; i < files.size() && i < 2; ++i) {
            Result<std::string> bytes = read_regular_file(files[i], false, meta::kMaxPictureFileBytes);
            if (!bytes) continue;
            meta::LocalArt a;
            a.candidate.source = "folder";
            a.candidate.title = to_valid_utf8(files[i].filename().string());
            a.candidate.location = meta::ArtFile{files[i].string()};
            a.candidate.trust = 1.0f;
            a.candidate.kind = meta::ArtKind::Front;
            a.bytes = std::make_shared<const std::vector<uint8_t>>(bytes->begin(), bytes->end());
            in.local_art.push_back(std::move(a));
        }
    }
    return in;
}

// ---------------------------------------------------------------------------------------------
// The pass

std::string_view art_kind_name(meta::ArtKind kind) {
    switch (kind) {
        case meta::ArtKind::Front: return "Front";
        case meta::ArtKind::Back: return "Back";
        case meta::ArtKind::Booklet: return "Booklet";
        case meta::ArtKind::Medium: return "Medium";
        case meta::ArtKind::ArtistPhoto: return "ArtistPhoto";
        case meta::ArtKind::Other: break;
    }
    return "Other";
}

std::string_view art_status_text(meta::ArtDecision d) {
    switch (d) {
        case meta::ArtDecision::Local: return "local";
        case meta::ArtDecision::AutoApplied: return "auto";
        case meta::ArtDecision::Proposed: return "proposed";
        case meta::ArtDecision::UserChosen: return "user";
        case meta::ArtDecision::UserRejected: return "rejected";
        default: return "missing";
    }
}

namespace {

std::optional<std::vector<uint8_t>> download(const meta::Sources& sources, const std::string& url) {
    meta::FetchRequest req{
        .source = "images", .url = url, .cache_key = url, .headers = {}, .cache_ext = meta::kImageExt};
    meta::FetchResult r = meta::http_get(sources.http(), req);
    if (!r || !*r || (*r)->empty()) return std::nullopt;
    return std::vector<uint8_t>((*r)->begin(), (*r)->end());
}

// The bytes of the cover to show: downloaded (full size first, then the stored address) or the
// album's own picture read during gathering.
std::optional<std::vector<uint8_t>> cover_bytes(const meta::Sources& sources, const meta::AlbumInput& input,
                                                const meta::ArtCandidate& c) {
    if (const auto* remote = std::get_if<meta::ArtUrl>(&c.location)) {
        const std::string first = full_size_url(c).value_or(remote->url);
        if (auto b = download(sources, first)) return b;
        return download(sources, remote->url);
    }
    for (const meta::LocalArt& a : input.local_art)
        if (a.candidate.location == c.location && a.bytes) return *a.bytes;
    return std::nullopt;
}

// The pass's cover: nothing changes but the album's end when the user settled its cover before
// the pass began; else the chosen cover is fetched and recorded, unless the user settled it
// meanwhile (or, the searches having failed, an earlier pass's cover stands). Whether the pass's
// cover state was taken.
Result<bool> record_cover(EngineHost& host, int64_t album_id, const meta::AlbumInput& input,
                          const meta::CoverDecision& decision, bool searches_failed) {
    bool user_cover = false;
    {
        auto lk = host.db.lock();
        user_cover = cover_settled_by_user(*lk, album_id);
    }
    if (user_cover) {
        auto lk = host.db.lock();
        if (auto r = set_meta_state(*lk, album_id, "done", host.now_ms()); !r) return std::unexpected(r.error());
        return false;
    }
    // The cover is staged beside the album's files while it downloads and converts, and put
    // in their place only if the library takes the pass's write: a cover the user chose
    // meanwhile keeps its files as well as its state.
    const meta::ScoredArt* chosen = meta::displayable_cover(decision);
    std::optional<StagedArt> staged;
    if (chosen)
        if (auto bytes = cover_bytes(*host.sources, input, chosen->candidate))
            if (auto s = stage_album_art(host.art_dir, album_id, *bytes)) staged = std::move(*s);
    PassCover cover{.status = art_status_text(decision.state),
                    .file = std::nullopt,
                    .source = std::nullopt,
                    .title = std::nullopt,
                    .score = std::nullopt,
                    .searches_failed = searches_failed};
    if (staged) cover.file = to_valid_utf8(art_file_names(host.art_dir, album_id).first.string());
    if (chosen) {
        cover.source = chosen->candidate.source;
        cover.title = chosen->candidate.title;
        cover.score = int64_t(chosen->score);
    }
    auto write = [&]() -> Result<bool> {
        auto lk = host.db.lock();
        return record_pass_cover(*lk, album_id, cover, host.now_ms());
    };
    if (!staged) return write();
    // The write and the placing of the files under one hold: a user's choice that lands between
    // them would otherwise keep its state over the pass's files.
    return commit_album_art(host.art_dir, album_id, *staged, write);
}

// The ranked candidates (and the fallback last) for the page's cover choice, whatever became of
// the cover itself.
Status record_candidates(EngineHost& host, int64_t album_id, const meta::CoverDecision& decision) {
    std::vector<ArtCandidateRow> rows;
    auto add = [&rows](const meta::ScoredArt& a) {
        rows.push_back({a.candidate.source, meta::source_label(a.candidate.location), a.candidate.title,
                        int64_t(a.score), std::string(art_kind_name(a.candidate.kind))});
    };
    for (const meta::ScoredArt& a : decision.ranked) add(a);
    if (decision.fallback) add(*decision.fallback);
    if (rows.size() > kStoredCandidates) rows.resize(kStoredCandidates);
    auto lk = host.db.lock();
    return replace_art_candidates(*lk, album_id, rows);
}

// A single identified automatically: its tracks without a usable artist take the found title
// and artist, those without an album the year, as engine corrections; then the library is
// rebuilt so that it shows them.
Status record_track_fix(EngineHost& host, int64_t album_id, const meta::FinishedTags& fix) {
    {
        auto lk = host.db.lock();
        auto rows = album_track_fix_rows(*lk, album_id);
        if (!rows) return std::unexpected(rows.error());
        for (const TrackFixRow& r : *rows) {
            const std::string target = "t:" + r.tkey;
            if (!r.artist || text::looks_like_junk_artist(*r.artist)) {
                (void)set_engine_correction(*lk, target, "title", fix.title);  // ignored, as every insert
                (void)set_engine_correction(*lk, target, "artist", fix.artist);
            }
            if (!r.album && fix.year) (void)set_engine_correction(*lk, target, "year", std::to_string(*fix.year));
        }
    }
    if (host.rebuild) return host.rebuild();
    auto lk = host.db.lock();
    return rebuild_library(*lk);
}

// One album's pass: gather its evidence, identify it, then record the cover, the candidates and
// a single's fix, each under a lock of its own. Files an earlier run staged for the album and
// never placed go first. How its searches went.
Result<PassSearches> run_pass(EngineHost& host, int64_t album_id, const meta::IdentifyOptions& options) {
    (void)remove_stray_staged_art(host.art_dir, album_id);  // what cannot be removed is tried again later
    std::optional<meta::AlbumInput> input = process_album(host.db, album_id);
    if (!input) {
        auto lk = host.db.lock();
        (void)set_meta_state(*lk, album_id, "done", host.now_ms());  // ignored: nothing to record
        return PassSearches::none;
    }

    const meta::Identification id = meta::identify_album(*host.sources, *input, options);
    for (const std::string& line : id.trace) log::debug(kEngineTarget, "[{}] {}", album_id, line);
    // Nothing found because the services could not be asked (offline and not cached, the
    // network or a service down): a failed try, looked at again with the back-off, rather than
    // an album done for good.
    const bool searches_failed = id.releases.empty() && id.failed_searches > 0;
    if (searches_failed)
        log::info(kDesktopTarget, "motor [{}]: {} búsquedas fallidas y nada encontrado; se reintenta más tarde",
                  album_id, id.failed_searches);

    const PassSearches searches = searches_failed                             ? PassSearches::failed
                                  : options.online && id.failed_searches == 0 ? PassSearches::answered
                                                                              : PassSearches::none;

    Result<bool> taken = record_cover(host, album_id, *input, id.cover, searches_failed);
    if (!taken) return std::unexpected(taken.error());
    // A pass that could not search leaves the candidates an earlier one found, unless it gave the
    // album its first cover state.
    if (!searches_failed || *taken)
        if (Status r = record_candidates(host, album_id, id.cover); !r) return std::unexpected(r.error());
    if (id.track_fix)
        if (Status r = record_track_fix(host, album_id, *id.track_fix); !r) return std::unexpected(r.error());
    return searches;
}

void emit_art(EngineHost& host, int64_t album_id) {
    if (!host.emit) return;
    json::Value::Object o;
    o.emplace("album", json::Value(static_cast<long long>(album_id)));
    host.emit("art", json::Value(std::move(o)));
}

}  // namespace

Result<PassSearches> album_meta_pass(EngineHost& host, int64_t album_id, const meta::IdentifyOptions& options) {
    Result<PassSearches> r = run_pass(host, album_id, options);
    if (r) {
        emit_art(host, album_id);
        return r;
    }
    Status stored;
    {
        auto lk = host.db.lock();
        stored = set_meta_state(*lk, album_id, "failed", host.now_ms());
    }
    if (!stored) return std::unexpected(stored.error());
    log::warn(kDesktopTarget, "motor [{}]: {}", album_id, r.error().message);
    return PassSearches::none;
}

Status research_album_pass(EngineHost& host, int64_t album_id) {
    {
        auto lk = host.db.lock();
        if (auto r = release_user_cover(*lk, album_id); !r) return r;
    }
    const meta::IdentifyOptions options{.max_covers = 8, .online = true, .fingerprint = true, .artist_fallback = true};
    if (auto r = run_pass(host, album_id, options); !r) return std::unexpected(r.error());
    emit_art(host, album_id);
    return {};
}

// ---------------------------------------------------------------------------------------------
// The worker

namespace {

bool disk_full(const Error& e) { return (e.code & 0xff) == SQLITE_FULL; }

// The album's failure that could not be stored: it waits in memory as a stored one would
// (60 s x 2^tries, five tries), so the worker does not take it again at once.
void hold_back(WorkerMemory& memory, int64_t album_id, int64_t now_ms) {
    WorkerMemory::Held& h = memory.held[album_id];
    ++h.tries;
    h.due_ms = h.tries < kMetaTriesLimit ? now_ms + (int64_t(60'000) << h.tries) : std::numeric_limits<int64_t>::max();
}

// What the cycle's passes said of the searches: an album whose searches failed waits for them
// (unless it was woken already), one whose pass ended otherwise no longer does; once a pass
// found them answered, the albums that waited since earlier cycles are woken.
void note_searches(WorkerMemory& memory, std::span<const int64_t> ids, std::span<const Result<PassSearches>> ends) {
    using Wait = WorkerMemory::SearchWait;
    bool answered = false;
    for (const Result<PassSearches>& e : ends) answered = answered || (e && *e == PassSearches::answered);
    if (answered) {
        size_t woken = 0;
        for (auto& [id, wait] : memory.search_waits)
            if (wait == Wait::waiting && std::find(ids.begin(), ids.end(), id) == ids.end()) {
                wait = Wait::wake;
                ++woken;
            }
        if (woken)
            log::info(kDesktopTarget, "motor: las búsquedas vuelven a responder; se miran de nuevo {} álbumes", woken);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!ends[i]) continue;  // not stored: held back instead
        if (*ends[i] == PassSearches::failed)
            memory.search_waits.try_emplace(ids[i], Wait::waiting);  // one woken already stays so
        else
            memory.search_waits.erase(ids[i]);
    }
}

bool emit_cycle_end(EngineHost& host) {
    if (host.emit) host.emit("library-meta", json::Value::object());
    return true;
}

}  // namespace

bool meta_worker_cycle(EngineHost& host, const WorkerHooks& hooks, WorkerMemory& memory) {
    memory.pause = false;
    const meta::IdentifyOptions options{
        .max_covers = 8, .online = hooks.online ? hooks.online() : true, .fingerprint = true, .artist_fallback = true};
    const int64_t now = host.now_ms();
    // Held albums first once their back-off has passed, whatever the library says of them (the
    // mark "queued" may have been stored where the failure was not); the library's due albums
    // after them, asking for enough to get past those still held.
    std::vector<int64_t> ids;
    for (const auto& [id, held] : memory.held)
        if (held.due_ms <= now && ids.size() < kAlbumsPerCycle) ids.push_back(id);
    for (auto& [id, wait] : memory.search_waits)
        if (wait == WorkerMemory::SearchWait::wake && ids.size() < kAlbumsPerCycle && !memory.held.contains(id)) {
            ids.push_back(id);
            wait = WorkerMemory::SearchWait::woken;
        }
    std::vector<int64_t> due;
    {
        auto lk = host.db.lock();
        due = albums_needing_meta(*lk, now, int64_t(kAlbumsPerCycle + memory.held.size()));
    }
    for (int64_t id : due)
        if (ids.size() < kAlbumsPerCycle && !memory.held.contains(id) &&
            std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    if (ids.empty()) return false;
    for (int64_t id : ids) {
        auto lk = host.db.lock();
        (void)set_meta_state(*lk, id, "queued", host.now_ms());  // ignored: the album is processed anyway
    }
    // The passes overlap while they wait on the services; the cycle ends when both have.
    std::vector<Result<PassSearches>> ends(ids.size());
    {
        std::vector<std::thread> others;
        for (size_t i = 1; i < ids.size(); ++i)
            others.emplace_back(
                [&host, &options, &ends, i, id = ids[i]] { ends[i] = album_meta_pass(host, id, options); });
        ends[0] = album_meta_pass(host, ids.front(), options);
        for (std::thread& t : others) t.join();
    }
    note_searches(memory, ids, ends);
    std::optional<size_t> unstored;  // the first pass whose end could not be stored
    bool full = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ends[i]) {
            memory.held.erase(ids[i]);
            continue;
        }
        hold_back(memory, ids[i], host.now_ms());
        if (!unstored) unstored = i;
        full = full || disk_full(ends[i].error());
    }
    memory.pause = unstored.has_value();
    if (!unstored) {
        if (memory.told_full && hooks.disk_full) hooks.disk_full(false);
        memory.logged = memory.told_full = false;
        return emit_cycle_end(host);
    }
    // Said once until the ends of a cycle are stored again: every later pass would only repeat it.
    if (!memory.logged)
        log::warn(kDesktopTarget, "motor [{}]: {} (no se puede guardar; se reintenta más tarde)", ids[*unstored],
                  ends[*unstored].error().message);
    if (full && !memory.told_full && hooks.disk_full) hooks.disk_full(true);
    memory.logged = true;
    memory.told_full = memory.told_full || full;
    return emit_cycle_end(host);
}

void meta_worker(const WorkerHooks& hooks) {
    WorkerMemory memory;
    bool first = true;
    while (!(hooks.stop && hooks.stop())) {
        if (hooks.paused && hooks.idle_wait && hooks.paused()) {
            hooks.idle_wait(kMetaIdleWait);
            continue;
        }
        bool worked = false;
        {
            std::shared_ptr<EngineHost> host = hooks.host ? hooks.host() : nullptr;
            if (!host) return;
            if (first) {
                // A pass cut off by the end of the program left its album "queued", which is
                // never due: it is looked at again.
                {
                    auto lk = host->db.lock();
                    if (auto r = release_queued_albums(*lk); !r)
                        log::warn(kEngineTarget, "motor: {}", r.error().message);
                }
                // Covers it staged and never placed are left too; the library names none of them.
                if (size_t n = remove_stray_staged_art(host->art_dir))
                    log::info(kEngineTarget, "motor: {} portadas a medio guardar de una ejecución anterior, borradas",
                              n);
                first = false;
            }
            worked = meta_worker_cycle(*host, hooks, memory);
        }
        // The host (and what it stands for) is let go before waiting.
        if ((!worked || memory.pause) && hooks.idle_wait) hooks.idle_wait(kMetaIdleWait);
    }
}

}  // namespace quorvel::core
