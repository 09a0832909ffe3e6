// The file routes of a real LAN server on 127.0.0.1, called the way peers call them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "core/scan/keys.hpp"
#include "sync/files/copy.hpp"
#include "sync/files/paths.hpp"
#include "sync/files/uploads.hpp"
#include "sync/lan/client.hpp"
#include "sync/lan/lan_state.hpp"
#include "sync/tests/lan_fixture.hpp"

using namespace quorvel;
using namespace quorvel::sync;
using namespace quorvel::sync::lan;
using namespace quorvel::sync::lan::testing;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, so a test can name a file in a folder that does not exist yet.
// The stream is a temporary that closes at the end of its statement, so the bytes are readable by
// the time this returns.
void write_bytes(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Bytes that reveal a wrong offset. The i / 251 term keeps the sequence from repeating every 256
// bytes: byte 0 is 0, while byte 256 is (33536 + 1) & 0xFF = 1. A slice taken 256 bytes off would
// therefore not compare equal.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

// A running server with a sync folder inside the library's temporary directory, and a record of
// the file events it reports. The base class is built first, so lib.dir is ready when folder is
// initialised.
struct FilesServer : LanServerFixture {
    fs::path folder = lib.dir / "Sync";
    // Held while an event is appended, so callbacks from different threads cannot damage the
    // vector.
    std::mutex mu_events;
    std::vector<std::string> events;
    // The folder, the setting and the event callback are all in place before start(), so the first
    // request already sees them. The callback keeps a pointer to this object.
    FilesServer() {
        fs::create_directories(folder);
        set([&](LanSettings& s) { s.sync_folder = folder; });
        *state.on_file_event = [this](FileEvent e) {
            std::lock_guard lk(mu_events);
            events.push_back(write_file_event(e));
        };
        start();
    }
    // The auth value covers the method and the whole target, query string included, so the target
    // signed must be the one requested. The range travels outside the signature, and an empty one
    // sends no Range header at all.
    httplib::Result get(const std::string& target, const std::string& range = "") {
        auto c = client();
        httplib::Headers h{{"x-qvl-auth", auth_value(key, "GET", target)}};
        if (!range.empty()) h.emplace("Range", range);
        return c.Get(target, h);
    }
    // Whatever is not "PUT" goes out as a POST, yet the auth value is made from the method as
    // given, so callers must pass exactly "PUT" or "POST".
    httplib::Result send(const std::string& method, const std::string& target, const std::string& body,
                         const std::string& type) {
        auto c = client();
        httplib::Headers h{{"x-qvl-auth", auth_value(key, method, target)}};
        if (method == "PUT") return c.Put(target, h, body, type.c_str());
        return c.Post(target, h, body, type.c_str());
    }
    // Adds a library row without looking at the disk: the file may be missing, and size is
    // whatever the caller says. The row id returned is the number used in the /lan/v2/file/
    // routes.
    int64_t track(const fs::path& path, const std::string& tkey, int64_t size = 1000) {
        auto st = lib.db
                      .prepare_uncached(
                          "INSERT INTO tracks(path, folder, root, file_name, size, mtime, title, artist, tkey, codec, "
                          "duration_ms, "
                          "added_at, scanned_at) VALUES(?,?,?,?,?,1,?,'Artist',?,'FLAC',180000,1,1)")
                      .value();
        // Seven values for seven placeholders, in column order. tkey is bound twice because it
        // serves as the title too; mtime, artist and codec are literals in the SQL.
        st.bind_all(path.string(), path.parent_path().string(), folder.string(), path.filename().string(), size, tkey,
                    tkey);
        EXPECT_TRUE(st.step());
        return lib.db.last_insert_rowid();
    }
};

// The relative path is base64url encoded, so its slashes and dots cannot disturb the query. id and
// extra are pasted in as they are, so extra has to begin with "&".
std::string upload_target(const std::string& id, const std::string& rel, size_t size, const std::string& extra = "",
                          const std::string& route = "/lan/v2/upload") {
    return route + "?id=" + id + "&r=" + base64url_encode(rel) + "&size=" + std::to_string(size) + extra;
}

}  // namespace

