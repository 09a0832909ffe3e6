// Bodies that change things: ratings and playlists through user operations, the play queue over
// a real player on the silent clock, settings, and tag edits on real files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <set>

#include <fstream>

#include "base/fs.hpp"
#include "base/testing/threads.hpp"
#include "core/scan/rebuild.hpp"
#include "core/scan/scan.hpp"
#include "desktop/commands/tests/commands_fixture.hpp"
#include "desktop/player/player_bridge.hpp"
#include "sync/lan/router.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;
using namespace std::chrono_literals;

namespace {

std::string id_args(int64_t id, const std::string& more = "") { return "{\"id\":" + std::to_string(id) + more + "}"; }

}  // namespace

TEST(Ratings, ClampedClearedAndNothingForUnknownTracks) {
    Lib lib;
    int64_t id = lib.track({.tkey = "t1abc"});
    auto rating = [&] { return lib.scalar("SELECT COALESCE(rating, -1) FROM user_track WHERE tkey='t1abc'"); };
    EXPECT_TRUE(lib.call("rate", id_args(id, ",\"value\":7")));
    EXPECT_EQ(rating(), 5);
    EXPECT_TRUE(lib.call("rate", id_args(id, ",\"value\":-2")));
    EXPECT_EQ(rating(), 0);
    EXPECT_TRUE(lib.call("rate", id_args(id, ",\"value\":null")));
    EXPECT_EQ(rating(), -1);
    EXPECT_TRUE(lib.call("favorite", id_args(id, ",\"value\":true")));
    EXPECT_EQ(lib.scalar("SELECT favorite FROM user_track WHERE tkey='t1abc'"), 1);
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM sync_outbox"), 4);
    // No track: null and nothing recorded.
    EXPECT_EQ(*lib.call("rate", R"({"id":999,"value":3})"), "null");
    EXPECT_EQ(*lib.call("favorite", R"({"id":999,"value":true})"), "null");
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM sync_outbox"), 4);
    EXPECT_EQ(lib.err("favorite", id_args(id)), "command favorite missing required key value");
}

