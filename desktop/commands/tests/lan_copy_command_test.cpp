// Bringing songs from another computer of the group: a real LAN server on 127.0.0.1 over a
// library of real audio files, and the two commands as the page calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "core/library/kv.hpp"
#include "desktop/commands/tests/commands_fixture.hpp"
#include "sync/lan/router.hpp"
#include "sync/lan/server.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The other computer: its library, its files and its LAN server.
struct Peer {
    quorvel::testing::TempDir dir;
    Guarded<core::Db> db;
    sync::lan::LanState state;
    std::unique_ptr<sync::lan::LanServer> server;
    sync::Key32 key{};

    Peer() {
        key.fill(9);
        *db.lock() = core::open_library(dir / "library.db").value();
        EXPECT_TRUE(core::kv_set(*db.lock(), "device_id", "5e7e5e7e5e7e5e7e"));
        sync::lan::LanSettings s;
        s.sync_mode = "lan";
        s.device_name = "Salón";
        s.key = key;
        state = sync::lan::lan_state_new(db, s, "5e7e5e7e5e7e5e7e", dir.path, "test");
    }
    void start() {
        auto srv = sync::lan::LanServer::start(sync::lan::lan_router(state), sync::lan::LanListen{"127.0.0.1", 0});
        ASSERT_TRUE(srv) << srv.error().message;
        server = std::move(*srv);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(server->port()); }
    void song(const std::string& file, const std::string& tkey, const std::string& title, const std::string& artist,
              const std::string& album, std::optional<int> track, const std::string& codec) {
        const fs::path p = dir / "music" / file;
        fs::create_directories(p.parent_path());
        make_audio(p, 1.0, title, artist, album, track.value_or(1));
        auto lk = db.lock();
        auto st =
            lk->prepare_uncached(
                  "INSERT INTO tracks(path, folder, root, file_name, size, mtime, title, artist, album, tkey, codec, "
                  "t_track, duration_ms, added_at, scanned_at) VALUES(?,?,?,?,?,1,?,?,?,?,?,?,1000,1,1)")
                .value();
        st.bind_all(p.string(), p.parent_path().string(), (dir / "music").string(), file, int64_t(fs::file_size(p)),
                    title, artist, album, tkey, codec, track ? std::optional<int64_t>(*track) : std::nullopt);
        EXPECT_TRUE(st.step());
    }
};

}  // namespace

TEST(LanCopyCommands, BringsTheSongsThisLibraryLacksIntoArtistAndAlbumFolders) {
    Peer peer;
    peer.song("a.flac", "t1aaa", "Army of Me", "Björk", "Post", 3, "FLAC");
    peer.song("b.mp3", "t1bbb", "AC/DC: Live?", "", "", std::nullopt, "MP3");
    peer.song("c.flac", "t1ccc", "Here already", "Someone", "Album", 1, "FLAC");
    peer.start();
    Lib lib;
    Lib::Row here;
    here.path = "/music/here.flac";
    here.tkey = "t1ccc";
    lib.track(here);
    const std::string args = R"({"peer":")" + peer.address() + R"("})";
    EXPECT_EQ(lib.err("lan_missing", args), "not_joined");
    {
        auto lk = lib.st->sync.lock();
        lk->sync_key = SyncKey{};
        lk->sync_key->fill(9);
    }
    auto missing = lib.call("lan_missing", args);
    ASSERT_TRUE(missing) << missing.error();
    auto items = json::parse(*missing).value();
    ASSERT_EQ(items.as_array().size(), 2u) << *missing;
    EXPECT_EQ(items.as_array()[0].find("tkey")->as_string(), "t1aaa");

    const fs::path dest = lib.dir / "Copied";
    const std::string copy_args =
        R"({"peer":")" + peer.address() + R"(","items":)" + *missing + R"(,"dest":")" + dest.string() + R"("})";
    EXPECT_EQ(lib.call("lan_copy", copy_args).value_or("?"), "2");
    EXPECT_EQ(bytes_of(dest / "Björk/Post/03 Army of Me.flac"), bytes_of(peer.dir / "music/a.flac"));
    EXPECT_EQ(bytes_of(dest / "Unknown/Singles/AC_DC_ Live_.mp3"), bytes_of(peer.dir / "music/b.mp3"));
    auto copy_events = recorder(*lib.st).named("copy");
    ASSERT_EQ(copy_events.size(), 2u);
    EXPECT_EQ(json::print(copy_events[0]), R"({"done":1,"total":2})");
    EXPECT_EQ(json::print(copy_events[1]), R"({"done":2,"total":2})");
    // Nothing but the two songs arrived: no part or temporary file stays behind.
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(dest)) n += e.is_regular_file();
    EXPECT_EQ(n, 2u);

    // Again: both exist, nothing is fetched or reported, the files stay as they are.
    recorder(*lib.st).clear();
    EXPECT_EQ(lib.call("lan_copy", copy_args).value_or("?"), "0");
    EXPECT_TRUE(recorder(*lib.st).named("copy").empty());

    // A peer of another group refuses the signature; a malformed list fails before anything runs.
    {
        auto lk = lib.st->sync.lock();
        lk->sync_key->fill(1);
    }
    EXPECT_FALSE(lib.call("lan_missing", args));
    EXPECT_EQ(lib.err("lan_copy", R"({"peer":"x","items":[{"tkey":1}],"dest":"/tmp"})")
                  .rfind("invalid args `items` for command `lan_copy`: ", 0),
              0u);
}
