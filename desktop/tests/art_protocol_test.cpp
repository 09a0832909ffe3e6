// The art scheme over a real art folder, a real library with a scanned FLAC that carries two
// embedded pictures (made by ffmpeg) and an Opus file with a cover of megabytes, and candidate
// files in and out of the library folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "core/scan/scan.hpp"
#include "core/testing/audio_files.hpp"
#include "desktop/art/art_protocol.hpp"
#include "desktop/tests/wiring_fixture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
namespace fs = std::filesystem;
namespace qt = quorvel::testing;

namespace {

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A path as the page writes it: "/" kept between the parts.
std::string enc(std::string_view s) { return percent_encode(s, "-._/"); }

ArtReply get(AppState& st, std::string_view uri, const ArtImageFetch& fetch = {}) {
    return art_protocol(st, art_request_from_uri(uri), fetch);
}

// Stores `text` as a candidate of some album, as the engine does.
void store(AppState& st, std::string_view text) {
    auto lk = st.db.lock();
    auto q = lk->prepare(
        "INSERT INTO art_candidates(album_id, rank, source, url, score) "
        "VALUES(1, (SELECT COALESCE(MAX(rank),-1)+1 FROM art_candidates), 'x', ?, 1)");
    ASSERT_TRUE(q);
    q->bind(1, text);
    ASSERT_TRUE(q->run());
}

// A request for a stored candidate.
ArtReply cand(AppState& st, std::string_view text, const ArtImageFetch& fetch = {}) {
    store(st, text);
    return get(st, "art://localhost/cand?r=3&u=" + enc(text), fetch);
}

}  // namespace

TEST(ArtScheme, AlbumCoversFullAndSmall) {
    qt::Wiring w;
    write(w.st->art_dir / "7.jpg", "FULL7");
    write(w.st->art_dir / "7-s.jpg", "SMALL7");
    write(w.st->art_dir / "8.jpg", "FULL8");  // no small file
    write(w.st->art_dir / "-3.jpg", "NEG");

    struct Case {
        std::string uri;
        int status;
        std::string body;
    } cases[] = {
        {"art://localhost/7", 200, "FULL7"},
        {"art://localhost/7?rev=4", 200, "FULL7"},
        {"art://localhost/7?s=1", 200, "SMALL7"},
        {"art://localhost/7?rev=2&s=1", 200, "SMALL7"},
        {"art://localhost/7?s=1#top", 200, "SMALL7"},  // the fragment is no part of the query
        {"art://localhost/7?xs=1", 200, "FULL7"},      // another parameter's name ends in "s"
        {"art://localhost/7?s=10", 200, "FULL7"},
        {"art://localhost/7?s=", 200, "FULL7"},
        {"art://localhost/8?s=1", 200, "FULL8"},  // the full file stands in for the small one
        {"art://localhost/7/cover.jpg", 200, "FULL7"},
        {"art://localhost//7", 200, "FULL7"},
        {"art://localhost///7", 200, "FULL7"},
        {"art://localhost/+7", 200, "FULL7"},
        {"art://localhost/-3", 200, "NEG"},
        {"http://art.localhost/7?s=1", 200, "SMALL7"},  // the HTTP form of the scheme
        {"art://localhost/9", 404, ""},
        {"art://localhost/abc", 404, ""},
        {"art://localhost/", 404, ""},
        {"art://localhost", 404, ""},
        {"art://localhost/+-7", 404, ""},
        {"art://localhost/7x", 404, ""},
        {"art://localhost/%37", 404, ""},           // the page writes the number; escapes are not read
        {"art://localhost/7?s=%31", 200, "FULL7"},  // nor in the query
        {"art://localhost:99999/7", 404, ""},       // no address at all (a port out of range)
        {"art://localhost/99999999999999999999", 404, ""},
        {"art://localhost/cand/", 404, ""},
        {"art://localhost/cand/?u=" + enc("file:/etc/hostname"), 404, ""},
    };
    for (const auto& c : cases) {
        auto r = get(*w.st, c.uri);
        EXPECT_EQ(r.status, c.status) << c.uri;
        EXPECT_EQ(r.body, c.body) << c.uri;
        ASSERT_EQ(r.headers.size(), 3u) << c.uri;
        EXPECT_EQ(r.headers[0],
                  (std::pair<std::string, std::string>{"Content-Type", c.status == 200 ? "image/jpeg" : "text/plain"}));
        EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Cache-Control", "max-age=31536000"}));
        EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
        EXPECT_EQ(r.content_type, r.headers[0].second);
    }
}