TEST(Playlists, CreateAddListDeleteAndTheirTracks) {
    Lib lib;
    int64_t a = lib.track({.tkey = "ka"});
    int64_t b = lib.track({.tkey = "kb"});
    int64_t b2 = lib.track({.tkey = "kb"});  // a second copy of the same song
    (void)b2;
    auto made = lib.ok("playlist_create", "{\"name\":\"Mix\",\"kind\":\"static\",\"ids\":[" + std::to_string(b) +
                                              ",999," + std::to_string(a) + "," + std::to_string(b) + "]}");
    ASSERT_TRUE(made.is_string());
    std::string id = made.as_string();
    EXPECT_EQ(id.size(), 36u);
    // Items in the given order; the song held twice is listed once, at its first place; the
    // copy with the lowest id stands for it.
    EXPECT_EQ(ids_in(lib.ok("playlist_tracks", "{\"id\":\"" + id + "\"}")), (std::vector<int64_t>{b, a}));
    EXPECT_TRUE(lib.call("playlist_add", "{\"id\":\"nowhere\",\"ids\":[" + std::to_string(a) + "]}"));
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM playlist_items WHERE playlist='nowhere'"), 1);

    // "Smart" is not "smart": a static list, listed from its (no) items.
    std::string rules = R"({\"preset\":\"favorites\"})";
    auto odd = lib.ok("playlist_create", R"({"name":"Odd","kind":"Smart","rules":")" + rules + R"(","ids":[]})");
    EXPECT_EQ(*lib.call("playlist_tracks", "{\"id\":\"" + odd.as_string() + "\"}"), "[]");
    auto smart = lib.ok("playlist_create", R"({"name":"Favs","kind":"smart","rules":")" + rules + R"(","ids":[]})");
    lib.call("favorite", id_args(a, ",\"value\":true"));
    EXPECT_EQ(ids_in(lib.ok("playlist_tracks", "{\"id\":\"" + smart.as_string() + "\"}")), (std::vector<int64_t>{a}));
    // Stored rules that do not read give an empty list.
    for (const char* broken : {"{", "[1]"}) {
        auto p = lib.ok("playlist_create",
                        std::string(R"({"name":"B","kind":"smart","rules":")") + broken + R"(","ids":[]})");
        EXPECT_EQ(*lib.call("playlist_tracks", "{\"id\":\"" + p.as_string() + "\"}"), "[]") << broken;
    }
    EXPECT_EQ(*lib.call("playlist_tracks", R"({"id":"no such"})"), "[]");

    auto list = *lib.call("playlists");
    EXPECT_NE(list.find(R"({"id":")" + id + R"(","name":"Mix","kind":"static","rules":null,"count":3})"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(R"("rules":"{\"preset\":\"favorites\"}")"), std::string::npos);
    EXPECT_TRUE(lib.call("playlist_delete", "{\"id\":\"" + id + "\"}"));
    EXPECT_EQ(lib.call("playlists")->find(id), std::string::npos);
    EXPECT_EQ(*lib.call("playlist_delete", R"({"id":"never-was"})"), "null");
}

TEST(SmartLists, RuleSetsInBothForms) {
    Lib lib;
    for (int i = 0; i < 3; ++i) lib.track({.title = "S" + std::to_string(i)});
    EXPECT_EQ(ids_in(lib.ok("smart", R"({"rules":{}})")).size(), 3u);
    EXPECT_EQ(ids_in(lib.ok("smart", R"({"rules":{"preset":null,"sort":null,"limit":null}})")).size(), 3u);
    EXPECT_EQ(*lib.call("smart", R"({"rules":{"limit":0}})"), "[]");
    EXPECT_EQ(ids_in(lib.ok("smart", R"({"rules":{"limit":-1}})")).size(), 3u);
    EXPECT_EQ(ids_in(lib.ok("smart", R"({"rules":[null,[{"field":"title","op":"=","value":"s1"}]]})")).size(), 1u);
    EXPECT_EQ(
        ids_in(lib.ok("smart", R"({"rules":{"all":false,"rules":[["title","=","S0"],["title","=","S2"]]}})")).size(),
        2u);
    // A condition whose value is null decodes and is left out.
    EXPECT_EQ(ids_in(lib.ok("smart", R"({"rules":{"rules":[{"field":"title","op":"=","value":null}]}})")).size(), 3u);
}

TEST(Playback, QueueEditsWhilePlaying) {
    Lib lib(true);
    std::vector<int64_t> ids;
    for (int i = 0; i < 6; ++i) {
        auto p = lib.dir / ("q" + std::to_string(i) + ".wav");
        make_audio(p, 30.0, "Q" + std::to_string(i));
        ids.push_back(lib.track({.path = p.string()}));
    }
    std::string all = "[";
    for (size_t i = 0; i < ids.size(); ++i) all += (i ? "," : "") + std::to_string(ids[i]);
    all += "]";
    auto& player = *lib.st->player;
    auto queue_ids = [&] { return ids_in(*lib.ok("queue_get").find("tracks")); };

    ASSERT_TRUE(lib.call("play_ids", "{\"ids\":" + all + ",\"index\":2}"));
    ASSERT_TRUE(wait_until([&] { return player.status().index == 2u && player.status().playing; }, 5s));
    // Moving 0 to 4 while 2 plays: the playing track is now at 1.
    ASSERT_TRUE(lib.call("queue_move", R"({"from":0,"to":4})"));
    EXPECT_EQ(queue_ids(), (std::vector<int64_t>{ids[1], ids[2], ids[3], ids[4], ids[0], ids[5]}));
    EXPECT_TRUE(wait_until([&] { return player.status().index == 1u && player.status().item_id == ids[2]; }, 3s));
    // Moving the playing item from 1 to 5 makes 5 current; `to` equal to the length does nothing.
    ASSERT_TRUE(lib.call("queue_move", R"({"from":1,"to":5})"));
    EXPECT_TRUE(wait_until([&] { return player.status().index == 5u && player.status().item_id == ids[2]; }, 3s));
    uint64_t rev = lib.st->queue.lock()->revision();
    ASSERT_TRUE(lib.call("queue_move", R"({"from":0,"to":6})"));
    EXPECT_EQ(lib.st->queue.lock()->revision(), rev + 1);
    EXPECT_EQ(queue_ids().size(), 6u);

    // The playing item is never removed; one before it moves the position down.
    ASSERT_TRUE(lib.call("queue_remove", R"({"index":5})"));
    EXPECT_EQ(queue_ids().size(), 6u);
    ASSERT_TRUE(lib.call("queue_remove", R"({"index":0})"));
    EXPECT_EQ(queue_ids().size(), 5u);
    EXPECT_TRUE(wait_until([&] { return player.status().index == 4u && player.status().item_id == ids[2]; }, 3s));

    // Next: right after the playing item, in the given order.
    ASSERT_TRUE(lib.call("queue_add",
                         "{\"ids\":[" + std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "],\"next\":true}"));
    auto q = queue_ids();
    ASSERT_EQ(q.size(), 7u);
    EXPECT_EQ(q[5], ids[0]);
    EXPECT_EQ(q[6], ids[1]);

    auto status = lib.ok("player_status");
    EXPECT_EQ(status.find("track")->find("id")->as_double(), static_cast<double>(ids[2]));
    EXPECT_EQ(json::print(*status.find("repeat")), "\"off\"");
    EXPECT_EQ(status.find("status")->as_object().size(), 14u);

    // Shuffle on keeps the playing track current and first; off restores the order it saw.
    auto before = queue_ids();
    ASSERT_TRUE(lib.call("set_shuffle", R"({"on":true})"));
    EXPECT_EQ(queue_ids().front(), ids[2]);
    EXPECT_TRUE(wait_until([&] { return player.status().index == 0u; }, 3s));
    ASSERT_TRUE(lib.call("set_shuffle", R"({"on":false})"));
    EXPECT_EQ(queue_ids(), before);
    EXPECT_TRUE(wait_until([&] { return player.status().index == 4u && player.status().item_id == ids[2]; }, 3s));

    ASSERT_TRUE(lib.call("set_repeat", R"({"mode":"one"})"));
    EXPECT_EQ(lib.st->queue.lock()->repeat(), audio::Repeat::One);
}

// A play of a list of ids (a whole genre is tens of thousands of rows, a third of a second to
// read) reads its rows on a command worker, as the views do, not on the calling thread (the
// page's main thread): while its query is held half way, the calling thread answers
// player_status and plays an album asked for after it; the held play, whose rows come last, then
// leaves the album playing: the play asked last is the one heard.
TEST(Playback, APlayOfIdsReadsItsRowsOnAWorkerAndThePlayAskedLastIsHeard) {
    StatementHold hold("quorvel-cmd", SQLITE_TRACE_ROW, "SELECT");
    Lib lib;
    std::string genre;
    for (int i = 0; i < 5; ++i) genre += (i ? "," : "") + std::to_string(lib.track({.genre = "Jazz"}));
    const int64_t album = lib.album("Later", 2001);
    const int64_t later = lib.track({.album_id = album, .track_no = 1});
    auto queue_ids = [&] { return ids_of(lib.st->queue.lock()->tracks()); };
    hold.arm();
    std::promise<CommandResult> play;
    auto played = play.get_future();
    ASSERT_TRUE(invoke_handler(lib.st, {"main", "play_ids", R"({"ids":[)" + genre + R"(],"index":0})"},
                               [&](CommandResult r) { play.set_value(std::move(r)); }));
    ASSERT_TRUE(hold.wait_held(20s)) << "the play's rows were not read on a command worker";
    EXPECT_TRUE(lib.call("player_status"));
    ASSERT_TRUE(lib.call("play_album", R"({"id":)" + std::to_string(album) + R"(,"index":0})"));
    EXPECT_EQ(queue_ids(), std::vector<int64_t>{later});
    hold.release();
    ASSERT_TRUE(played.get());
    EXPECT_EQ(queue_ids(), std::vector<int64_t>{later}) << "a play asked earlier replaced the queue of a later one";
    // Alone, the play makes the queue, in the order given.
    ASSERT_TRUE(lib.call("play_ids", R"({"ids":[)" + genre + R"(],"index":0})"));
    EXPECT_EQ(queue_ids().size(), 5u);
}

TEST(Playback, PlayerCommandsAndPresets) {
    Lib lib(true);
    auto& player = *lib.st->player;
    struct Case {
        const char* args;
        float player_volume;
        float setting;
    } volumes[] = {{R"({"cmd":"volume","arg":1.5})", 1.0f, 1.5f},
                   {R"({"cmd":"volume","arg":-0.2})", 0.0f, -0.2f},
                   {R"({"cmd":"volume"})", 0.8f, 0.8f},
                   {R"({"cmd":"volume","arg":1e300})", 1.0f, 1.0f}};
    for (const auto& c : volumes) {
        ASSERT_TRUE(lib.call("player_cmd", c.args));
        EXPECT_FLOAT_EQ(player.status().volume, c.player_volume) << c.args;
        EXPECT_FLOAT_EQ(lib.st->settings.lock()->volume, c.setting) << c.args;
    }
    for (const char* cmd : {"stop", "Play", "", "seek", "jump"})
        EXPECT_EQ(*lib.call("player_cmd", std::string(R"({"cmd":")") + cmd + R"(","arg":-3})"), "null");
    EXPECT_EQ(*lib.call("eq_preset", R"({"name":"rock"})"), "[4.0,3.0,2.0,0.0,-1.0,-1.0,1.0,3.0,4.0,4.0]");
    EXPECT_EQ(*lib.call("eq_preset", R"({"name":"Bass"})"), "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]");
    // Playing an album of no tracks loads an empty queue; a queue add to it starts playing.
    EXPECT_TRUE(lib.call("play_album", R"({"id":77,"index":0})"));
    EXPECT_TRUE(lib.st->queue.lock()->tracks().empty());
    auto p = lib.dir / "one.wav";
    make_audio(p, 4.0, "One");
    int64_t id = lib.track({.path = p.string()});
    EXPECT_TRUE(lib.call("queue_add", "{\"ids\":[" + std::to_string(id) + "],\"next\":false}"));
    EXPECT_TRUE(wait_until([&] { return player.status().item_id == id && player.status().playing; }, 5s));
}

TEST(Settings, PageCopyKeepsNativeMembersAndTakesEffect) {
    Lib lib(true);
    {
        auto lk = lib.st->settings.lock();
        auto& s = *lk;
        s.account_token = "secret-token";
        s.peers = {"10.0.0.2:47821"};
        s.sync_folder = "/sync";
        s.sync_mode = "account";
    }
    lib.st->secrets = memory_secret_store();
    std::ofstream(lib.dir / "player-queue.json") << "{}";
    std::ofstream(lib.dir / "player-pos.json") << "{}";
    int64_t missing = lib.album("Sin tapa", 2000);
    lib.run("UPDATE albums SET art_status='missing', meta_state='done', meta_tries=3 WHERE id=?", {missing});

    auto info = lib.ok("app_info");
    auto page = *info.find("settings");
    EXPECT_TRUE(page.find("account_token")->is_null());
    EXPECT_EQ(info.find("os")->as_string(), "linux");
    EXPECT_EQ(info.find("version")->as_string(), "0.3.9");
    EXPECT_TRUE(lib.call("app_info")->starts_with(R"({"version":"0.3.9","lang":")"));
    // The page reads the update snapshot before it reports ready.
    EXPECT_EQ(lib.call("update_state").value_or(""), R"({"state":"idle","installKind":null,"current":"0.3.9"})");

    // The page's copy is older: it knows no peers, no sync folder, another mode, and sends a token.
    page["volume"] = 1.7;
    page["theme"] = "dark";
    page["peers"] = json::Value::array();
    page["sync_folder"] = nullptr;
    page["sync_mode"] = "phrase";
    page["account_token"] = "from-the-page";
    page["restore_session"] = false;
    page["network"] = "never";
    ASSERT_TRUE(lib.call("settings_set", "{\"settings\":" + json::print(page) + "}"));
    {
        auto lk = lib.st->settings.lock();
        const auto& s = *lk;
        EXPECT_EQ(s.theme, "dark");
        EXPECT_FLOAT_EQ(s.volume, 1.7f);
        EXPECT_EQ(s.account_token, "secret-token");
        EXPECT_EQ(s.peers, std::vector<std::string>{"10.0.0.2:47821"});
        EXPECT_EQ(s.sync_folder, "/sync");
        EXPECT_EQ(s.sync_mode, "account");
    }
    EXPECT_FLOAT_EQ(lib.st->player->status().volume, 1.0f);
    EXPECT_NE(read_file(lib.dir / "settings.json").value_or("").find("\"volume\": 1.7"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(lib.dir / "player-queue.json"));
    EXPECT_FALSE(std::filesystem::exists(lib.dir / "player-pos.json"));
    // To "never": no album goes back to the metadata queue.
    EXPECT_EQ(lib.scalar("SELECT meta_tries FROM albums WHERE id=" + std::to_string(missing)), 3);
    page["network"] = "always";
    ASSERT_TRUE(lib.call("settings_set", "{\"settings\":" + json::print(page) + "}"));
    EXPECT_EQ(lib.scalar("SELECT meta_tries FROM albums WHERE id=" + std::to_string(missing)), 0);
    EXPECT_TRUE(lib.st->meta_wake.wait_for(std::chrono::milliseconds(0)));
}

// A save that cannot be written (here a folder stands where the temporary file goes) is answered
// with its error every time, while the settings take effect for this run; the page is told once,
// through that answer or, for a save the page did not ask for, through app_info.
TEST(Settings, AFailedSaveIsAnsweredAndToldOnce) {
    Lib lib(true);
    lib.st->secrets = memory_secret_store();
    const auto blocker = lib.dir / "settings.json.tmp";
    ASSERT_TRUE(std::filesystem::create_directory(blocker));
    auto page = *lib.ok("app_info").find("settings");
    auto set = [&](double volume) {
        page["volume"] = volume;
        return lib.call("settings_set", "{\"settings\":" + json::print(page) + "}");
    };

    auto r = set(0.3);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("settings.json.tmp"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(std::strerror(EISDIR)), std::string::npos) << r.error();
    EXPECT_FLOAT_EQ(lib.st->player->status().volume, 0.3f);  // in effect all the same
    EXPECT_FALSE(std::filesystem::exists(lib.dir / "settings.json"));
    EXPECT_FALSE(set(0.4));                                           // answered each time
    EXPECT_EQ(lib.ok("app_info").find("settings_unsaved"), nullptr);  // the answers told it

    std::filesystem::remove(blocker);
    ASSERT_TRUE(set(0.5));
    EXPECT_NE(read_file(lib.dir / "settings.json").value_or("").find("\"volume\": 0.5"), std::string::npos);

    // A later failure of a save the page did not ask for is told once, by the next app_info.
    ASSERT_TRUE(std::filesystem::create_directory(blocker));
    EXPECT_FALSE(save_settings(*lib.st));
    auto info = lib.ok("app_info");
    ASSERT_NE(info.find("settings_unsaved"), nullptr);
    EXPECT_NE(info.find("settings_unsaved")->as_string().find("settings.json.tmp"), std::string::npos);
    EXPECT_EQ(lib.ok("app_info").find("settings_unsaved"), nullptr);
    EXPECT_FALSE(save_settings(*lib.st));
    EXPECT_EQ(lib.ok("app_info").find("settings_unsaved"), nullptr);  // the same fault, not told again
}

// The texts the page sets are bounded: one past the limit refuses the whole call (nothing
// changes, nothing is written), a text at the limit is taken.
TEST(Settings, OverlongTextsAreRefused) {
    Lib lib(true);
    lib.st->secrets = memory_secret_store();
    const json::Value page = *lib.ok("app_info").find("settings");
    const std::string before_file = read_file(lib.dir / "settings.json").value_or("");
    const size_t limit = quorvel::sync::lan::kSettingTextLimit;
    for (const char* key : {"device_name", "language", "theme", "eq_preset", "network", "country"}) {
        SCOPED_TRACE(key);
        for (const size_t size : {limit + 1, size_t(10) << 20}) {
            json::Value sent = page;
            sent[key] = std::string(size, 'n');
            auto r = lib.call("settings_set", "{\"settings\":" + json::print(sent) + "}");
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "invalid args `settings` for command `settings_set`: `" + std::string(key) +
                                     "` is longer than 4096 bytes");
        }
    }
    EXPECT_EQ(lib.st->settings.lock()->device_name, page.find("device_name")->as_string());
    EXPECT_EQ(read_file(lib.dir / "settings.json").value_or(""), before_file);

    json::Value sent = page;
    sent["device_name"] = std::string(limit, 'n');
    ASSERT_TRUE(lib.call("settings_set", "{\"settings\":" + json::print(sent) + "}"));
    EXPECT_EQ(lib.st->settings.lock()->device_name, std::string(limit, 'n'));
}

TEST(Folders, AddRemoveAndWindows) {
    Lib lib;
    auto music = lib.dir / "music";
    make_audio(music / "a.wav", 1.0, "A");
    ASSERT_TRUE(lib.call("add_folder", "{\"path\":\"" + music.string() + "\"}"));
    ASSERT_TRUE(lib.call("add_folder", "{\"path\":\"" + music.string() + "\"}"));
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM folders"), 1);
    // The scan clears its flag before it announces the new library: wait for the announcement too.
    ASSERT_TRUE(wait_until(
        [&] {
            return lib.scalar("SELECT COUNT(*) FROM tracks") == 1 && !lib.st->scanning &&
                   !recorder(*lib.st).named("library").empty();
        },
        20s));
    recorder(*lib.st).clear();
    ASSERT_TRUE(lib.call("remove_folder", "{\"path\":\"" + music.string() + "\"}"));
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM tracks"), 0);
    EXPECT_TRUE(lib.call("remove_folder", R"({"path":"/not/a/folder"})"));
    // The rebuild after a removal runs off the main thread; "library" follows it.
    EXPECT_TRUE(wait_until([&] { return recorder(*lib.st).named("library").size() == 2u; }, 20s));
    EXPECT_TRUE(lib.call("rescan"));
    EXPECT_TRUE(wait_until([&] { return !lib.st->scanning; }, 20s));

    // Only the main window's page shows the main window; the mini window runs the same page.
    struct Shows : RecordingHandle {
        std::atomic<int> shown{0};
        void show_main_window() override { ++shown; }
    };
    auto shows = std::make_shared<Shows>();
    {
        // The rescan's own announcements may still be on their way from its thread.
        auto lk = lib.st->app.lock();
        (*lk) = shows;
    }
    EXPECT_TRUE(lib.call("app_ready", "{}", "mini"));
    EXPECT_EQ(shows->shown.load(), 0);
    EXPECT_TRUE(lib.call("app_ready", "{}", "main"));
    EXPECT_EQ(shows->shown.load(), 1);
    // A handle without windows cannot make the mini window: its text is the answer.
    EXPECT_FALSE(lib.call("mini_toggle"));
}

// A correction-mode edit records its corrections and rebuilds the library on connections of
// its own: on the shared one the rebuild held the library lock for seconds on a large library,
// and every main-thread command waited for it; the corrections, one track after another, held it
// for the whole run. The shared connection writes nothing.
TEST(TagEdit, CorrectionRebuildRunsOffTheSharedConnection) {
    Lib lib;
    int64_t a = lib.track({.title = "Old", .tkey = "ta"});
    {
        auto lk = lib.st->db.lock();
        ASSERT_TRUE(core::rebuild_library(*lk));
    }
    std::set<std::string> written;  // tables the shared connection writes
    auto hook = [](void* arg, int, const char*, const char* table, sqlite3_int64) {
        static_cast<std::set<std::string>*>(arg)->insert(table);
    };
    {
        auto lk = lib.st->db.lock();
        sqlite3_update_hook(lk->raw(), hook, &written);
    }
    auto r = lib.ok("tag_edit", "{\"req\":{\"ids\":[" + std::to_string(a) +
                                    "],\"edit\":{\"title\":\"New\"},\"write_files\":false}}");
    {
        auto lk = lib.st->db.lock();
        sqlite3_update_hook(lk->raw(), nullptr, nullptr);
    }
    EXPECT_EQ(json::print(r), R"({"failed":[],"ok":1})");
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM tracks WHERE title='New'"), 1);  // rebuilt
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM corrections WHERE field='title' AND value='New'"), 1);
    EXPECT_EQ(written, std::set<std::string>{});
}

// A correction edit of several tracks holds no lock between two of them: a rating made on the
// calling thread (the page's main thread) while the edit stands at the start of its second
// track's transaction goes in at once, and the edit then stores every track's corrections.
TEST(TagEdit, ARatingGoesInBetweenTheTracksOfACorrectionEdit) {
    StatementHold hold("quorvel-cmdwait", SQLITE_TRACE_STMT, "BEGIN IMMEDIATE", 2);
    Lib lib;
    std::string ids;
    for (int i = 0; i < 3; ++i)
        ids += (i ? "," : "") +
               std::to_string(lib.track({.title = "T" + std::to_string(i), .tkey = "t" + std::to_string(i)}));
    const int64_t other = lib.track({.title = "Other", .tkey = "other"});
    hold.arm();
    std::promise<CommandResult> edit;
    auto edited = edit.get_future();
    ASSERT_TRUE(invoke_handler(
        lib.st,
        {"main", "tag_edit", "{\"req\":{\"ids\":[" + ids + "],\"edit\":{\"genre\":\"Jazz\"},\"write_files\":false}}"},
        [&](CommandResult r) { edit.set_value(std::move(r)); }));
    ASSERT_TRUE(hold.wait_held(20s)) << "the edit's second track never began";
    auto rated = std::async(std::launch::async,
                            [&] { return lib.call("rate", "{\"id\":" + std::to_string(other) + ",\"value\":4}"); });
    EXPECT_EQ(rated.wait_for(20s), std::future_status::ready) << "rate waited for the edit";
    hold.release();
    EXPECT_TRUE(rated.get());
    auto answer = edited.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"({"failed":[],"ok":3})");
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM corrections WHERE field='genre' AND value='Jazz'"), 3);
    EXPECT_EQ(lib.scalar("SELECT rating FROM user_track WHERE tkey='other'"), 4);
}

// remove_folder runs on the main thread: it deletes the rows there and leaves the rebuild to a
// thread and connection of its own ("library" follows it).
TEST(Folders, RemovalRebuildsOffTheSharedConnection) {
    Lib lib;
    lib.run("INSERT INTO folders(path, added_at) VALUES('/m', 0)");
    lib.track({.path = "/m/a.flac", .title = "A", .tkey = "ta"});
    lib.run("UPDATE tracks SET root='/m'");
    {
        auto lk = lib.st->db.lock();
        ASSERT_TRUE(core::rebuild_library(*lk));
    }
    ASSERT_EQ(lib.scalar("SELECT count(*) FROM albums"), 1);
    std::set<std::string> written;
    auto hook = [](void* arg, int, const char*, const char* table, sqlite3_int64) {
        static_cast<std::set<std::string>*>(arg)->insert(table);
    };
    {
        auto lk = lib.st->db.lock();
        sqlite3_update_hook(lk->raw(), hook, &written);
    }
    recorder(*lib.st).clear();
    ASSERT_TRUE(lib.call("remove_folder", R"({"path":"/m"})"));
    ASSERT_TRUE(wait_until([&] { return !recorder(*lib.st).named("library").empty(); }, 20s));
    {
        auto lk = lib.st->db.lock();
        sqlite3_update_hook(lk->raw(), nullptr, nullptr);
    }
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM albums"), 0);
    // The rows go with the mark that a rebuild is due ("kv"); the rebuild writes elsewhere.
    EXPECT_EQ(written, (std::set<std::string>{"folders", "kv", "tracks"}));
}

// The rebuild after a removal belongs to the state's threads: once they are stopped it has run
// whole or not at all (the library stays marked as due), no thread of it is left, and nothing of
// it holds the state.
TEST(Folders, TheEndOfTheThreadsStopsARemovalsRebuild) {
    Lib lib;
    lib.run("INSERT INTO folders(path, added_at) VALUES('/m', 0)");
    lib.track({.path = "/m/a.flac", .title = "A", .tkey = "ta"});
    lib.run("UPDATE tracks SET root='/m'");
    // Thousands of other songs, so that the rebuild takes a while.
    lib.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
        "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, duration_ms, "
        "codec, title, tkey, added_at, scanned_at) SELECT '/o/' || i || '.flac', '/o', '/o', i || '.flac', 1, 1, "
        "'T' || i, 'Artist ' || (i % 500), 'Album ' || (i % 2000), 1000, 'FLAC', 'T' || i, 'o' || i, 0, 0 FROM n");
    {
        auto lk = lib.st->db.lock();
        ASSERT_TRUE(core::rebuild_library(*lk));
    }
    const int64_t albums = lib.scalar("SELECT count(*) FROM albums");
    recorder(*lib.st).clear();
    ASSERT_TRUE(lib.call("remove_folder", R"({"path":"/m"})"));
    EXPECT_TRUE(stop_app_threads(*lib.st, std::chrono::minutes(2)));
    EXPECT_EQ(quorvel::testing::threads_named(::getpid(), "quorvel-rebuild"), 0u);
    const bool rebuilt = !recorder(*lib.st).named("library").empty();
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM albums"), rebuilt ? albums - 1 : albums);
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM kv WHERE k='rebuild' AND v LIKE 'due:%'"), rebuilt ? 0 : 1);
    EXPECT_TRUE(wait_until([&] { return lib.st.use_count() == 1; }, 20s));
}

// An untagged folder album shows the folder's name as its album and no album artist. A title
// written into the file of one of its songs, every other field sent as the editor shows it,
// leaves the song in the album and the wall as it was: what the file had no tag of and the edit
// left as shown is not written. A field the user changed is written as before.
TEST(TagEdit, ATitleWrittenIntoASongOfAFolderAlbumKeepsTheAlbumWhole) {
    Lib lib;
    const auto music = lib.dir / "music";
    const auto folder = music / "Salt & Pepper - Winter Orbit";
    for (int i = 1; i <= 12; ++i)
        quorvel::testing::make_tone(
            folder / ((i < 10 ? "0" : "") + std::to_string(i) + " Song " + std::to_string(i) + ".flac"), {}, 0.3);
    make_audio(music / "Other" / "a.flac", 0.3, "A", "Artista", "Otro", 1);
    lib.run("INSERT INTO folders(path, added_at) VALUES(?, 0)", {music.string()});
    {
        auto lk = lib.st->db.lock();
        ASSERT_TRUE(core::scan_folders(*lk, std::nullopt, {}));
    }
    const std::string album_of = "SELECT album_id FROM tracks WHERE file_name LIKE ";
    const int64_t album = lib.scalar(album_of + "'01 %'");
    const std::string songs = "SELECT count(*) FROM tracks WHERE album_id=" + std::to_string(album);
    ASSERT_EQ(lib.scalar("SELECT count(*) FROM albums"), 2);
    ASSERT_EQ(lib.scalar(songs), 12);
    ASSERT_EQ(lib.scalar("SELECT count(*) FROM albums WHERE title='Salt & Pepper - Winter Orbit' AND id=" +
                         std::to_string(album)),
              1);

    // The edit as the editor makes it: every field of the track as shown, the title typed anew.
    const auto edit_of = [&](const std::string& file, const std::string& field, const std::string& value) {
        const int64_t id = lib.scalar("SELECT id FROM tracks WHERE file_name LIKE '" + file + "'");
        const json::Value shown = lib.ok("tracks_by_ids", "{\"ids\":[" + std::to_string(id) + "]}").as_array().at(0);
        json::Value edit = json::Value::object();
        for (const char* f : {"title", "artist", "album", "album_artist", "genre", "year"}) {
            const json::Value* v = shown.find(f);
            edit[f] = json::Value(!v || v->is_null() ? std::string()
                                  : v->is_string()   ? v->as_string()
                                                     : json::print(*v));
        }
        edit[field] = json::Value(value);
        const json::Value answer =
            lib.ok("tag_edit", "{\"req\":{\"ids\":[" + std::to_string(id) + "],\"edit\":" + json::print(edit) +
                                   ",\"write_files\":true}}");
        EXPECT_EQ(json::print(answer), R"({"failed":[],"ok":1})");
        return id;
    };
    const int64_t first = edit_of("01 %", "title", "Snowfall");
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM albums"), 2);
    EXPECT_EQ(lib.scalar(songs), 12);
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM tracks WHERE title='Snowfall' AND t_title='Snowfall' AND t_album IS "
                         "NULL AND id=" +
                         std::to_string(first)),
              1);

    // A changed album is the user's: written, it takes the song to an album of that name.
    const int64_t second = edit_of("02 %", "album", "Winter Orbit");
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM albums"), 3);
    EXPECT_EQ(lib.scalar(songs), 11);
    EXPECT_EQ(lib.scalar("SELECT count(*) FROM tracks t JOIN albums a ON a.id=t.album_id WHERE a.title='Winter Orbit' "
                         "AND t.t_album='Winter Orbit' AND t.id=" +
                         std::to_string(second)),
              1);
}

TEST(TagEdit, CorrectionsAndFileWrites) {
    Lib lib;
    int64_t a = lib.track({.title = "Old", .tkey = "ta"});
    int64_t b = lib.track({.title = "Other", .tkey = "tb"});
    {
        auto lk = lib.st->db.lock();
        ASSERT_TRUE(core::rebuild_library(*lk));
    }
    std::string ka =
        "t:" + lib.ok("tracks_by_ids", "{\"ids\":[" + std::to_string(a) + "]}").as_array()[0].find("tkey")->as_string();
    auto r = lib.ok("tag_edit", "{\"req\":{\"ids\":[" + std::to_string(a) + ",999," + std::to_string(b) +
                                    "],\"edit\":{\"title\":\"New\",\"year\":\"1999\",\"track\":\"4\",\"genre\":\"\"},"
                                    "\"write_files\":false}}");
    EXPECT_EQ(json::print(r), R"({"failed":[],"ok":2})");
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM corrections WHERE target='" + ka + "'"), 3);  // title, genre, year
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM corrections WHERE field='genre' AND value IS NULL"), 2);
    auto shown = lib.ok("tracks_by_ids", "{\"ids\":[" + std::to_string(a) + "]}");
    EXPECT_EQ(shown.as_array()[0].find("title")->as_string(), "New");
    EXPECT_EQ(recorder(*lib.st).named("library").size(), 1u);

    // A track whose correction cannot be stored is not counted, and none of its fields stays (a
    // trigger of the file's own, which the edit's connection meets too).
    auto row_b = lib.ok("tracks_by_ids", "{\"ids\":[" + std::to_string(b) + "]}").as_array()[0];
    std::string kb = "t:" + row_b.find("tkey")->as_string();
    lib.run("CREATE TRIGGER refuse BEFORE INSERT ON corrections WHEN NEW.target='" + kb +
            "' AND NEW.field='album' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto part = lib.ok("tag_edit", "{\"req\":{\"ids\":[" + std::to_string(a) + "," + std::to_string(b) +
                                       "],\"edit\":{\"artist\":\"Grupo\",\"album\":\"Disco\"},\"write_files\":false}}");
    EXPECT_EQ(part.find("ok")->as_unsigned(), 1u);
    ASSERT_EQ(part.find("failed")->as_array().size(), 1u);
    EXPECT_EQ(part.find("failed")->as_array()[0].as_string(), row_b.find("path")->as_string() + ": refused");
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM corrections WHERE target='" + ka + "' AND field IN ('artist','album')"),
              2);
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM corrections WHERE target='" + kb + "' AND field IN ('artist','album')"),
              0);
    lib.run("DROP TRIGGER refuse");

    // File mode on real files: one written, one that is not there.
    auto music = lib.dir / "music";
    make_audio(music / "f.flac", 1.0, "Before");
    lib.run("INSERT INTO folders(path, added_at) VALUES(?, 0)", {music.string()});
    {
        auto lk = lib.st->db.lock();
        ASSERT_TRUE(core::scan_folders(*lk, std::nullopt, {}));
    }
    int64_t f = lib.scalar("SELECT id FROM tracks WHERE path LIKE '%f.flac'");
    int64_t gone = lib.track({.path = (music / "gone.flac").string()});
    auto w = lib.ok("tag_edit", "{\"req\":{\"ids\":[" + std::to_string(f) + "," + std::to_string(gone) +
                                    "],\"edit\":{\"title\":\"After\"},\"write_files\":true}}");
    EXPECT_EQ(w.find("ok")->as_unsigned(), 1u);
    ASSERT_EQ(w.find("failed")->as_array().size(), 1u);
    EXPECT_TRUE(w.find("failed")->as_array()[0].as_string().starts_with((music / "gone.flac").string() + ": "));
    auto after = lib.ok("tracks_by_ids", "{\"ids\":[" + std::to_string(f) + "]}");
    EXPECT_EQ(after.as_array()[0].find("title")->as_string(), "After");
}
