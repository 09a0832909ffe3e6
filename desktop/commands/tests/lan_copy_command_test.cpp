// Bringing songs from another computer of the group: a real LAN server on 127.0.0.1 over a
// library of real audio files, and the two commands as the page calls them.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "core/library/kv.hpp"
#include "desktop/commands/tests/commands_fixture.hpp"
#include "sync/keys/crypto.hpp"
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
        row(p, tkey, title, artist, album, track, codec);
    }
    // A track of the library for a file that is there already.
    void row(const fs::path& p, const std::string& tkey, const std::string& title, const std::string& artist,
             const std::string& album, std::optional<int> track, const std::string& codec) {
        const std::string file = p.filename().string();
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
    EXPECT_EQ(lib.call("lan_copy", copy_args).value_or("?"), R"({"copied":2,"failed":[]})");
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
    EXPECT_EQ(lib.call("lan_copy", copy_args).value_or("?"), R"({"copied":0,"failed":[]})");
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

namespace {

// A copy as the page asks for it, with the sync key of the peer's group.
std::string copy_call(Lib& lib, const std::string& address, const std::string& items_json, const fs::path& dest) {
    {
        auto lk = lib.st->sync.lock();
        lk->sync_key = SyncKey{};
        lk->sync_key->fill(9);
    }
    auto r = lib.call(
        "lan_copy", R"({"peer":")" + address + R"(","items":)" + items_json + R"(,"dest":")" + dest.string() + R"("})");
    return r ? *r : "error: " + r.error();
}

std::string catalog_item_json(const std::string& tkey, const std::string& title, const std::string& codec) {
    json::Value v = json::Value::object();
    v["tkey"] = tkey;
    v["title"] = title;
    v["artist"] = "Artist";
    v["album"] = "Album";
    v["akey"] = "";
    v["duration_ms"] = json::Value(int64_t(1000));
    v["size"] = json::Value(int64_t(10));
    v["codec"] = codec;
    return json::print(v);
}

size_t entries_below(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        n += !it->is_directory();
    return n;
}

}  // namespace

// Songs whose names are as long as a file's name may be are copied (the download's own hidden
// name fits beside them, whatever their length); one whose name is too long for any file system
// is named with why. Names of 229 to 255 bytes, one of them of 120 two-byte letters, and one of
// 256 bytes.
TEST(LanCopyCommands, SongsWithTheLongestNamesAreCopiedAndOneTooLongIsNamed) {
    Peer peer;
    std::vector<std::pair<std::string, std::string>> songs;  // title, codec: the file name's length below
    for (size_t n = 229; n <= 249; n += 2) songs.emplace_back(std::string(n - 4, 'a'), "MP3");  // n bytes with ".mp3"
    std::string e120;
    for (int i = 0; i < 120; ++i) e120 += "é";
    songs.emplace_back(e120, "MP3");  // 244 bytes
    // 255 bytes, a two-byte letter where the hidden name's cut falls.
    std::string longest = std::string(218, 'b');
    for (int i = 0; i < 16; ++i) longest += "é";
    songs.emplace_back(longest, "FLAC");
    songs.emplace_back(std::string(252, 'c'), "MP3");  // 256 bytes
    std::string items = "[";
    for (size_t i = 0; i < songs.size(); ++i) {
        const fs::path file = peer.dir / "music" / ("song" + std::to_string(i) + ".mp3");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "the bytes of song " << i;
        const std::string tkey = "t1long" + std::to_string(i);
        peer.row(file, tkey, songs[i].first, "Artist", "Album", std::nullopt, songs[i].second);
        items += (i ? "," : "") + catalog_item_json(tkey, songs[i].first, songs[i].second);
    }
    items += "]";
    peer.start();
    Lib lib;
    const fs::path dest = lib.dir / "Copied";
    const std::string answer = copy_call(lib, peer.address(), items, dest);
    auto r = json::parse(answer);
    ASSERT_TRUE(r && r->is_object()) << answer;
    EXPECT_EQ(json::print(*r->find("copied")), "13") << answer;
    ASSERT_EQ(r->find("failed")->as_array().size(), 1u) << answer;
    const json::Value& failed = r->find("failed")->as_array()[0];
    EXPECT_EQ(failed.find("title")->as_string(), songs.back().first);
    EXPECT_EQ(failed.find("reason")->as_string(), "name_too_long");
    for (size_t i = 0; i + 1 < songs.size(); ++i) {
        const fs::path target =
            dest / "Artist" / "Album" / (songs[i].first + (songs[i].second == "FLAC" ? ".flac" : ".mp3"));
        EXPECT_EQ(bytes_of(target), "the bytes of song " + std::to_string(i)) << target.filename().string().size();
    }
    EXPECT_EQ(entries_below(dest), 13u);  // the songs alone: no hidden download stays
}

// A giver that answers with a redirect, however well it proves it belongs to the group, gives
// no song: the page of the redirect is not put in place, and the copy says why.
TEST(LanCopyCommands, ARedirectIsNotASong) {
    httplib::Server giver;
    giver.Get(R"(/lan/v1/file/.*)", [](const httplib::Request& req, httplib::Response& res) {
        sync::Key32 k;
        k.fill(9);
        res.set_header("x-qvl-proof", sync::lan_server_proof(sync::lan_key(k), req.get_header_value("x-qvl-auth")));
        res.set_redirect("http://127.0.0.1:9/elsewhere.mp3", 302);
        res.set_content("<html>moved</html>", "text/html");
    });
    const int port = giver.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { giver.listen_after_bind(); });  // it listens from the bind on
    Lib lib;
    const fs::path dest = lib.dir / "Copied";
    const std::string answer = copy_call(lib, "127.0.0.1:" + std::to_string(port),
                                         "[" + catalog_item_json("t1moved", "Moved", "MP3") + "]", dest);
    giver.stop();
    serving.join();
    auto r = json::parse(answer);
    ASSERT_TRUE(r && r->is_object()) << answer;
    EXPECT_EQ(json::print(*r->find("copied")), "0") << answer;
    ASSERT_EQ(r->find("failed")->as_array().size(), 1u) << answer;
    const json::Value& failed = r->find("failed")->as_array()[0];
    EXPECT_EQ(failed.find("title")->as_string(), "Moved");
    EXPECT_EQ(failed.find("reason")->as_string(), "redirected");
    EXPECT_EQ(failed.find("error")->as_string(), "HTTP status redirection (302 Found) for url (http://127.0.0.1:" +
                                                     std::to_string(port) + "/lan/v1/file/t1moved)");
    EXPECT_EQ(entries_below(dest), 0u);
}