TEST(ArtScheme, CandidateFilesOnlyInsideLibraryFolders) {
    qt::Wiring w;
    fs::path lib = w.tmp / "music";
    fs::path outside = w.tmp / "private";
    // A PNG comes back byte for byte, labelled as JPEG all the same.
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "rest";
    write(lib / "Album" / "cover.png", png);
    write(lib / "Album" / "art" / "back.jpg", "BACK");
    write(outside / "secret.jpg", "SECRET");
    fs::create_symlink(outside / "secret.jpg", lib / "Album" / "link.jpg");
    fs::create_symlink(outside, lib / "Album" / "linkdir");
    write(w.tmp / "music-other" / "x.jpg", "SIBLING");  // shares the folder's name as a prefix
    ::mkfifo((lib / "Album" / "pipe.jpg").c_str(), 0600);
    w.add_folder(lib);

    auto ok = cand(*w.st, "file:" + (lib / "Album" / "cover.png").string());
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, png);
    EXPECT_EQ(ok.content_type, "image/jpeg");
    EXPECT_EQ(cand(*w.st, "file:" + (lib / "Album" / "art" / "back.jpg").string()).body, "BACK");
    // Redundant steps that stay inside are fine.
    EXPECT_EQ(cand(*w.st, "file:" + (lib / "Album" / "art" / ".." / "cover.png").string()).status, 200);

    for (const fs::path& p :
         {outside / "secret.jpg", lib / "Album" / "link.jpg", lib / "Album" / "linkdir" / "secret.jpg",
          lib / ".." / "private" / "secret.jpg", w.tmp / "music-other" / "x.jpg", lib / "Album" / "missing.jpg",
          lib / "Album", lib / "Album" / "pipe.jpg"}) {
        auto r = cand(*w.st, "file:" + p.string());
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_TRUE(r.body.empty()) << p;
    }
    // The plain-path form is only for the cover choice, not for the scheme.
    EXPECT_EQ(cand(*w.st, (lib / "Album" / "cover.png").string()).status, 404);
    EXPECT_TRUE(art_source_allowed(*w.st, (lib / "Album" / "cover.png").string(), true));
    EXPECT_FALSE(art_source_allowed(*w.st, (outside / "secret.jpg").string(), true));

    // The checked path is the canonical one, and that is what gets read.
    auto checked = check_art_candidate(*w.st, "file:" + (lib / "Album" / "art" / ".." / "cover.png").string());
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->path, fs::canonical(lib / "Album" / "cover.png"));
}

TEST(ArtScheme, CandidateParameterForms) {
    qt::Wiring w;
    fs::path lib = w.tmp / "music";
    write(lib / "a+b.jpg", "PLUS");
    write(lib / "a b.jpg", "SPACE");
    w.add_folder(lib);
    std::string plus = "file:" + (lib / "a+b.jpg").string();
    store(*w.st, plus);
    store(*w.st, "file:" + (lib / "a b.jpg").string());
    store(*w.st, "file:/etc/hostname");

    EXPECT_EQ(get(*w.st, "art://localhost/cand").status, 404);
    EXPECT_EQ(get(*w.st, "art://localhost/cand?x=1").status, 404);
    EXPECT_EQ(get(*w.st, "art://localhost/cand?u=").status, 404);
    EXPECT_EQ(get(*w.st, "art://localhost/cand?u=fil").status, 404);            // shorter than 4 bytes
    EXPECT_EQ(get(*w.st, "art://localhost/cand?u=file%3A%FF%FE").status, 404);  // not UTF-8
    EXPECT_EQ(get(*w.st, "art://localhost/cand?xu=1&u=" + enc(plus)).body, "PLUS");
    // "+" stays "+"; "%20" is a space.
    EXPECT_EQ(get(*w.st, "art://localhost/cand?u=file:" + (lib / "a+b.jpg").string()).body, "PLUS");
    EXPECT_EQ(get(*w.st, "art://localhost/cand?u=file:" + (lib).string() + "/a%20b.jpg").body, "SPACE");
    // The first "u=" wins.
    EXPECT_EQ(get(*w.st, "art://localhost/cand?u=" + enc(plus) + "&u=" + enc("file:/etc/hostname")).body, "PLUS");
    EXPECT_EQ(get(*w.st, "art://localhost/cand?u=" + enc("file:/etc/hostname") + "&u=" + enc(plus)).status, 404);
    EXPECT_EQ(cand(*w.st, "data:image/png;base64,AAAA").status, 404);
    // A library file that no album has as a candidate is not served.
    write(lib / "other.jpg", "OTHER");
    EXPECT_EQ(get(*w.st, "art://localhost/cand?u=" + enc("file:" + (lib / "other.jpg").string())).status, 404);
    store(*w.st, "file:" + (lib / "other.jpg").string());
    EXPECT_EQ(get(*w.st, "art://localhost/cand?u=" + enc("file:" + (lib / "other.jpg").string())).body, "OTHER");
}

