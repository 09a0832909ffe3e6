// The dispatcher as the page meets it: exact names, the three argument error texts, and hostile
// arguments that must neither crash nor change anything.
#include <future>

#include <gtest/gtest.h>

#include "desktop/commands/tests/commands_fixture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;

TEST(Dispatch, NamesMatchExactlyAndUnknownOnesAreNotHandled) {
    Lib lib;
    EXPECT_TRUE(lib.call("rate", R"({"id":1,"value":3})"));
    for (std::string name : {"Rate", "rates", "rat", "", "RATE", "rate ", "playlist_tracks_x", "a_name_longer_than_19",
                             "no_such_command"}) {
        EXPECT_EQ(lib.err(name), "Command " + name + " not found");
        bool answered = false;
        EXPECT_FALSE(invoke_handler(lib.st, {"main", name, "{}"}, [&](CommandResult) { answered = true; }));
        EXPECT_FALSE(answered) << name;
    }
    EXPECT_EQ(command_kind("rate"), CommandKind::Inline);
    EXPECT_EQ(command_kind("play_album"), CommandKind::Inline);
    EXPECT_EQ(command_kind("albums"), CommandKind::Async);
    EXPECT_EQ(command_kind("tag_edit"), CommandKind::AsyncBlocking);
    EXPECT_EQ(command_kind("update_check"), CommandKind::Async);
    EXPECT_EQ(command_kind("update_install"), CommandKind::AsyncBlocking);
    EXPECT_EQ(command_kind("suggest_send"), CommandKind::AsyncBlocking);
    EXPECT_EQ(command_kind("context"), CommandKind::AsyncBlocking);
    EXPECT_EQ(command_kind("suggest_info"), CommandKind::Inline);
    EXPECT_EQ(command_kind("update_open_page"), CommandKind::Inline);
    // They wait on the account service.
    EXPECT_EQ(command_kind("account_link_start"), CommandKind::AsyncBlocking);
    EXPECT_EQ(command_kind("account_link_poll"), CommandKind::AsyncBlocking);
}

