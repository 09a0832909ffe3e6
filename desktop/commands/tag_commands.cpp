// Tag editing, as corrections in the library (the default: files untouched, edits travel by
// sync) or written into the files through the verified copy and rescanned.
#include <filesystem>
#include <span>
#include <utility>

#include "base/log.hpp"
#include "core/library/album_evidence.hpp"
#include "core/library/browse.hpp"
#include "core/library/user_ops.hpp"
#include "core/scan/rebuild.hpp"
#include "core/scan/scan.hpp"
#include "core/tags/write.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/threads/scan.hpp"

namespace quorvel::desktop::commands {

namespace {

// The editor's eight text fields: a string sets the field (an empty one clears it), null or a
// missing key leaves it alone.
struct TagEditArgs {
    std::optional<std::string> title, artist, album, album_artist, genre, year, track, disc;
};

struct EditReq {
    std::vector<int64_t> ids;
    TagEditArgs edit;
    bool write_files = false;
};

constexpr auto json_record(json::tag<TagEditArgs>) {
    namespace j = quorvel::json;
    using E = TagEditArgs;
    return j::record<E>("TagEdit", j::optional_defaulted("title", &E::title),
                        j::optional_defaulted("artist", &E::artist), j::optional_defaulted("album", &E::album),
                        j::optional_defaulted("album_artist", &E::album_artist),
                        j::optional_defaulted("genre", &E::genre), j::optional_defaulted("year", &E::year),
                        j::optional_defaulted("track", &E::track), j::optional_defaulted("disc", &E::disc));
}
constexpr auto json_record(json::tag<EditReq>) {
    namespace j = quorvel::json;
    return j::record<EditReq>("EditReq", j::required("ids", &EditReq::ids), j::required("edit", &EditReq::edit),
                              j::required("write_files", &EditReq::write_files));
}

using Field = std::pair<const char*, const std::optional<std::string>*>;

// One track's corrections in one transaction: a string sets the field, an empty one clears it.
Status store_corrections(core::Db& db, const std::string& target, std::span<const Field> fields) {
    auto tx = core::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (const auto& [field, value] : fields) {
        if (!*value) continue;
        std::optional<std::string> v;
        if (!(*value)->empty()) v = **value;
        if (auto r = core::set_correction(db, target, field, std::move(v)); !r) return r;  // rolled back
    }
    return tx->commit();
}

// What of the edit goes into one track's file. The editor sends every field as it shows it,
// changed or not; a field the file has no tag of, sent just as the library shows it, is left
// out. Such a value is one the library made (a folder album's name from its folder, an artist or
// a title from the file name) or took from a correction, and as a tag it would change how the
// library groups the song: the folder album's name written as an album tag puts the song in an
// album of that name apart from the folder's other untagged songs. Without the file's tags (the
// row is gone) the whole edit is written.
core::TagEdit edit_for_file(const TagEditArgs& e, const core::Track& shown, const std::optional<core::RawTags>& raw) {
    core::TagEdit edit{e.title, e.artist, e.album, e.album_artist, e.genre, e.year, e.track, e.disc, std::nullopt};
    if (!raw) return edit;
    const auto keep_tagless = [](std::optional<std::string>& field, bool tagged, const std::string& as_shown) {
        if (!tagged && field == as_shown) field.reset();
    };
    keep_tagless(edit.title, raw->title.has_value(), shown.title);
    keep_tagless(edit.artist, raw->artist.has_value(), shown.artist);
    keep_tagless(edit.album, raw->album.has_value(), shown.album);
    keep_tagless(edit.album_artist, raw->album_artist.has_value(), shown.album_artist);
    keep_tagless(edit.genre, raw->genre.has_value(), shown.genre);
    keep_tagless(edit.year, raw->year.has_value(), shown.year ? std::to_string(*shown.year) : std::string());
    return edit;
}

}  // namespace

CommandResult tag_edit(Call& c) {
    QV_ARG(req, EditReq, "req");
    std::vector<core::Track> list;
    std::vector<std::optional<core::RawTags>> raw;  // file mode: each track's own tags
    {
        auto lk = c.st.db.lock();
        list = core::tracks_by_id_list(*lk, req.ids);
        if (req.write_files)
            for (const auto& t : list) raw.push_back(core::track_raw_tags(*lk, t.id));
    }
    const TagEditArgs& e = req.edit;
    int64_t ok = 0;
    json::Value::Array failed;

    if (req.write_files) {
        std::vector<std::filesystem::path> folders;
        for (size_t i = 0; i < list.size(); ++i) {
            const core::Track& t = list[i];
            auto r = core::write_file_tags(t.path, edit_for_file(e, t, raw[i]));
            if (r)
                ++ok;
            else
                failed.push_back(json::Value(t.path + ": " + r.error().message));
            folders.push_back(std::filesystem::path(t.path).parent_path());
        }
        // The rescan runs on a connection of its own so the long scan never holds the shared one.
        auto db = core::open_library(c.st.data_dir / "library.db");
        if (!db) return answer_error(db.error().message);
        // The files are written either way; the library shows their new tags after the next scan.
        if (auto scanned = core::scan_folders(*db, folders, [](uint64_t, uint64_t) {}); !scanned)
            log::warn("quorvel_desktop::commands", "tag_edit: no se pueden releer las carpetas: {}",
                      scanned.error().message);
    } else {
        const Field fields[] = {{"title", &e.title}, {"artist", &e.artist},
                                {"album", &e.album}, {"album_artist", &e.album_artist},
                                {"genre", &e.genre}, {"year", &e.year}};
        // The corrections are written on a connection of the edit's own, one track's in one
        // short transaction, and the other writers of the program go first between two tracks.
        // Under the library lock, taken again for each track, a main-thread command that
        // waited for it seldom got it in between (the lock is not fair) and waited for the run.
        auto own = core::open_library(c.st.data_dir / "library.db");
        if (!own) return answer_error(own.error().message);
        // A track counts as done only when all of its corrections were stored; they are stored
        // together or not at all, and a failure is reported beside the track's path.
        for (const auto& t : list) {
            std::string target = "t:" + t.tkey;
            Status stored = store_corrections(*own, target, fields);
            if (stored)
                ++ok;
            else
                failed.push_back(json::Value(t.path + ": " + stored.error().message));
            core::yield_to_waiting_writers(*own);
        }
        // Like the file mode's rescan, the rebuild runs on a connection of its own: on the shared
        // one it held the library lock for seconds and froze every main-thread command.
        auto r = rebuild_on_own_connection(c.st);
        if (!r) return answer_error(r.error().message);
    }

    emit_event(c.st, "library", json::Value::object());
    json::Value out = json::Value::object();
    out["ok"] = ok;
    out["failed"] = json::Value(std::move(failed));
    return answer_value(out);
}

}  // namespace quorvel::desktop::commands