TEST(ArtScheme, EmbeddedPicturesOfLibraryTracks) {
    qt::Wiring w;
    fs::path lib = w.tmp / "music";
    fs::path dir = lib / "Disc #1";
    fs::create_directories(dir);
    fs::path front = w.tmp / "front.png", back = w.tmp / "back.jpg";
    ASSERT_TRUE(qt::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "color=red:s=32x32", "-frames:v", "1", front.string()}));
    ASSERT_TRUE(qt::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "color=blue:s=64x64", "-frames:v", "1", back.string()}));
    fs::path track = dir / "01 #2 song.flac";
    ASSERT_TRUE(qt::run_tool({"ffmpeg",
                              "-nostdin",
                              "-loglevel",
                              "error",
                              "-y",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=duration=1",
                              "-i",
                              front.string(),
                              "-i",
                              back.string(),
                              "-map",
                              "0:a",
                              "-map",
                              "1",
                              "-map",
                              "2",
                              "-c:a",
                              "flac",
                              "-c:v",
                              "copy",
                              "-disposition:v",
                              "attached_pic",
                              "-metadata:s:v:0",
                              "comment=Cover (front)",
                              "-metadata:s:v:1",
                              "comment=Cover (back)",
                              track.string()}));
    fs::path stray = w.tmp / "elsewhere.flac";
    fs::copy_file(track, stray);
    // A scanned cover of 12 MiB in an Opus file: more than its comment packet could be read with.
    const fs::path opus = lib / "cover.opus";
    const std::string cover = qt::fake_jpeg(12u << 20);
    ASSERT_TRUE(qt::encode_audio(opus));
    ASSERT_TRUE(qt::write_tags(opus, {{"TITLE", "Cover"}}, {{true, cover}}));
    w.add_folder(lib);
    ASSERT_TRUE(core::scan_folders(*w.st->db.lock(), std::nullopt, {}));

    std::string front_bytes = *read_file(front), back_bytes = *read_file(back);
    std::string base = "embedded:" + track.string();
    EXPECT_EQ(cand(*w.st, base + "#0").body, front_bytes);  // front cover first
    EXPECT_EQ(cand(*w.st, base + "#1").body, back_bytes);
    EXPECT_EQ(cand(*w.st, base + "#+1").body, back_bytes);
    EXPECT_EQ(cand(*w.st, base + "#x").body, front_bytes);  // an unreadable index is 0
    EXPECT_EQ(cand(*w.st, base + "#").body, front_bytes);
    EXPECT_EQ(cand(*w.st, base + "#7").status, 404);
    EXPECT_EQ(cand(*w.st, base + "#99999999999").body, front_bytes);
    // Without "#", everything after "embedded:" is the path; here that path has "#" inside and
    // splits wrongly, so it is not a library track.
    EXPECT_EQ(cand(*w.st, base).status, 404);
    EXPECT_EQ(cand(*w.st, "embedded:" + stray.string() + "#0").status, 404);  // not in the library
    EXPECT_EQ(cand(*w.st, "embedded:" + (lib / "Disc #1" / "." / "01 #2 song.flac").string() + "#0").status, 404);
    EXPECT_EQ(cand(*w.st, "embedded:" + opus.string() + "#0").body, cover);
}