TEST(Dispatch, ArgumentErrorTextsAndNoBodyRuns) {
    Lib lib;
    const std::string bad_index = "invalid args `index` for command `play_album`: ";
    struct Case {
        const char* name;
        const char* args;
        std::string expected;  // whole text, or a prefix ending in ": "
    } cases[] = {
        {"play_album", R"({"id":1,"index":-1})", bad_index + "invalid value: integer `-1`, expected u64"},
        {"play_album", R"({"id":1,"index":"1"})", bad_index + "invalid type: string \"1\", expected u64"},
        {"play_album", R"({"id":1,"index":1.0})", bad_index},
        {"play_album", R"({"id":1,"index":null})", bad_index},
        {"play_album", R"({"index":0})", "command play_album missing required key id"},
        {"rate", R"({"value":2})", "command rate missing required key id"},
        {"albums", R"({"sort":"title","singles":false,"offset":0,"limit":2.5})",
         "invalid args `limit` for command `albums`: "},
        {"albums", R"({"sort":"title","singles":false,"offset":0,"limit":9223372036854775808})",
         "invalid args `limit` for command `albums`: "},
        {"smart", R"({"rules":{"limit":2.5}})", "invalid args `rules` for command `smart`: "},
        {"smart", R"({"rules":{"limit":"10"}})", "invalid args `rules` for command `smart`: "},
        {"smart", R"({"rules":{"limit":9223372036854775808}})", "invalid args `rules` for command `smart`: "},
        {"smart", R"({"rules":{"rules":null}})", "invalid args `rules` for command `smart`: "},
        {"smart", R"({"rules":{"all":null}})", "invalid args `rules` for command `smart`: "},
        {"smart", R"({"rules":{"rules":[{"field":"year","op":">"}]}})", "invalid args `rules` for command `smart`: "},
        {"smart", R"({"rules":[null,[],true,null,null,1]})", "invalid args `rules` for command `smart`: "},
        {"set_repeat", R"({"mode":"sometimes"})", "invalid args `mode` for command `set_repeat`: "},
        {"tracks_by_ids", R"({"ids":[1,"2"]})", "invalid args `ids` for command `tracks_by_ids`: "},
        {"tracks_by_ids", R"({"ids":{"0":1}})", "invalid args `ids` for command `tracks_by_ids`: "},
        {"settings_set", R"({"settings":[1,2]})", "invalid args `settings` for command `settings_set`: "},
        {"settings_set", R"({"settings":{"volume":"loud"}})", "invalid args `settings` for command `settings_set`: "},
        {"tag_edit", R"({"req":{"ids":[1],"edit":{"year":1999},"write_files":false}})",
         "invalid args `req` for command `tag_edit`: "},
        {"tag_edit", R"({"req":{"ids":[1],"edit":5,"write_files":false}})",
         "invalid args `req` for command `tag_edit`: invalid type: integer `5`, expected struct TagEdit"},
        {"tag_edit", R"({"req":{"ids":[1],"edit":{}}})",
         "invalid args `req` for command `tag_edit`: missing field `write_files`"},
        {"player_cmd", R"({"cmd":7})", "invalid args `cmd` for command `player_cmd`: "},
        {"playlist_create", R"({"name":"x","kind":"static","rules":5,"ids":[]})",
         "invalid args `rules` for command `playlist_create`: "},
        // an arguments value that is not an object has no keys
        {"play_album", "[1,2]", "command play_album missing required key id"},
    };
    uint64_t rev = lib.st->queue.lock()->revision();
    for (const auto& c : cases) {
        std::string e = lib.err(c.name, c.args);
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(e.starts_with(c.expected)) << c.args << " → " << e;
        else
            EXPECT_EQ(e, c.expected) << c.args;
    }
    // The arguments were refused before any body ran.
    EXPECT_EQ(lib.st->queue.lock()->revision(), rev);
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM corrections"), 0);
}

TEST(Dispatch, OptionalAndExtraKeys) {
    Lib lib;
    int64_t id = lib.track({});
    // A missing or null optional is absent (rate clears); unknown keys are ignored.
    EXPECT_EQ(*lib.call("rate", R"({"id":)" + std::to_string(id) + "}"), "null");
    EXPECT_EQ(*lib.call("rate", R"({"id":)" + std::to_string(id) + R"(,"value":null,"st":1,"app":2,"x":[{}]})"),
              "null");
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM sync_outbox"), 2);
    // A later duplicate key wins, as the page's own JSON reader would have it.
    auto eq = lib.ok("eq_preset", R"({"name":"bass","name":"rock"})");
    EXPECT_EQ(json::print(eq), "[4.0,3.0,2.0,0.0,-1.0,-1.0,1.0,3.0,4.0,4.0]");
}

