// The context panel's online parts in the real program, offline, with recorded service answers
// seeded in the data folder's HTTP cache (meta/sources/tests/data/README.md says where each comes
// from): the synced lyric line follows the silent clock, and the playing artist's biography,
// photo and discography (with the album the user has) show. Screenshots go to the artifacts.
#include "desktop/app/tests/program_harness.hpp"
#include "meta/http/client.hpp"

using namespace quorvel::program_test;
namespace meta = quorvel::meta;

namespace {

constexpr const char* kFred = "4a024fd4-305e-4fea-9d3f-4ec858766e6e";
const std::string kPhoto =
    "https://commons.wikimedia.org/wiki/Special:FilePath/"
    "Juan_Gris_-_Nature_morte_%C3%A0_la_nappe_%C3%A0_carreaux.jpg?width=600";

// The first timed lines of the recorded lyrics (lrclib_get_i_want_to_live.json) and when each
// starts; the page highlights a line from a quarter second before its time.
const std::vector<std::string> kLyrics = {"I feel your breath upon my neck", "A soft caress as cold as death",
                                          "I didn't know you well back then", "I blame it all on luck and vain"};
constexpr int64_t kLyricMs[] = {17120, 20410, 29600, 32820};
constexpr int64_t kLyricLeadMs = 250;

// The index of the line the position calls for (-1 before the first).
int line_at(int64_t position_ms) {
    int line = -1;
    for (int i = 0; i < int(std::size(kLyricMs)); ++i)
        if (kLyricMs[i] <= position_ms + kLyricLeadMs) line = i;
    return line;
}

std::string recorded(const std::string& name) {
    return read_text(fs::path(QUORVEL_SOURCE_DIR) / "meta/sources/tests/data" / name);
}

// The answers under the addresses the program asks for, with the services' own hosts.
void seed_cache(const fs::path& data, const fs::path& photo_jpeg) {
    const fs::path cache = meta::http_cache_dir(data);
    auto put = [&](const std::string& url, const std::string& file) {
        ASSERT_TRUE(meta::write_cache_entry(cache, url, meta::kJsonExt, recorded(file))) << url;
    };
    put(meta::url_with_query("https://lrclib.net/api/get", {{"artist_name", "Borislav Slavov"},
                                                            {"track_name", "I Want to Live"},
                                                            {"album_name", "Baldur's Gate 3"},
                                                            {"duration", "40"}}),
        "lrclib_get_i_want_to_live.json");
    const std::string mb = "https://musicbrainz.org/ws/2";
    put(meta::url_with_query(mb + "/artist", {{"query", "Fred"}, {"limit", "3"}, {"fmt", "json"}}),
        "mb_artist_search_fred.json");
    put(meta::url_with_query(mb + "/artist/" + kFred, {{"inc", "url-rels"}, {"fmt", "json"}}),
        "mb_artist_5b11f4ce_url_rels.json");
    put(meta::url_with_query(mb + "/release-group",
                             {{"artist", kFred}, {"type", "album|ep"}, {"limit", "100"}, {"fmt", "json"}}),
        "mb_release_groups_5b11f4ce.json");
    const std::string wd = "https://www.wikidata.org/w/api.php";
    put(meta::url_with_query(
            wd, {{"action", "wbgetentities"}, {"ids", "Q11649"}, {"props", "sitelinks"}, {"format", "json"}}),
        "wikidata_sitelinks_Q11649.json");
    put(meta::url_with_query(
            wd, {{"action", "wbgetclaims"}, {"entity", "Q11649"}, {"property", "P18"}, {"format", "json"}}),
        "wikidata_claims_p18_Q20189849.json");
    put("https://en.wikipedia.org/api/rest_v1/page/summary/Nirvana_%28band%29", "wikipedia_summary_douglas_adams.json");
    // The photo as the art scheme fetches it: the Commons address as it stands, an image entry.
    ASSERT_TRUE(meta::write_cache_entry(cache, kPhoto, meta::kImageExt, read_text(photo_jpeg)));
}

}  // namespace