TEST(LanFileRoutes, FilesAndCoversWithRanges) {
    FilesServer s;
    const std::string data = pattern(1000);
    // The upper-case extension must still give audio/flac.
    write_bytes(s.folder / "Track.FLAC", data);
    write_bytes(s.folder / "cover.png", data.substr(0, 300));
    s.track(s.folder / "Track.FLAC", "t1song");
    s.lib.exec(
        "INSERT INTO albums(gkey, akey, title, artist, added_at, art_file) VALUES('g','a1alb','Album','Artist',1,'" +
        (s.folder / "cover.png").string() + "')");
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    };
    // A range that cannot be used gets the whole file with 200, not an error: one starting at the
    // end (1000 of 1000 bytes), reversed, with several parts, with a capitalised unit or with a
    // number too big for 64 bits. An end past the file is cut to 999, and a suffix of 200 starts
    // at 1000 - 200 = 800.
    for (const Case& c : std::vector<Case>{{"", 200, "", data},
                                           {"bytes=0-499", 206, "bytes 0-499/1000", data.substr(0, 500)},
                                           {"bytes=-200", 206, "bytes 800-999/1000", data.substr(800)},
                                           {"bytes=0-999999", 206, "bytes 0-999/1000", data},
                                           {"bytes=1000-", 200, "", data},
                                           {"bytes=+5-+9", 206, "bytes 5-9/1000", data.substr(5, 5)},
                                           {"Bytes=0-5", 200, "", data},
                                           {"bytes=0-5,7-9", 200, "", data},
                                           {"bytes=600-100", 200, "", data},
                                           {"bytes=-", 200, "", data},
                                           {"bytes=0-18446744073709551616", 200, "", data}}) {
        auto r = s.get("/lan/v1/file/t1song", c.range);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->get_header_value("Content-Type"), "audio/flac");
        EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes");
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(c.body.size())) << c.range;
        // A missing header reads as an empty string, so the 200 rows also check that no
        // Content-Range is sent.
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(r->body, c.body) << c.range;
    }
    // The cover holds 300 bytes, so the range leaves 200. The expected type is image/jpeg although
    // the file is named .png, so the name does not decide it.
    auto cover = s.get("/lan/v1/art/a1alb", "bytes=100-");
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->status, 206);
    EXPECT_EQ(cover->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(cover->body, data.substr(100, 200));
    EXPECT_EQ(s.get("/lan/v1/file/t1nothing")->status, 404);
    EXPECT_EQ(s.get("/lan/v1/art/a1nothing")->status, 404);

    // With files not served, covers still are.
    s.set([](LanSettings& st) { st.serve_files = false; });
    // The changed setting applies to the server already running; it is not started again.
    EXPECT_EQ(s.get("/lan/v1/file/t1song")->status, 403);
    EXPECT_EQ(s.get("/lan/v2/file/1")->status, 403);
    EXPECT_EQ(s.get("/lan/v2/file/1/sha")->status, 403);
    EXPECT_EQ(s.get("/lan/v1/art/a1alb")->status, 200);
}

TEST(LanFileRoutes, FilesByIdReportWhatWasSentAndTheirDigest) {
    FilesServer s;
    const std::string data = pattern(10000);
    write_bytes(s.folder / "a.mp3", data);
    int64_t id = s.track(s.folder / "a.mp3", "t1a", 10000);
    // A row whose file was never written: the library knows the id, but the file and its digest
    // both answer 404.
    int64_t gone = s.track(s.folder / "gone.mp3", "t1gone");
    const std::string target = "/lan/v2/file/" + std::to_string(id);
    // An open range from 0 covers the whole file and is still answered as partial content.
    auto whole = s.get(target, "bytes=0-");
    EXPECT_EQ(whole->status, 206);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/mpeg");
    EXPECT_EQ(whole->body, data);
    EXPECT_EQ(s.get(target, "bytes=4096-")->body, data.substr(4096));
    EXPECT_EQ(s.get(target)->status, 200);
    EXPECT_EQ(s.get("/lan/v2/file/" + std::to_string(gone))->status, 404);
    // Four requests, three events. The one resumed at 4096 is not reported, while both that start
    // at byte 0 are. The missing file is reported too, despite its 404.
    EXPECT_EQ(s.events,
              (std::vector<std::string>{
                  R"({"kind":"sent","device":")" + std::string(kPeerId) + R"(","fid":)" + std::to_string(id) + "}",
                  R"({"kind":"sent","device":")" + std::string(kPeerId) + R"(","fid":)" + std::to_string(id) + "}",
                  R"({"kind":"sent","device":")" + std::string(kPeerId) + R"(","fid":)" + std::to_string(gone) + "}"}));
    auto sha = s.get(target + "/sha");
    EXPECT_EQ(sha->status, 200);
    EXPECT_EQ(sha->body, R"({"sha256":")" + sha256_hex(data) + R"(","size":10000})");
    EXPECT_EQ(s.get("/lan/v2/file/" + std::to_string(gone) + "/sha")->status, 404);
    // An id that is not a number is a bad request; a number with no row is not found.
    EXPECT_EQ(s.get("/lan/v2/file/abc")->status, 400);
    EXPECT_EQ(s.get("/lan/v2/file/99999")->status, 404);
}

