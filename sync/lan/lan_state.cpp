/*
 * Turns file transfer events into JSON for the page, opens a second connection to the library's
 * file, and builds the state that the LAN routes share. A new state has a non-null handle in every
 * shared member, with callbacks that do nothing, so a route can lock or call them without a null
 * check. The settings are read by copying them out under their lock, so callers never hold a
 * reference into the guarded value.
 */
#include "sync/lan/lan_state.hpp"

#include <sqlite3.h>

#include "base/json/json.hpp"
#include "base/overload.hpp"

namespace quorvel::sync::lan {

// The "kind" member tells the page which event it has; a FileSent with fid 7 ends in
// "kind":"sent", its device and "fid":7. One lambda per alternative makes std::visit fail to
// compile if FileEvent gains a type that is not handled here.
std::string write_file_event(const FileEvent& e) {
    json::Writer w;
    w.begin_object();
    auto text = [&](std::string_view k, const std::string& v) {
        w.key(k);
        w.string(v);
    };
    auto uns = [&](std::string_view k, uint64_t v) {
        w.key(k);
        w.unsigned_integer(v);
    };
    std::visit(Overload{
                   [&](const FilePaired& p) {
                       text("kind", "paired");
                       text("device", p.device);
                       text("name", p.name);
                   },
                   [&](const FilePlanned& p) {
                       text("kind", "plan");
                       text("device", p.device);
                       uns("upload", p.upload);
                       uns("download", p.download);
                   },
                   [&](const FileProgress& p) {
                       text("kind", "progress");
                       text("device", p.device);
                       text("rel", p.rel);
                       uns("have", p.have);
                       uns("size", p.size);
                   },
                   [&](const FileReceived& p) {
                       text("kind", "received");
                       text("device", p.device);
                       text("rel", p.rel);
                       text("path", p.path);
                   },
                   [&](const FileSent& p) {
                       text("kind", "sent");
                       text("device", p.device);
                       w.key("fid");
                       w.integer(p.fid);
                   },
               },
               e);
    w.end_object();
    return w.take();
}

Result<std::filesystem::path> library_file(Guarded<core::Db>& shared) {
    std::filesystem::path file;
    {
        // The name belongs to the connection, so it is copied into `file` before the lock is
        // released.
        auto db = shared.lock();
        // The name SQLite opened the file under; none for an in-memory library.
        if (const char* name = sqlite3_db_filename(db->raw(), "main"); name && *name) file = name;
    }
    if (file.empty()) return fail("the library has no file to open again");
    return file;
}

// The shared lock is already released when the file is opened, so a slow open does not hold up its
// users.
Result<core::Db> open_own_library(Guarded<core::Db>& shared) {
    auto file = library_file(shared);
    if (!file) return std::unexpected(file.error());
    return core::open_library(*file);
}

LanSettings LanState::settings_copy() const {
    auto lk = settings->lock();
    return *lk;
}

Key32 LanState::key() const {
    auto lk = settings->lock();
    return lk->key;
}

LanState lan_state_new(Guarded<core::Db>& db, LanSettings settings, std::string device_id,
                       std::filesystem::path data_dir, std::string version) {
    LanState st;
    st.device_id = std::move(device_id);
    st.platform = std::string(kPlatform);
    st.version = std::move(version);
    st.data_dir = std::move(data_dir);
    // Only the address is kept, so `db` must outlive this state and its clones.
    st.db = &db;
    st.settings = std::make_shared<Guarded<LanSettings>>(std::move(settings));
    st.on_now_playing = std::make_shared<std::function<void(NowPlaying)>>([](NowPlaying) {});
    st.on_file_event = std::make_shared<std::function<void(FileEvent)>>([](FileEvent) {});
    st.on_merged = std::make_shared<std::function<void()>>([] {});
    st.pairing = std::make_shared<Guarded<std::optional<PairSession>>>();
    return st;
}

}  // namespace quorvel::sync::lan