TEST(Program, ContextPanelFollowsSyncedLyricsAndShowsTheArtistOffline) {
    Fixture f;
    // A song whose lyrics LRCLIB has, and one by an artist the services know; its album is one
    // of the artist's releases.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=40", "-metadata", "title=I Want to Live", "-metadata",
            "artist=Borislav Slavov", "-metadata", "album=Baldur's Gate 3", "-c:a", "flac",
            (f.music / "live.flac").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=550:duration=20", "-metadata", "title=Barbershop", "-metadata",
            "artist=Fred", "-metadata", "album=Nevermind", "-c:a", "flac", (f.music / "fred.flac").string()});
    ffmpeg({"-f", "lavfi", "-i", "color=c=0x8a6d3b:s=160x200", "-frames:v", "1", (f.tmp / "photo.jpg").string()});
    seed_cache(f.data, f.tmp / "photo.jpg");

    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    constexpr auto kLong = 60s;
    ASSERT_TRUE(eventually(main_window_viewable, kLong)) << "the main window was never shown";
    ASSERT_TRUE(eventually([&] { return f.track_count() == 6; }, kLong));

    // The lyrics song plays from just before its first timed line.
    ASSERT_EQ(d.invoke("play_album", {{"id", f.album_of("I Want to Live")}, {"index", 0}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return d.count(".context .tabs .tab") == 4; }, kLong));
    ASSERT_TRUE(
        d.click("//aside[contains(@class,'context')]//button[contains(@class,'tab')][normalize-space(.)='Lyrics']"));
    ASSERT_TRUE(eventually([&] { return d.count(".context .line") > 5; }, kLong)) << d.text(".context .body");
    EXPECT_EQ(d.text(".context .body p.small"), "Source: LRCLIB (lrclib.net)");
    // The highlight is the line the position calls for. Each check reads it at a paused
    // position, so how fast a loaded machine gets round to looking does not matter: between
    // the first line (17.12 s) and the second (20.41 s), then the second while playing on.
    auto player = [&] { return player_of(d); };
    // (A seek lands on the start of the FLAC frame that holds the position: up to about 100 ms
    // before it.)
    auto paused_at = [&](int64_t ms) {
        return eventually(
            [&] {
                json st = player();
                const int64_t at = st.value("position_ms", int64_t(-1));
                return st.value("playing", true) == false && at <= ms && at >= ms - 150;
            },
            kLong);
    };
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "pause"}}), json({{"ok", nullptr}}));
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "seek"}, {"arg", 18000}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(paused_at(18000)) << player().dump();
    ASSERT_TRUE(eventually([&] { return d.text(".context .line.now") == kLyrics[0]; }, kLong))
        << d.text(".context .line.now");
    EXPECT_EQ(d.count(".context .line.past"), 0);
    EXPECT_GT(d.screenshot("context_synced_line.png", kLong), 1000u);
    // Played on past the second line's time, then paused wherever the clock got to: the
    // highlight and the sung lines follow the clock to that position.
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "play"}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return player().value("position_ms", int64_t(0)) >= 20500; }, kLong))
        << player().dump();
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "pause"}}), json({{"ok", nullptr}}));
    json st;
    ASSERT_TRUE(eventually([&] { return (st = player()).value("playing", true) == false; }, kLong)) << st.dump();
    ASSERT_EQ(st.value("index", -1), 0) << "the lyrics song is still the one playing: " << st.dump();
    const int64_t at = st.value("position_ms", int64_t(0));
    const int line = line_at(at);
    ASSERT_GE(line, 1) << at;
    EXPECT_TRUE(eventually(
        [&] { return d.text(".context .line.now") == kLyrics[line] && d.count(".context .line.past") == line; }, kLong))
        << "at " << at << " ms: " << d.text(".context .line.now")
        << " / past lines: " << d.count(".context .line.past");
    // Seeking while paused moves the highlight too.
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "seek"}, {"arg", 21000}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(paused_at(21000)) << player().dump();
    EXPECT_TRUE(eventually(
        [&] { return d.text(".context .line.now") == kLyrics[1] && d.count(".context .line.past") == 1; }, kLong))
        << d.text(".context .line.now") << " / past lines: " << d.count(".context .line.past");

    // Nothing is cached for this artist, and the program is offline: the panel says so.
    ASSERT_TRUE(
        d.click("//aside[contains(@class,'context')]//button[contains(@class,'tab')][normalize-space(.)='Artist']"));
    EXPECT_EQ(d.text(".context .body p.empty"), "No biography found for this artist.");
    ASSERT_TRUE(d.click(
        "//aside[contains(@class,'context')]//button[contains(@class,'tab')][normalize-space(.)='Discography']"));
    EXPECT_EQ(d.text(".context .body p.empty"), "No discography found.");

    // The other artist: biography with its source, the photo's address, the discography.
    ASSERT_EQ(d.invoke("play_album", {{"id", f.album_of("Barbershop")}, {"index", 0}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(
        d.click("//aside[contains(@class,'context')]//button[contains(@class,'tab')][normalize-space(.)='Artist']"));
    ASSERT_TRUE(
        eventually([&] { return d.text(".context .bio").starts_with("Douglas Noel Adams (11 March 1952"); }, kLong))
        << d.text(".context .body");
    EXPECT_EQ(d.text(".context button.src"), "Source: Wikipedia (en), CC BY-SA 4.0");
    // The photo comes from the HTTP cache through the art scheme, drawn at its own width.
    json drawn;
    EXPECT_TRUE(eventually(
        [&] {
            drawn = d.sync(
                "const i = document.querySelector('.context img.photo');"
                "return i ? (i.complete ? i.naturalWidth : 'loading') : 'none';");
            return drawn == 160;
        },
        kLong))
        << drawn.dump();
    json fred = d.sync("return document.querySelector('.context .title').textContent;");
    EXPECT_EQ(fred, "Barbershop");
    // The record names the item's Commons picture at 600 px; the panel asks the art scheme for it.
    int64_t id = -1;
    {
        auto db = quorvel::core::open_library(f.data / "library.db");
        auto q = db->prepare("SELECT id FROM tracks WHERE title='Barbershop'");
        ASSERT_TRUE(q && q->step().value_or(false));
        id = q->int64(0);
    }
    json record = d.invoke("context", {{"track", id}});
    EXPECT_EQ(record["ok"]["photo"], kPhoto) << record.dump();
    EXPECT_GT(d.screenshot("context_artist.png", kLong), 1000u);

    ASSERT_TRUE(d.click(
        "//aside[contains(@class,'context')]//button[contains(@class,'tab')][normalize-space(.)='Discography']"));
    std::vector<std::string> rows;
    ASSERT_TRUE(eventually([&] { return (rows = d.texts(".context .rel")).size() == 3; }, kLong))
        << ::testing::PrintToString(rows);
    EXPECT_EQ(rows,
              (std::vector<std::string>{"1989 Bleach Album", "1991 Nevermind In your library", "1993 In Utero Album"}));
    EXPECT_GT(d.screenshot("context_discography.png", kLong), 1000u);
}