TEST(LanFileRoutes, PlanRefusalsAndAPlanForTheCaller) {
    FilesServer s;
    const std::string good = R"({"device":"someone-else","items":[{"id":"f1","rel":"Artist/New.flac","offer":true,)"
                             R"("title":"New","artist":"Artist","size":500000,"duration_ms":200000}]})";
    // The body is valid here, so the refusal comes from the content type alone.
    EXPECT_EQ(s.send("POST", "/lan/v2/files/plan", good, "text/plain")->status, 415);
    // Well-formed JSON of the wrong shape gives 422 and names the path to the bad value, while
    // text that is not JSON gives 400 below. Only the start of the message is compared.
    auto bad = s.send("POST", "/lan/v2/files/plan", R"({"device":"x","items":[{"id":1}]})", "application/json");
    EXPECT_EQ(bad->status, 422);
    EXPECT_EQ(bad->body.rfind("Failed to deserialize the JSON body into the target type: items[0].id: ", 0), 0u)
        << bad->body;
    EXPECT_EQ(s.send("POST", "/lan/v2/files/plan", "{", "application/json")->status, 400);
    s.set([](LanSettings& st) { st.serve_files = false; });
    auto off = s.send("POST", "/lan/v2/files/plan", good, "application/json");
    EXPECT_EQ(off->status, 403);
    EXPECT_EQ(off->body, R"({"error":"files_off"})");
    // Still 400 with files off: the body is parsed before the setting is looked at.
    EXPECT_EQ(s.send("POST", "/lan/v2/files/plan", "{", "application/json")->status, 400);
    s.set([](LanSettings& st) { st.serve_files = true; });

    // The plan's counts and sync time are stored on the caller's paired row, so that row has to
    // exist before the plan is sent.
    s.lib.exec(std::string("INSERT INTO paired_devices(id, name, paired_at) VALUES('") + kPeerId + "','Portátil',1)");
    auto r = s.send("POST", "/lan/v2/files/plan", good, "application/json");
    ASSERT_EQ(r->status, 200) << r->body;
    // The library has no tracks, so the offered song is wanted and nothing matches. The folder is
    // given by its last name, not its full path.
    EXPECT_EQ(r->body, R"({"upload":["f1"],"download":[],"matched":0,"folder":"Sync"})");
    EXPECT_EQ(s.lib.text(std::string("SELECT stats FROM paired_devices WHERE id='") + kPeerId + "'"),
              R"({"download":0,"matched":0,"upload":1})");
    EXPECT_GT(s.lib.count(std::string("SELECT last_sync FROM paired_devices WHERE id='") + kPeerId + "'"), 0);
    // The event names the peer that signed the request, not the "someone-else" written in the
    // body.
    EXPECT_EQ(s.events.back(), R"({"kind":"plan","device":")" + std::string(kPeerId) + R"(","upload":1,"download":0})");

    // The planned upload arrives and is recorded for the caller under the plan's track key.
    const std::string data = pattern(500000);
    const std::string rel = "Artist/New.flac";
    // The file goes up as a single chunk from offset 0, so the chunk's digest and the finished
    // file's digest are the same value. "have" counts the bytes held so far.
    auto put = s.send("PUT", upload_target("f1", rel, data.size(), "&offset=0&sha=" + sha256_hex(data)), data,
                      "application/octet-stream");
    ASSERT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(put->body, R"({"have":500000})");
    auto fin = s.send(
        "POST", upload_target("f1", rel, data.size(), "&sha=" + sha256_hex(data), "/lan/v2/upload/finish"), "", "");
    ASSERT_TRUE(fin);
    EXPECT_EQ(fin->status, 200);
    EXPECT_EQ(fin->body, R"({"rel":"Artist/New.flac"})");
    // Four columns are joined into one string so that one comparison covers the row. The upload
    // requests have no title or artist fields; those were given in the plan, which is why it comes
    // first.
    EXPECT_EQ(s.lib.text("SELECT device || '|' || tkey || '|' || size || '|' || rel FROM sync_received"),
              std::string(kPeerId) + "|" + core::track_key("Artist", "New") + "|500000|Artist/New.flac");
    EXPECT_EQ(s.events.back(), R"({"kind":"received","device":")" + std::string(kPeerId) +
                                   R"(","rel":"Artist/New.flac","path":")" + (s.folder / rel).string() + R"("})");
}

