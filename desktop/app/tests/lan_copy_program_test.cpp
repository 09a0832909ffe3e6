// Two real programs of one sync group on 127.0.0.1: one copies an album of the other's
// catalogue through the page's commands, the copy is cut off by killing the program halfway, and
// the copy started again after a restart completes. The files arrive byte for byte under
// Artist/Album in the chosen folder and the "copy" events reach the copying program's page.
#include <signal.h>

#include "desktop/app/tests/program_harness.hpp"
#include "sync/files/copy.hpp"
#include "sync/records/catalog.hpp"

using namespace quorvel::program_test;

namespace {

void join_group(const fs::path& data) {
    fs::create_directories(data);
    std::ofstream(data / "sync.key", std::ios::binary) << std::string(32, '\x2a');
    g_setenv("QUORVEL_LAN_ADDR", "127.0.0.1", TRUE);
    g_setenv("QUORVEL_LAN_PORT", "0", TRUE);
}

// Every "copy" event that reaches the page from now on, kept there; the page's own receiver
// (which the bridge installs again whenever the page subscribes) still gets every event.
void record_copy_events(Driver& d) {
    d.sync(
        "window.__copies = []; let inner = window.__quorvelEvent;"
        "const wrap = (n, p) => { if (n === 'copy') window.__copies.push(p); if (inner) inner(n, p); };"
        "Object.defineProperty(window, '__quorvelEvent', {configurable: true, get: () => wrap, set: (f) => { inner = "
        "f; }});");
}

size_t regular_files(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        n += it->is_regular_file();
    return n;
}

}  // namespace

TEST(Program, CopiesAnAlbumFromAnotherComputerAndResumesAfterBeingKilled) {
    // The computer that has the music: the fixture's album, with a long fourth song between
    // the others so that the copy is surely still running when the copying program is killed.
    Fixture peer;
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1200", "-ac", "2", "-c:a", "pcm_s16le", "-metadata",
            "title=Long Song", "-metadata", "artist=Artist A", "-metadata", "album=Album X",
            (peer.music / "long.wav").string()});
    join_group(peer.data);
    Driver b;
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(eventually([&] { return peer.track_count() == 5; }, 120s)) << peer.track_count();
    json status;
    ASSERT_TRUE(eventually(
        [&] {
            status = b.invoke("sync_status");
            return status.contains("ok") && status["ok"].value("lanPort", json()).is_number();
        },
        60s))
        << status.dump();
    const std::string address = "127.0.0.1:" + std::to_string(status["ok"]["lanPort"].get<int>());

    // The computer that copies: an empty library in the same group.
    quorvel::testing::TempDir mine;
    const fs::path data = mine / "data", dest = mine / "Copied";
    program_environment(data, std::nullopt);
    join_group(data);
    SecondBus bus;
    ASSERT_GT(bus.pid, 0);
    auto a = std::make_unique<Driver>();
    ASSERT_TRUE(a->ok());
    json missing;
    ASSERT_TRUE(eventually(
        [&] {
            missing = a->invoke("lan_missing", {{"peer", address}});
            return missing.contains("ok") && missing["ok"].size() == 5;
        },
        60s))
        << missing.dump();

    // The album, in the order the page will send it: the long song second.
    json album = json::array();
    for (const auto& title : {"Song 1", "Long Song", "Song 2", "Song 3"})
        for (const auto& it : missing["ok"])
            if (it["title"] == title && it["album"] == "Album X") album.push_back(it);
    ASSERT_EQ(album.size(), 4u) << missing.dump();
    std::vector<fs::path> targets, sources;
    for (const auto& it : album) {
        auto item = quorvel::sync::read_catalog_item(it.dump());
        ASSERT_TRUE(item);
        targets.push_back(quorvel::sync::copy_target(dest, *item));
    }
    sources = {peer.track(1), peer.music / "long.wav", peer.track(2), peer.track(3)};
    EXPECT_EQ(targets[0], dest / "Artist A" / "Album X" / "01 Song 1.flac");
    const json copy_args = {{"peer", address}, {"items", album}, {"dest", dest.string()}};

    // Killed halfway: the first song is in place, the long one was on its way.
    record_copy_events(*a);
    std::thread copying([&] { a->invoke("lan_copy", copy_args); });
    const bool first_arrived = eventually([&] { return fs::exists(targets[0]); }, 120s);
    const GPid program = program_of(*a);
    if (program > 0) kill(program, SIGKILL);
    copying.join();
    ASSERT_TRUE(first_arrived);
    ASSERT_GT(program, 0);
    EXPECT_EQ(read_text(targets[0]), read_text(sources[0]));
    EXPECT_FALSE(fs::exists(targets[1]));
    a.reset();

    // Started again, the same copy brings the rest and reports each song it fetched.
    a = std::make_unique<Driver>();
    ASSERT_TRUE(a->ok());
    record_copy_events(*a);
    EXPECT_EQ(a->invoke("lan_copy", copy_args), json({{"ok", {{"copied", 3}, {"failed", json::array()}}}}));
    EXPECT_EQ(a->sync("return window.__copies;"),
              json::array({{{"done", 2}, {"total", 4}}, {{"done", 3}, {"total", 4}}, {{"done", 4}, {"total", 4}}}));
    for (size_t i = 0; i < targets.size(); ++i)
        EXPECT_TRUE(read_text(targets[i]) == read_text(sources[i])) << targets[i];
    EXPECT_EQ(regular_files(dest), 4u);  // nothing of the cut-off download stays behind
}