TEST(Dispatch, HostileArgumentsNeitherCrashNorChangeData) {
    Lib lib;
    int64_t id = lib.track({});
    std::string deep(5000, '[');
    deep += std::string(5000, ']');
    std::string huge = R"({"ids":[)";
    for (int i = 0; i < 200000; ++i) huge += (i ? ",1" : "1");
    huge += "]}";
    const std::string hostile[] = {
        R"({"ids":)" + deep + "}",
        R"({"id":)" + std::to_string(id) + R"(,"value":3,"x":)" + deep + "}",
        "{\"path\":\"\xff\xfe\"}",
        R"({"path":"\ud800"})",
        "{\"id\":1",
        "not json",
        R"({"id":1e999,"value":1})",
        R"({"id":-9223372036854775809,"value":1})",
        R"({"q":null,"sort":{},"name":[],"path":false})",
    };
    for (const char* name : {"tracks_by_ids", "rate", "add_folder", "remove_folder", "search", "folder", "artist",
                             "queue_add", "play_ids", "playlist_add", "tag_edit", "settings_set", "context"}) {
        for (const auto& args : hostile) EXPECT_FALSE(lib.call(name, args)) << name << " " << args.substr(0, 40);
    }
    // A long list is just a long list.
    EXPECT_EQ(ids_in(lib.ok("tracks_by_ids", huge)).size(), 1u);
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM folders"), 0);
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM tracks"), 1);
    // Text that reaches SQL is bound, never spliced in.
    EXPECT_EQ(*lib.call("artist", R"({"name":"x') OR 1=1 --"})"), R"({"albums":[],"tracks":[]})");
    EXPECT_EQ(*lib.call("add_folder", R"({"path":"/m'); DROP TABLE tracks; --"})"), "null");
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM tracks"), 1);
}

TEST(Dispatch, AsynchronousAnswersArriveFromRuntimeThreads) {
    Lib lib;
    lib.track({});
    std::atomic<int> answered{0};
    std::mutex mu;
    std::condition_variable cv;
    const int n = 64;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(invoke_handler(lib.st, {"main", i % 2 ? "library_stats" : "genres", "{}"}, [&](CommandResult r) {
            EXPECT_TRUE(r);
            std::lock_guard lk(mu);
            ++answered;
            cv.notify_all();
        }));
    }
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return answered.load() == n; }));
}

// A command that never touches the library answers while a worker holds the library lock for a
// long query: starting its time limit on the shared connection takes no lock.
TEST(Dispatch, CommandsOutsideTheLibraryDoNotWaitForItsLock) {
    Lib lib;
    ASSERT_TRUE(lib.call("library_stats"));  // the program's first commands come before any query
    auto held = lib.st->db.lock();           // as a worker's query does
    auto answer = std::async(std::launch::async, [&] { return lib.call("player_status"); });
    const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "player_status waited for the library lock";
    { auto release = std::move(held); }
    EXPECT_TRUE(answer.get());
}

// A rating made on the calling thread (the page's main thread) goes in while a view's query is
// held half way on a command worker, and the next view, meanwhile, shows it: the views read
// without the library lock the main thread's commands take.
TEST(Dispatch, ARatingGoesInWhileAViewsQueryIsHeldHalfWay) {
    // The first row of a query of a view worker; made before the library opens, so that every
    // connection reports to it.
    StatementHold hold("quorvel-cmd", SQLITE_TRACE_ROW, "SELECT");
    Lib lib;
    const int64_t id = lib.track({.genre = "Jazz"});
    lib.track({.genre = "Rock"});
    ASSERT_TRUE(lib.call("library_stats"));  // the program's first view comes before
    hold.arm();
    std::promise<CommandResult> view;
    auto view_answer = view.get_future();
    ASSERT_TRUE(
        invoke_handler(lib.st, {"main", "genres", "{}"}, [&](CommandResult r) { view.set_value(std::move(r)); }));
    ASSERT_TRUE(hold.wait_held(std::chrono::seconds(20))) << "the view's query never ran";

    const std::string rate = R"({"id":)" + std::to_string(id) + R"(,"value":4})";
    auto rated = std::async(std::launch::async, [&] { return lib.call("rate", rate); });
    const bool in = rated.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(in) << "rate waited for the view's query";
    if (in) {
        const json::Value shown = lib.ok("tracks_by_ids", R"({"ids":[)" + std::to_string(id) + "]}");
        ASSERT_TRUE(shown.is_array() && shown.as_array().size() == 1) << json::print(shown);
        const json::Value* rating = shown.as_array()[0].find("rating");
        ASSERT_TRUE(rating && rating->is_number());
        EXPECT_EQ(rating->as_double(), 4);
    }
    hold.release();
    EXPECT_TRUE(rated.get());
    auto genres = view_answer.get();
    ASSERT_TRUE(genres) << genres.error();
    EXPECT_NE(genres->find("Jazz"), std::string::npos);
    EXPECT_EQ(lib.scalar("SELECT rating FROM user_track"), 4);
}