TEST(ArtScheme, RemoteCandidatesOnlyFromArtHosts) {
    qt::Wiring w;
    std::vector<std::pair<std::string, std::string>> fetched;
    bool answer = true;
    ArtImageFetch fetch = [&](std::string_view label, const std::string& url) -> std::optional<std::string> {
        fetched.emplace_back(std::string(label), url);
        if (!answer) return std::nullopt;
        return std::string("IMG");
    };
    struct Case {
        std::string url;
        std::string label;  // empty: refused before any request
    } cases[] = {
        {"https://is3-ssl.mzstatic.com/image/thumb/Music/a/100x100bb.jpg", "itunes"},
        {"http://coverartarchive.org/release/abc/1-250.jpg", "coverartarchive"},
        {"https://e-cdns-images.dzcdn.net/images/cover/x/250x250-000000-80-0-0.jpg", "deezer"},
        {"https://upload.wikimedia.org/wikipedia/commons/a/a.jpg?width=300", "x"},
        {"https://UPLOAD.Wikimedia.ORG/a.jpg", "x"},
        {"HTTPS://upload.wikimedia.org/a.jpg", ""},  // not a text beginning "http"
        {"https://upload.wikimedia.org:443/a.jpg", "x"},
        {"https://upload.wikimedi%61.org/a.jpg", "x"},  // the host the download connects to
        {"https://example.com/a.jpg", ""},
        {"https://upload.wikimedia.org.example.com/a.jpg", ""},
        {"https://evil.example\\@upload.wikimedia.org/a.jpg", ""},
        {"https://me@upload.wikimedia.org/a.jpg", ""},
        {"https://upload.wikimedia.org\\@evil.example/a.jpg", ""},
        {"https://upload.wikimedia.org/a b.jpg", ""},
        {"https://upload.wikimedia.org:x/a.jpg", ""},
        {"ftp://upload.wikimedia.org/a.jpg", ""},
        {"httpx://upload.wikimedia.org/a.jpg", ""},
        {"http:upload.wikimedia.org/a.jpg", ""},
        {"http://127.0.0.1/a.jpg", ""},
    };
    for (const auto& c : cases) {
        fetched.clear();
        auto r = cand(*w.st, c.url, fetch);
        if (c.label.empty()) {
            EXPECT_EQ(r.status, 404) << c.url;
            EXPECT_TRUE(fetched.empty()) << c.url;
        } else {
            EXPECT_EQ(r.status, 200) << c.url;
            EXPECT_EQ(r.body, "IMG") << c.url;
            ASSERT_EQ(fetched.size(), 1u) << c.url;
            EXPECT_EQ(fetched[0].first, c.label) << c.url;
            EXPECT_EQ(fetched[0].second, c.url);
        }
    }
    answer = false;  // the download answered 404 or failed
    EXPECT_EQ(cand(*w.st, cases[0].url, fetch).status, 404);
    // Without a network side in the metadata client, remote candidates answer 404.
    EXPECT_EQ(cand(*w.st, cases[0].url).status, 404);
}

TEST(ArtScheme, RequestsAreServedInParallel) {
    qt::Wiring w;
    write(w.st->art_dir / "5.jpg", "FIVE");
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> order;
    auto note = [&](std::string s) {
        std::lock_guard lk(mu);
        order.push_back(std::move(s));
        cv.notify_all();
    };
    // A download that waits until the test lets it go.
    ArtImageFetch slow = [&](std::string_view, const std::string&) -> std::optional<std::string> {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        return std::string("REMOTE");
    };
    store(*w.st, "https://upload.wikimedia.org/a.jpg");
    spawn_art_request(
        w.st, art_request_from_uri("art://localhost/cand?u=" + enc("https://upload.wikimedia.org/a.jpg")),
        [&](ArtReply r) { note("remote " + std::to_string(r.status) + " " + r.body); }, slow);
    spawn_art_request(w.st, art_request_from_uri("art://localhost/5?s=1"),
                      [&](ArtReply r) { note("cover " + std::to_string(r.status) + " " + r.body); });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !order.empty(); }));
        EXPECT_EQ(order, std::vector<std::string>{"cover 200 FIVE"});  // not held up by the download
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return order.size() == 2; }));
    }
    EXPECT_EQ(order[1], "remote 200 REMOTE");
}
