// The cover-art commands over a real library file, real pictures made by ffmpeg and, for a
// remote candidate, the metadata client's own cache seeded with the picture (offline).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/library/folders.hpp"
#include "desktop/commands/tests/commands_fixture.hpp"
#include "desktop/threads/meta_worker.hpp"
#include "meta/art/image.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/sources.hpp"

namespace quorvel::desktop::test {
namespace {

namespace fs = std::filesystem;

std::string picture_file(const fs::path& p, const std::string& colour = "red") {
    fs::create_directories(p.parent_path());
    const std::string cmd =
        "ffmpeg -loglevel error -y -f lavfi -i color=" + colour + ":s=64x48 -frames:v 1 '" + p.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ArtCommands, CandidatesOfAnAlbum) {
    Lib lib;
    EXPECT_EQ(json::print(lib.ok("art_candidates", R"({"album":77})")), R"({"album":null,"candidates":[]})");
    const int64_t a = lib.album("Blue", 2001);
    lib.run(
        "INSERT INTO art_candidates(album_id, rank, source, url, title, score, kind) "
        "VALUES(?,1,'folder','file:/m/c.jpg',NULL,40,NULL)",
        {a});
    lib.run(
        "INSERT INTO art_candidates(album_id, rank, source, url, title, score, kind) "
        "VALUES(?,0,'deezer','https://x/y.jpg','Blue',90,'Front')",
        {a});
    json::Value v = lib.ok("art_candidates", "{\"album\":" + std::to_string(a) + "}");
    EXPECT_EQ(json::print(v["candidates"]),
              R"([{"kind":"Front","score":90,"source":"deezer","title":"Blue","url":"https://x/y.jpg"},)"
              R"({"kind":null,"score":40,"source":"folder","title":null,"url":"file:/m/c.jpg"}])");
    EXPECT_EQ(v["album"]["title"].as_string(), "Blue");
}

TEST(ArtCommands, ChooseFileEmbeddedAndRemote) {
    Lib lib;
    const fs::path music = lib.dir / "music";
    {
        auto lk = lib.st->db.lock();
        ASSERT_TRUE(core::add_library_folder(*lk, music.string(), 1));
    }
    const int64_t a = lib.album("Blue", 2001);
    const std::string id = std::to_string(a);
    picture_file(music / "Blue" / "cover.png");
    const auto choose = [&](const std::string& url) {
        return lib.call("art_choose", "{\"album\":" + id + ",\"url\":" + json::print(json::Value(url)) + "}");
    };

    ASSERT_TRUE(choose("file:" + (music / "Blue" / "cover.png").string()));
    EXPECT_EQ(lib.scalar("SELECT art_rev FROM albums WHERE id=" + id), 1);
    EXPECT_EQ(lib.scalar("SELECT art_score FROM albums WHERE id=" + id), 100);
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM albums WHERE art_status='user' AND art_source='user' AND id=" + id), 1);
    EXPECT_TRUE(fs::exists(lib.dir / "art" / (id + ".jpg")));
    EXPECT_TRUE(fs::exists(lib.dir / "art" / (id + "-s.jpg")));
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM corrections"), 0);  // only remote choices travel
    EXPECT_EQ(recorder(*lib.st).named("art").size(), 1u);

    // Refused texts and missing pictures change nothing.
    EXPECT_EQ(lib.err("art_choose", "{\"album\":" + id + ",\"url\":\"file:/etc/hostname\"}"), "imagen no disponible");
    EXPECT_EQ(lib.err("art_choose", "{\"album\":" + id + ",\"url\":\"https://evil.example/x.jpg\"}"),
              "imagen no disponible");
    const fs::path song = music / "Blue" / "1.flac";
    make_audio(song, 1.0, "One");
    lib.track({.path = song.string(), .album_id = a});
    EXPECT_EQ(lib.err("art_choose", "{\"album\":" + id + ",\"url\":\"embedded:" + song.string() + "#3\"}"),
              "sin imagen");
    EXPECT_EQ(lib.scalar("SELECT art_rev FROM albums WHERE id=" + id), 1);

    // A remote candidate from the client's cache; the choice is kept as the user's correction.
    quorvel::testing::TempDir cache;
    const std::string url = "https://cdns-images.dzcdn.net/images/cover/abc/500x500-000000-80-0-0.jpg";
    ASSERT_TRUE(
        meta::write_cache_entry(cache.path, url, meta::kImageExt, picture_file(lib.dir / "remote.jpg", "blue")));
    lib.st->sources = meta::Sources::make(meta::http_client_new(cache.path, true), std::nullopt, "US");
    ASSERT_TRUE(choose(url));
    EXPECT_EQ(lib.scalar("SELECT art_rev FROM albums WHERE id=" + id), 2);
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM corrections WHERE target='a:a' AND field='art' AND origin='user'"), 1);
    // Not cached: the offline client's miss is the answer.
    const auto miss =
        lib.err("art_choose", "{\"album\":" + id + ",\"url\":\"https://cdns-images.dzcdn.net/other.jpg\"}");
    EXPECT_TRUE(miss.starts_with("offline cache miss: ")) << miss;
}

TEST(ArtCommands, FixAllQueuesUnsettledAlbumsAndWakesTheWorkerOnce) {
    Lib lib;
    const int64_t a = lib.album("A", std::nullopt), b = lib.album("B", std::nullopt), c = lib.album("C", std::nullopt);
    lib.run("UPDATE albums SET meta_state='done', meta_tries=3");
    lib.run("UPDATE albums SET art_status='user' WHERE id=?", {b});
    lib.run("UPDATE albums SET art_status='rejected' WHERE id=?", {c});
    EXPECT_EQ(lib.ok("art_fix_all").as_double(), 1.0);
    EXPECT_EQ(
        lib.scalar("SELECT count(*) FROM albums WHERE meta_state='new' AND meta_tries=0 AND id=" + std::to_string(a)),
        1);
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM albums WHERE meta_state='done'"), 2);
    // Two wakes while the worker is busy end one idle wait, not two.
    lib.st->meta_wake.notify();
    EXPECT_TRUE(lib.st->meta_wake.wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(lib.st->meta_wake.wait_for(std::chrono::milliseconds(0)));

    // Embedding needs a cover file.
    EXPECT_EQ(lib.err("art_embed", "{\"album\":" + std::to_string(a) + "}"), "sin portada");
    // Research of an album that is gone is simply done.
    lib.st->sources = meta::Sources::make(meta::http_client_new(std::nullopt, true), std::nullopt, "US");
    EXPECT_EQ(*lib.call("art_research", R"({"album":999})"), "null");
}

// The album pass writes its cover state and puts its files in place. A choice of the user that
// lands between the two (held there: the library's trigger on the pass's write waits until the
// user's picture is on disk) ends with the user's state and the user's picture as the album's
// files, and nothing staged left.
TEST(ArtCommands, AChoiceBetweenThePassWriteAndItsFilesKeepsTheUsersPicture) {
    Lib lib;
    const fs::path music = lib.dir / "music", art = lib.dir / "art";
    {
        auto lk = lib.st->db.lock();
        ASSERT_TRUE(core::add_library_folder(*lk, music.string(), 1));
    }
    const int64_t a = lib.album("Blue", 2001);
    const std::string id = std::to_string(a);
    make_audio(music / "Blue" / "1.flac", 1.0, "One");
    lib.track({.path = (music / "Blue" / "1.flac").string(), .album_id = a});
    // What the pass shows (600 x 600, a folder picture), and the user's choice (400 x 900, a
    // remote candidate in the client's cache: its choice reads no library row before it writes).
    const fs::path mine = lib.dir / "mine.png";
    for (const auto& [file, size] : {std::pair{music / "Blue" / "folder.jpg", "600x600"}, std::pair{mine, "400x900"}}) {
        const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=" + std::string(size) +
                                " -frames:v 1 '" + file.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    quorvel::testing::TempDir cache;
    const std::string url = "https://cdns-images.dzcdn.net/images/cover/abc/500x500-000000-80-0-0.jpg";
    {
        std::ifstream in(mine, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        ASSERT_TRUE(meta::write_cache_entry(cache.path, url, meta::kImageExt, bytes.str()));
    }
    lib.st->sources = meta::Sources::make(meta::http_client_new(cache.path, true), std::nullopt, "US");

    struct Gap {
        fs::path art;
        std::atomic<bool> entered{false};
    } gap{art};
    {
        auto lk = lib.st->db.lock();
        ASSERT_EQ(sqlite3_create_function(
                      lk->raw(), "pass_wrote", 0, SQLITE_UTF8, &gap,
                      [](sqlite3_context* ctx, int, sqlite3_value**) {
                          auto* g = static_cast<Gap*>(sqlite3_user_data(ctx));
                          g->entered = true;
                          // The pass's two staged files and the user's two.
                          wait_until(
                              [&] {
                                  size_t n = 0;
                                  std::error_code ec;
                                  for (const auto& e : fs::directory_iterator(g->art, ec))
                                      if (e.path().extension() == ".jpg") ++n;
                                  return n >= 4;
                              },
                              std::chrono::seconds(60));
                          sqlite3_result_null(ctx);
                      },
                      nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_TRUE(
            lk->exec("CREATE TEMP TRIGGER hold_pass AFTER UPDATE OF art_status ON albums "
                     "WHEN NEW.art_status='local' BEGIN SELECT pass_wrote(); END"));
    }
    // A first command keeps the library's handle for the page's time limit: later ones start
    // without the library lock.
    (void)lib.ok("art_candidates", "{\"album\":" + id + "}");
    std::thread pass([&] {
        core::EngineHost host = engine_host(*lib.st);
        (void)core::album_meta_pass(host, a, meta::IdentifyOptions{.online = false});
    });
    ASSERT_TRUE(wait_until([&] { return gap.entered.load(); }, std::chrono::seconds(60)));
    CommandResult chosen;
    std::thread user([&] {
        chosen = lib.call("art_choose", "{\"album\":" + id + ",\"url\":" + json::print(json::Value(url)) + "}");
    });
    pass.join();
    user.join();
    ASSERT_TRUE(chosen) << chosen.error();

    EXPECT_EQ(lib.scalar("SELECT count(*) FROM albums WHERE art_status='user' AND id=" + id), 1);
    auto size_of = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto h = meta::read_image_header(meta::as_bytes(b));
        return h ? std::pair{h->width, h->height} : std::pair{0u, 0u};
    };
    EXPECT_EQ(size_of(art / (id + ".jpg")), (std::pair{400u, 900u})) << "the pass's picture is the user's cover";
    EXPECT_LT(size_of(art / (id + "-s.jpg")).first, 320u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(art)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{id + "-s.jpg", id + ".jpg"}));
}

}  // namespace
}  // namespace quorvel::desktop::test
