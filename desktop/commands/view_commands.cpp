// The library views. They only read, through one of the state's read connections
// (read_library) held around their queries, so that the main thread's commands never wait for
// them at the library lock; each encodes after letting go of it (album, artist and genre write
// their text while holding it). The context panel's few short reads stay on the shared
// connection: it waits on the network between them.
#include <algorithm>
#include <filesystem>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "core/library/best_copy.hpp"
#include "core/library/browse.hpp"
#include "core/library/folders.hpp"
#include "core/library/lookup.hpp"
#include "core/library/routines.hpp"
#include "core/library/search.hpp"
#include "core/library/stats.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/records/records.hpp"
#include "meta/sources/collect.hpp"
#include "meta/sources/context.hpp"
#include "meta/sources/lyrics.hpp"

namespace quorvel::desktop::commands {

namespace {

// Room for a track's text, about 600 bytes, so that a long list is written without copies.
constexpr size_t kTrackTextBytes = 700;

}  // namespace

CommandResult library_stats(Call& c) {
    core::LibraryOverview o;
    {
        auto lk = read_library(c.st);
        o = core::library_overview(*lk);
    }
    // A running scan will queue albums for the metadata pass: show it as pending already.
    if (c.st.scanning.load()) o.art_pending = std::max<int64_t>(o.art_pending, 1);
    return answer(o);
}

CommandResult albums(Call& c) {
    QV_ARG(sort, std::string, "sort");
    QV_ARG(singles, bool, "singles");
    QV_ARG(offset, int64_t, "offset");
    QV_ARG(limit, int64_t, "limit");
    std::vector<core::Album> rows;
    {
        auto lk = read_library(c.st);
        rows = core::list_albums(*lk, sort, singles, offset, limit);
    }
    return answer(rows);
}

CommandResult album(Call& c) {
    QV_ARG(id, int64_t, "id");
    // The object as its value prints, keys in byte order.
    json::Writer w;
    {
        auto lk = read_library(c.st);
        auto a = core::get_album(*lk, id);
        const std::vector<core::Track> tracks = core::album_tracks(*lk, id);
        w.reserve(256 + tracks.size() * kTrackTextBytes);
        w.begin_object();
        w.key("album");
        if (a)
            json::write_in_key_order(w, *a);
        else
            w.null();
        w.key("tracks");
        write_list_in_key_order(w, tracks);
        w.end_object();
    }
    return w.take();
}

CommandResult tracks(Call& c) {
    QV_ARG(sort, std::string, "sort");
    QV_ARG(offset, int64_t, "offset");
    QV_ARG(limit, int64_t, "limit");
    std::vector<core::Track> rows;
    {
        auto lk = read_library(c.st);
        rows = core::list_tracks(*lk, sort, offset, limit);
    }
    return answer(rows);
}

CommandResult tracks_by_ids(Call& c) {
    QV_ARG(ids, std::vector<int64_t>, "ids");
    std::vector<core::Track> rows;
    {
        auto lk = read_library(c.st);
        rows = core::tracks_by_id_list(*lk, ids);
    }
    return answer(rows);
}

CommandResult artists(Call& c) {
    std::vector<core::ArtistRow> rows;
    {
        auto lk = read_library(c.st);
        rows = core::list_artists(*lk);
    }
    return answer(rows);
}

CommandResult artist(Call& c) {
    QV_ARG(name, std::string, "name");
    // The object as its value prints, keys in byte order.
    json::Writer w;
    {
        auto lk = read_library(c.st);
        const std::vector<core::Album> albums = core::albums_by_artist(*lk, name);
        const std::vector<core::Track> tracks = core::artist_tracks(*lk, name);
        w.reserve(256 + albums.size() * 300 + tracks.size() * kTrackTextBytes);
        w.begin_object();
        w.key("albums");
        write_list_in_key_order(w, albums);
        w.key("tracks");
        write_list_in_key_order(w, tracks);
        w.end_object();
    }
    return w.take();
}

CommandResult genres(Call& c) {
    std::vector<core::GenreRow> rows;
    {
        auto lk = read_library(c.st);
        rows = core::list_genres(*lk);
    }
    return answer(rows);
}

CommandResult genre(Call& c) {
    QV_ARG(name, std::string, "name");
    // A genre can hold a tenth of the library: each track is written out as it is read, into
    // room made once (pages of it that stay unused cost nothing), instead of as a list of
    // records encoded afterwards. The text is the one the list would give.
    json::Writer w;
    w.begin_array();
    {
        auto lk = read_library(c.st);
        const std::vector<int64_t> ids = core::genre_track_ids(*lk, name);
        w.reserve(ids.size() * kTrackTextBytes + 2);
        core::each_track_in_order(*lk, ids, [&](const core::Track& t) { json::write(w, t); });
    }
    w.end_array();
    return w.take();
}

CommandResult genre_ids(Call& c) {
    QV_ARG(name, std::string, "name");
    // The genre's songs as the `genre` command lists them, by id only, and their whole length:
    // a page that shows a genre of tens of thousands of songs asks for the rows in view alone
    // (tracks_by_ids) and never parses every row.
    std::vector<int64_t> ids;
    int64_t duration_ms = 0;
    {
        auto lk = read_library(c.st);
        ids = core::genre_track_ids(*lk, name);
        core::each_track_in_order(*lk, ids, [&](const core::Track& t) { duration_ms += t.duration_ms; });
    }
    json::Writer w;
    w.reserve(64 + ids.size() * 12);
    w.begin_object();
    w.key("duration_ms");
    json::write(w, duration_ms);
    w.key("ids");
    json::write(w, ids);
    w.end_object();
    return w.take();
}

CommandResult folder(Call& c) {
    QV_ARG(path, std::string, "path");
    core::FolderTree tree;
    {
        auto lk = read_library(c.st);
        tree = core::folder_tree(*lk, path);
    }
    // The object as its value prints, keys in byte order.
    json::Writer w;
    w.reserve(256 + tree.dirs.size() * 200 + tree.tracks.size() * kTrackTextBytes);
    w.begin_object();
    w.key("dirs");
    write_list_in_key_order(w, tree.dirs);
    w.key("tracks");
    write_list_in_key_order(w, tree.tracks);
    w.end_object();
    return w.take();
}

CommandResult search(Call& c) {
    QV_ARG(q, std::string, "q");
    core::SearchResult r;
    {
        auto lk = read_library(c.st);
        r = core::search_all(*lk, q);
    }
    return answer(r);
}

CommandResult duplicates(Call& c) {
    std::vector<core::DuplicateGroup> groups;
    {
        auto lk = read_library(c.st);
        groups = core::find_duplicates(*lk);
    }
    return answer(groups);
}

CommandResult duplicate_ids(Call& c) {
    // The groups as the `duplicates` command lists them, each with what its heading shows and its
    // copies by id only: a page that shows tens of thousands of groups parses this small answer
    // and asks for the rows in view alone (tracks_by_ids). The object as its value would print,
    // keys in byte order.
    std::vector<core::DuplicateGroup> groups;
    {
        auto lk = read_library(c.st);
        groups = core::find_duplicates(*lk);
    }
    json::Writer w;
    w.reserve(2 + groups.size() * 96);
    w.begin_array();
    for (const auto& g : groups) {
        w.begin_object();
        w.key("artist");
        json::write(w, g.artist);
        w.key("best");
        json::write(w, g.best);
        w.key("ids");
        w.begin_array();
        for (const auto& t : g.tracks) json::write(w, t.id);
        w.end_array();
        w.key("title");
        json::write(w, g.title);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

CommandResult quality(Call& c) {
    core::QualityStats q;
    {
        auto lk = read_library(c.st);
        q = core::quality_stats(*lk);
    }
    return quality_stats_json(q);
}

std::filesystem::path lrc_path_for(const std::string& track_path) {
    std::filesystem::path p(track_path);
    p.replace_extension("lrc");
    return p;
}

CommandResult context(Call& c) {
    QV_ARG(track, int64_t, "track");
    ContextResult out;
    std::optional<core::Track> row;
    {
        auto lk = c.st.db.lock();
        row = core::track_by_id(*lk, track);
    }
    if (!row) return answer(out);
    const std::string language = ui_language(c.st);

    // Lyrics kept beside the music file win over lyrics stored in its tags.
    auto sidecar = read_file(lrc_path_for(row->path));
    if (sidecar && is_valid_utf8(*sidecar)) {
        out.lines = meta::parse_lrc(*sidecar);
        out.lyrics = meta::LyricsResult{"LRC", *sidecar, std::nullopt, 0.0, false};
    } else {
        std::optional<std::string> stored;
        {
            auto lk = c.st.db.lock();
            // Lyrics that cannot be read are shown as none: the panel stays usable.
            stored = core::track_lyrics(*lk, track).value_or(std::nullopt);
        }
        if (stored) {
            out.lines = meta::parse_lrc(*stored);
            out.lyrics = meta::LyricsResult{"tags", std::nullopt, *stored, 0.0, false};
        }
    }

    std::string network;
    {
        auto lk = c.st.settings.lock();
        network = lk->network;
    }
    if (network == "never" || row->artist.empty() || !c.st.sources) return answer(out);
    const meta::Sources& sources = *c.st.sources;

    if (!out.lyrics) {
        out.lyrics = meta::lrclib_lyrics(sources, {row->artist, row->title, row->album, row->duration_ms});
        if (out.lyrics && out.lyrics->synced) out.lines = meta::parse_lrc(*out.lyrics->synced);
    }

    meta::ArtistContext artist = meta::artist_context(sources, row->artist, language);
    out.artist_mbid = std::move(artist.artist_mbid);
    out.bio = std::move(artist.bio);
    out.photo = std::move(artist.photo);
    if (artist.release_groups) {
        std::vector<core::Album> mine;
        {
            auto lk = c.st.db.lock();
            // A library that cannot be read marks nothing as owned; the list still shows.
            mine = core::albums_by_artist(*lk, row->artist);
        }
        std::vector<core::DiscographyEntry> entries;
        entries.reserve(artist.release_groups->size());
        for (auto& g : *artist.release_groups)
            entries.push_back({std::move(g.id), std::move(g.title), std::move(g.primary_type), g.year});
        json::Value list = core::discography_json(entries, meta::album_title_keys(mine));
        out.discography = std::move(list.as_array());
    }
    return answer(out);
}

}  // namespace quorvel::desktop::commands