TEST(LanFileRoutes, UploadLimitsAndQueries) {
    FilesServer s;
    // Asking about an upload that never began is not an error; it reports 0 bytes held.
    auto status = s.get(upload_target("f1", "a.mp3", 10));
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->body, R"({"have":0})");
    auto missing = s.get("/lan/v2/upload?id=f1&size=10");
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(missing->body, "Failed to deserialize query string: missing field `r`");
    // A declared size of zero is refused with the same status as one that is too large.
    EXPECT_EQ(s.get(upload_target("f1", "a.mp3", 0))->status, 413);
    // A chunk at the route's limit reaches the route and is refused there; one byte past it never does.
    const std::string over(kMaxChunk + 1, 'x');
    auto chunk = s.send("PUT", upload_target("f1", "a.mp3", over.size(), "&offset=0&sha=" + sha256_hex(over)), over,
                        "application/octet-stream");
    // Both refusals are 413, so the bodies tell them apart: JSON comes from the route, plain text
    // from the limit on buffering the request.
    EXPECT_EQ(chunk->status, 413);
    EXPECT_EQ(chunk->body, R"({"error":"chunk_too_large"})");
    const std::string body(kUploadBodyLimit + 1, 'x');
    auto big = s.send("PUT", upload_target("f1", "a.mp3", body.size(), "&offset=0"), body, "application/octet-stream");
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, "Failed to buffer the request body: length limit exceeded");
    // Neither the status query nor the refused uploads may create the staging folder.
    EXPECT_FALSE(fs::exists(s.folder / ".quorvel-incoming"));
}

// A copy that runs out of room says so for the song that did not fit, puts nothing of it in
// place and goes on with the others. The disk is full here by the file-size limit of the
// process (which any user may lower), in force for the copy alone.
TEST(LanCopy, ASongThatFindsNoRoomIsNamedAndLeavesNothing) {
    FilesServer s;
    std::vector<CatalogItem> items;
    // Sizes are 102400, 3145728 and 102400 bytes against a limit of 1048576, so only the middle
    // song fails. One after it is needed to show that copying goes on.
    for (const auto& [title, size] : {std::pair{"Small", 100 << 10}, {"Large", 3 << 20}, {"Last", 100 << 10}}) {
        write_bytes(s.folder / (std::string(title) + ".flac"), pattern(size_t(size)));
        CatalogItem it;
        it.tkey = std::string("t1") + title;
        it.title = title;
        it.artist = "Artist";
        it.album = "Album";
        it.codec = "FLAC";
        s.track(s.folder / (std::string(title) + ".flac"), it.tkey, size);
        items.push_back(it);
    }
    // The server runs in this same process and so falls under the limit as well, which is why the
    // source files are written beforehand.
    const auto client = lan_client("127.0.0.1:" + std::to_string(s.server->port()), s.key, kPeerId);
    const fs::path dest = s.lib.dir / "Copied";
    CopyResult r;
    {
        struct sigaction ignore {
        }, old{};
        ignore.sa_handler = SIG_IGN;  // a write past the limit fails (EFBIG) instead of ending the process
        sigaction(SIGXFSZ, &ignore, &old);
        struct rlimit was {};
        getrlimit(RLIMIT_FSIZE, &was);
        struct rlimit small = was;
        // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
        // put back without privileges.
        small.rlim_cur = 1 << 20;
        setrlimit(RLIMIT_FSIZE, &small);
        r = copy_items(
            items, dest,
            [&](const CatalogItem& it, const fs::path& target) { return copy_song(client, it.tkey, target); }, nullptr);
        // The limit is lifted before the old signal handling returns; in the other order, a large
        // write in between could end the process.
        setrlimit(RLIMIT_FSIZE, &was);
        sigaction(SIGXFSZ, &old, nullptr);
    }
    EXPECT_EQ(r.copied, 2u);
    ASSERT_EQ(r.failed.size(), 1u);
    // The failure is identified by its index in items: 1 is "Large".
    EXPECT_EQ(r.failed[0].first, 1u);
    EXPECT_EQ(copy_fault_code(r.failed[0].second.fault), "no_space");
    // This is the system's text for EFBIG, which is classed as no_space just like a full disk.
    EXPECT_EQ(r.failed[0].second.error, "File too large");
    std::vector<std::string> names;
    // A partial file left in the album folder would show up as an extra name. The names are sorted
    // because directory iteration has no fixed order.
    for (const auto& e : fs::directory_iterator(dest / "Artist" / "Album")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Last.flac", "Small.flac"}));
}