// The peer's own refusals of a song, each named with why: one it no longer has, and every song
// while it does not share its files.
TEST(LanCopyCommands, SongsThePeerRefusesAreNamedWithWhy) {
    Peer peer;
    const fs::path file = peer.dir / "music" / "here.mp3";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "here";
    peer.row(file, "t1here", "Here", "Artist", "Album", std::nullopt, "MP3");
    peer.start();
    Lib lib;
    const std::string items =
        "[" + catalog_item_json("t1gone", "Gone", "MP3") + "," + catalog_item_json("t1here", "Here", "MP3") + "]";
    auto reasons = [](const std::string& answer) {
        std::vector<std::string> out;
        auto r = json::parse(answer);
        if (!r || !r->is_object() || !r->find("failed")) return std::vector<std::string>{answer};
        for (const auto& f : r->find("failed")->as_array())
            out.push_back(f.find("title")->as_string() + ": " + f.find("reason")->as_string());
        return out;
    };
    EXPECT_EQ(reasons(copy_call(lib, peer.address(), items, lib.dir / "A")),
              std::vector<std::string>{"Gone: not_found"});
    {
        auto lk = peer.state.settings->lock();
        lk->serve_files = false;
    }
    EXPECT_EQ(reasons(copy_call(lib, peer.address(), items, lib.dir / "B")),
              (std::vector<std::string>{"Gone: files_off", "Here: files_off"}));
    EXPECT_FALSE(fs::exists(lib.dir / "B"));
}
