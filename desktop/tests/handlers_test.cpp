// Window, tray and media-key handlers and the set-up step, over a real state, a real player on
// the silent clock and a recording application handle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/testing/threads.hpp"
#include "core/library/records.hpp"
#include "desktop/art/art_protocol.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/handlers/handlers.hpp"
#include "desktop/player/player_bridge.hpp"
#include "desktop/session/session.hpp"
#include "desktop/startup/setup.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/managed_state.hpp"
#include "desktop/tests/wiring_fixture.hpp"
#include "desktop/update/updater.hpp"
#include "sync/state/devices.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
namespace fs = std::filesystem;
namespace qt = quorvel::testing;
using Calls = std::vector<std::string>;

namespace {

// Two generated tracks loaded into the player, playing.
void load_two(qt::Wiring& w) {
    // Thirty seconds leaves room for the seeks up to 15 s that the media-key test makes.
    fs::path a = w.tmp / "a.wav", b = w.tmp / "b.wav";
    qt::make_tone(a, {}, 30.0);
    qt::make_tone(b, {}, 30.0);
    std::vector<audio::QueueItem> items(2);
    items[0].path = a.string();
    items[0].id = 1;
    items[1].path = b.string();
    items[1].id = 2;
    // Load starts at the first item from 0 ms and playing. It takes effect on the player's side
    // later, so the status is polled before a test acts on it. A failed assertion here leaves only
    // this helper, and the calling test goes on.
    w.st->player->send(audio::PlayerCommand::Load{items, 0, 0, true});
    ASSERT_TRUE(qt::eventually([&] {
        auto s = w.st->player->status();
        return s.index == 0u && s.playing;
    }));
}

// Looks only for the file's existence, so it stays true after the first write: a check that
// nothing was saved must come before the step that saves.
bool settings_written(qt::Wiring& w) { return fs::exists(w.data / "settings.json"); }

}  // namespace

// The return value tells the window layer what to do: false lets the close go on, true means the
// close was handled here and the window stays alive.
TEST(Handlers, ClosingTheMainWindow) {
    qt::Wiring w;
    w.attach();
    ManagedState managed;
    // Before the state is registered the window just closes.
    EXPECT_FALSE(on_window_event(managed, "main", WindowEventKind::close_requested));
    EXPECT_TRUE(w.app->calls().empty());
    managed.manage(w.st);

    // Other windows and other events are left to the window layer.
    EXPECT_FALSE(on_window_event(managed, "mini", WindowEventKind::close_requested));
    EXPECT_FALSE(on_window_event(managed, "main", WindowEventKind::other));
    EXPECT_TRUE(w.app->calls().empty());
    EXPECT_FALSE(settings_written(w));

    // Hiding to the tray keeps the program running, so the window is only hidden and the settings
    // are not saved yet.
    w.st->settings.lock()->close_to_tray = true;
    EXPECT_TRUE(on_window_event(managed, "main", WindowEventKind::close_requested));
    EXPECT_EQ(w.app->calls(), Calls{"hide:main"});
    EXPECT_FALSE(settings_written(w));

    w.app->clear();
    w.st->settings.lock()->close_to_tray = false;
    // A quarter is exact in binary, so the float is written as 0.25 with no rounding digits and
    // the text search below can find it.
    w.st->settings.lock()->volume = 0.25f;
    EXPECT_FALSE(on_window_event(managed, "main", WindowEventKind::close_requested));
    EXPECT_EQ(w.app->calls(), Calls{"exit:0"});
    // Has to be a fatal check, because the next line dereferences the result of reading this file.
    ASSERT_TRUE(settings_written(w));
    EXPECT_NE(read_file(w.data / "settings.json")->find("0.25"), std::string::npos);
}

TEST(Handlers, TrayMenuAndIcon) {
    qt::Wiring w(true);
    w.attach();
    load_two(w);

    // Toggle acts on the current state, so each step waits for its effect before the next is sent.
    // Two toggles sent together could not be told from none.
    on_tray_menu(*w.st, "toggle");
    EXPECT_TRUE(qt::eventually([&] { return !w.st->player->status().playing; }));
    on_tray_menu(*w.st, "toggle");
    EXPECT_TRUE(qt::eventually([&] { return w.st->player->status().playing; }));
    on_tray_menu(*w.st, "next");
    EXPECT_TRUE(qt::eventually([&] { return w.st->player->status().index == 1u; }));
    on_tray_menu(*w.st, "prev");
    EXPECT_TRUE(qt::eventually([&] { return w.st->player->status().index == 0u; }));

    // Ids are matched exactly: another case, a trailing space and an unknown word do nothing. The
    // empty id is the one the separator rows of the menu carry.
    for (const char* id : {"", "Toggle", "quit ", "hide"}) on_tray_menu(*w.st, id);
    EXPECT_TRUE(w.app->calls().empty());
    EXPECT_FALSE(settings_written(w));

    // The same entry opens the mini window and, when it is already open, closes it: the first call
    // creates it, the second removes it.
    on_tray_menu(*w.st, "mini");
    on_tray_menu(*w.st, "mini");
    on_tray_menu(*w.st, "show");
    EXPECT_EQ(w.app->calls(), (Calls{"create:mini index.html#mini Quorvel 380x120", "close:mini", "show"}));

    w.app->clear();
    using E = TrayIconEvent;
    // A click counts only with the left button and the last field true. Each of these events
    // misses at least one condition: the first has only the wrong flag, the fourth only the wrong
    // kind.
    on_tray_icon_event(*w.st, {E::Kind::click, E::Button::left, false});
    on_tray_icon_event(*w.st, {E::Kind::click, E::Button::right, true});
    on_tray_icon_event(*w.st, {E::Kind::click, E::Button::middle, true});
    on_tray_icon_event(*w.st, {E::Kind::double_click, E::Button::left, true});
    on_tray_icon_event(*w.st, {E::Kind::enter, E::Button::left, false});
    EXPECT_TRUE(w.app->calls().empty());
    on_tray_icon_event(*w.st, {E::Kind::click, E::Button::left, true});
    EXPECT_EQ(w.app->calls(), Calls{"show"});

    w.app->clear();
    // Quitting from the tray saves the settings as well as asking for exit code 0, unlike the
    // media quit key.
    on_tray_menu(*w.st, "quit");
    EXPECT_EQ(w.app->calls(), Calls{"exit:0"});
    EXPECT_TRUE(settings_written(w));
}

TEST(Handlers, MediaKeys) {
    qt::Wiring w(true);
    w.attach();
    load_two(w);
    auto& player = *w.st->player;

    // Stopping first also makes the seek checks below dependable, since a paused position does not
    // run on while it is being polled.
    on_media_key(*w.st, MediaKey::stop, 0);  // pauses, keeping queue and place
    ASSERT_TRUE(qt::eventually([&] { return !player.status().playing; }));
    EXPECT_EQ(player.status().index, 0u);

    // Waits until the reported position is within 50 ms of the wanted one, on either side.
    auto at = [&](int64_t ms) {
        return qt::eventually([&] { return std::abs(player.status().position_ms - ms) <= 50; });
    };
    // set_position takes an absolute place and seek_by an offset, both in milliseconds: 10,000 and
    // then +5,000 gives 15,000.
    on_media_key(*w.st, MediaKey::set_position, 10'000);
    ASSERT_TRUE(at(10'000));
    on_media_key(*w.st, MediaKey::seek_by, 5'000);
    EXPECT_TRUE(at(15'000));
    on_media_key(*w.st, MediaKey::set_position, 10'000);
    ASSERT_TRUE(at(10'000));
    // Goes back past the start: 10,000 - 30,000 would be -20,000, and the position is held at 0.
    on_media_key(*w.st, MediaKey::seek_by, -30'000);
    EXPECT_TRUE(at(0));

    on_media_key(*w.st, MediaKey::play, 0);
    EXPECT_TRUE(qt::eventually([&] { return player.status().playing; }));
    on_media_key(*w.st, MediaKey::pause, 0);
    EXPECT_TRUE(qt::eventually([&] { return !player.status().playing; }));
    // Follows a pause, so a toggle must bring playback back; play and pause name the state they
    // want, whatever it was before.
    on_media_key(*w.st, MediaKey::toggle, 0);
    EXPECT_TRUE(qt::eventually([&] { return player.status().playing; }));
    on_media_key(*w.st, MediaKey::next, 0);
    EXPECT_TRUE(qt::eventually([&] { return player.status().index == 1u; }));
    on_media_key(*w.st, MediaKey::previous, 0);
    EXPECT_TRUE(qt::eventually([&] { return player.status().index == 0u; }));

    // None of the playback keys above may touch a window, so the record is still empty before
    // raise and quit add their two calls.
    EXPECT_TRUE(w.app->calls().empty());
    on_media_key(*w.st, MediaKey::raise, 0);
    on_media_key(*w.st, MediaKey::quit, 0);
    EXPECT_EQ(w.app->calls(), (Calls{"show", "exit:0"}));
    EXPECT_FALSE(settings_written(w));  // the media quit key does not save the settings itself
}

// Most of these calls have no expectation of their own: coming back without a crash is what is
// tested. They cover both gaps, with toggle and seek_by needing the player, and mini, show and
// quit needing the handle.
TEST(Handlers, NoHandleNoPlayerNothingHappens) {
    qt::Wiring w;  // neither handle nor player
    on_tray_menu(*w.st, "toggle");
    on_tray_menu(*w.st, "mini");
    on_tray_menu(*w.st, "show");
    on_media_key(*w.st, MediaKey::seek_by, 100);
    on_media_key(*w.st, MediaKey::quit, 0);
    show_main_window(*w.st);
    on_tray_menu(*w.st, "quit");  // still saves the settings
    EXPECT_TRUE(settings_written(w));
}

TEST(Handlers, TrayLabelsFollowTheInterfaceLanguage) {
    qt::Wiring w;
    w.st->settings.lock()->language = "pt-BR";
    auto menu = tray_menu(*w.st);
    std::vector<std::pair<std::string, std::string>> got;
    // Copied into pairs so that one comparison covers ids, labels, order and the two separators,
    // which have both fields empty.
    for (const auto& i : menu) got.emplace_back(i.id, i.label);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"toggle", "Tocar / pausar"},
                                                                     {"prev", "Anterior"},
                                                                     {"next", "Próxima"},
                                                                     {"", ""},
                                                                     {"mini", "Miniplayer"},
                                                                     {"show", "Mostrar Quorvel"},
                                                                     {"", ""},
                                                                     {"quit", "Sair"}}));
    // The language is looked up at each call, so a changed setting shows in the next label without
    // rebuilding anything.
    w.st->settings.lock()->language = "en";
    EXPECT_EQ(tray_label(*w.st, "tray.playPause"), "Play / pause");
    EXPECT_EQ(tray_label(*w.st, "tray.mini"), "Mini player");
    EXPECT_EQ(tray_label_for("xx", "tray.quit"), "Quit");             // no such locale: English
    EXPECT_EQ(tray_label_for("de", "tray.nothing"), "tray.nothing");  // no language has it: the key
}

// The real threads but the status thread, which never ends: its start is only noted.
SetupThreads noting_status(qt::Wiring& w) {
    SetupThreads t = SetupThreads::real();
    // The lambda keeps its own copy of the handle. Returning true reports that the thread started;
    // false would make set-up fail.
    t.status = [app = w.app](std::shared_ptr<AppState>) {
        app->emit("status-thread", json::Value());
        return true;
    };
    // Set-up accepts an empty entry here and goes on without that thread.
    t.lan = nullptr;  // the sync monitor never ends either
    return t;
}

// The initial scan runs 1.5 s after set-up and ends with the "library" event.
void wait_initial_scan(qt::Wiring& w) {
    // Both conditions are needed: the flag is also clear before the scan begins, so the event
    // proves that a scan ran and the flag that it is over.
    ASSERT_TRUE(qt::eventually([&] {
        auto c = w.app->calls();
        return std::find(c.begin(), c.end(), "emit:library") != c.end() && !w.st->scanning.load();
    }));
}

TEST(SetUp, StoresHandleBuildsTrayAndWiresHandlers) {
    qt::Wiring w(true);
    fs::path lib = w.tmp / "music";
    qt::make_tone(lib / "one.wav", {"title=One"});
    w.add_folder(lib);
    // With restoring off and only the program name as argument, nothing may fill the queue, which
    // is checked after the scan.
    w.st->settings.lock()->restore_session = false;
    ManagedState managed;
    ASSERT_TRUE(setup_app(managed, w.st, w.app, {"quorvel"}, w.tmp.path, noting_status(w)));
    EXPECT_EQ(managed.get(), w.st);
    {
        auto lk = w.st->app.lock();
        EXPECT_EQ(*lk, w.app);
    }
    // The folder watcher is built, on the initial scan's thread.
    EXPECT_TRUE(qt::eventually([&] { return bool(*w.st->watcher.lock()); }));
    // The size is a fatal check because the first and last entries are then read by index.
    ASSERT_EQ(w.app->menu.size(), 8u);
    EXPECT_EQ(w.app->menu[0].id, "toggle");
    EXPECT_EQ(w.app->menu[7].id, "quit");
    wait_initial_scan(w);
    auto calls = w.app->calls();
    ASSERT_GE(calls.size(), 3u);
    // Only the first three calls have a fixed place: tray, then media keys, then the threads.
    // Later ones come from running threads and may arrive in any order.
    EXPECT_EQ(calls[0], "tray");
    EXPECT_EQ(calls[1], "media");
    EXPECT_EQ(calls[2], "emit:status-thread");
    EXPECT_EQ(core::query_tracks(*w.st->db.lock(), "1", "t.id").size(), 1u);
    EXPECT_TRUE(w.st->queue.lock()->tracks().empty());  // nothing opened, nothing restored

    // Cleared only after the scan has ended, so that its events do not mix with the three calls
    // expected below.
    w.app->clear();
    w.app->menu_handler("show");
    w.app->icon_handler({TrayIconEvent::Kind::click, TrayIconEvent::Button::left, true});
    w.app->key_handler(MediaKey::raise, 0);
    EXPECT_EQ(w.app->calls(), (Calls{"show", "show", "show"}));

    // A second set-up keeps the first registration.
    qt::Wiring other;
    other.st->settings.lock()->restore_session = false;
    // Set-up still succeeds and runs its own scan on the second state, although the managed one
    // remains the first.
    ASSERT_TRUE(setup_app(managed, other.st, other.app, {"quorvel"}, other.tmp.path, noting_status(other)));
    EXPECT_EQ(managed.get(), w.st);
    wait_initial_scan(other);
}

TEST(SetUp, LongLivedThreadsAreOwnedByTheStateAndStopWithIt) {
    // The update checker runs only when the switches let it: a feed of this machine (never
    // fetched: its first check would come after a day).
    struct Env {
        // Set before set-up starts the checker, and removed by the destructor even when a fatal
        // assertion leaves the test early, so later tests do not see them.
        Env() {
            setenv("QUORVEL_UPDATE_FEED", "http://127.0.0.1:9/feed.json", 1);
            setenv("MUSIC_UPDATE_DELAY_S", "86400", 1);
        }
        ~Env() {
            unsetenv("QUORVEL_UPDATE_FEED");
            unsetenv("MUSIC_UPDATE_DELAY_S");
        }
    } env;
    const int pid = ::getpid();
    // Linux keeps at most 15 characters of a thread name, and "quorvel-suggest" and
    // "quorvel-cmdwait" are exactly that long; a longer name would not be found under its full
    // spelling.
    const char* owned[] = {"quorvel-suggest", "quorvel-update", "quorvel-art", "quorvel-cmd", "quorvel-cmdwait"};
    std::map<std::string, size_t> before;
    // Threads are counted against this starting number, so any left running by earlier tests in
    // the same process do not upset the result.
    for (const char* n : owned) before[n] = qt::threads_named(pid, n);

    qt::Wiring w;
    w.st->updater = std::make_shared<Updater>();
    w.st->updater->data_dir = w.data;
    w.st->updater->feed_url = "http://127.0.0.1:9/feed.json";
    w.st->updater->current = "0.0.1";
    w.st->updater->on_change = [] {};
    w.st->settings.lock()->restore_session = false;
    ManagedState managed;
    ASSERT_TRUE(setup_app(managed, w.st, w.app, {"quorvel"}, w.tmp.path, noting_status(w)));
    // The art workers start with the first request.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> status;
    // Even a request that ends in 404 goes through the workers and so starts them. The callback
    // runs elsewhere and refers to locals of this test, which therefore waits for the reply.
    spawn_art_request(w.st, ArtRequest{"/12345", ""}, [&](ArtReply r) {
        std::lock_guard lk(mu);
        status = r.status;
        cv.notify_all();
    });
    {
        std::unique_lock lk(mu);
        // The predicate covers a reply that comes before the wait begins, when the notification
        // would otherwise be missed.
        cv.wait(lk, [&] { return status.has_value(); });
    }
    EXPECT_EQ(*status, 404);
    wait_initial_scan(w);
    // The command workers start with the first command of their kind (a view, and the context
    // of a track that is not there, on the blocking pool).
    EXPECT_TRUE(invoke_and_wait(w.st, "library_stats", "{}"));
    (void)invoke_and_wait(w.st, "context", R"({"track":987654})");
    // How many threads each kind adds; a change to the size of a worker pool has to be repeated
    // here.
    const std::map<std::string, size_t> started = {
        {"quorvel-suggest", 1}, {"quorvel-update", 1}, {"quorvel-art", 6}, {"quorvel-cmd", 4}, {"quorvel-cmdwait", 4}};
    // A thread names itself as it starts, so a worker just made may not carry its name yet.
    for (const auto& [name, n] : started)
        EXPECT_TRUE(qt::eventually([&] { return qt::threads_named(pid, name) == before[name] + n; }))
            << name << ": " << qt::threads_named(pid, name) << " of " << before[name] + n;

    // The end of the process stops them all, each within its cap, and none is left behind.
    EXPECT_TRUE(stop_app_threads(*w.st, std::chrono::minutes(5)));
    // Compared at once and without polling: when the stop has returned, the threads must already
    // be gone.
    for (const auto& [name, n] : started) EXPECT_EQ(qt::threads_named(pid, name), before[name]) << name;
}

// Runs the same start twice, with and without a file argument, against the same kind of saved
// queue.
TEST(SetUp, OpenedFilesWinOverTheSavedQueue) {
    for (bool with_file : {true, false}) {
        qt::Wiring w(true);
        w.attach();
        fs::path saved = w.tmp / "saved.wav", opened = w.tmp / "opened.wav";
        qt::make_tone(saved, {"title=Saved"}, 20.0);
        qt::make_tone(opened, {"title=Opened"}, 20.0);
        // A previous run left a saved queue behind.
        play_tracks(*w.st, {opened_file_track(saved)}, 0, 0);
        ASSERT_TRUE(qt::eventually([&] { return w.st->player->status().index == 0u; }));
        save_session(*w.st, w.st->player->status(), true);
        ASSERT_TRUE(fs::exists(w.data / "player-queue.json"));
        // Empties the queue in memory, so the one track found at the end can only have been put
        // there by set-up.
        w.st->queue.lock()->replace({}, 0, 1);
        w.app->clear();

        ManagedState managed;
        std::vector<std::string> args = {"quorvel"};
        if (with_file) args.push_back(opened.string());
        ASSERT_TRUE(setup_app(managed, w.st, w.app, args, w.tmp.path, noting_status(w)));
        if (!with_file) {
            ASSERT_TRUE(qt::eventually([&] {
                auto c = w.app->calls();
                return std::find(c.begin(), c.end(), "emit:restored") != c.end();
            }));
        }
        wait_initial_scan(w);
        auto c = w.app->calls();
        // In the run with a file, the absence of the event is judged only after the initial scan,
        // which gives a wrong restore time to show itself.
        EXPECT_EQ(std::find(c.begin(), c.end(), "emit:restored") != c.end(), !with_file);
        auto lk = w.st->queue.lock();
        ASSERT_EQ(lk->tracks().size(), 1u);
        EXPECT_EQ(lk->tracks()[0].title, with_file ? "Opened" : "Saved");
    }
}

TEST(SetUp, ExitSavesThePositionAndClearsPlaying) {
    qt::Wiring w(true);
    w.attach();
    fs::path a = w.tmp / "a.wav";
    qt::make_tone(a, {}, 30.0);
    play_tracks(*w.st, {opened_file_track(a)}, 0, 12'000);
    ASSERT_TRUE(qt::eventually([&] { return w.st->player->status().position_ms >= 12'000; }));
    // Leaves a record that says this device is playing, which the exit has to turn off.
    sync::NowPlaying np;
    np.device = "d1";
    np.playing = true;
    sync::store_now_playing_local(*w.st->db.lock(), np);
    on_exit(*w.st);
    auto after = sync::load_now_playing_local(*w.st->db.lock());
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->playing);
    auto pos = read_file(w.data / "player-pos.json");
    ASSERT_TRUE(pos);
    // Playback goes on until the exit, so only the leading digits are compared: 12,345 ms is
    // written as 12345 and matches, while 13,000 would not.
    EXPECT_NE(pos->find("\"position_ms\":12"), std::string::npos) << *pos;
}

TEST(SetUp, NoTrayOrThreadNoProgram) {
    {
        qt::Wiring w;
        w.app->tray_fails = true;
        ManagedState managed;
        auto r = setup_app(managed, w.st, w.app, {"quorvel"}, w.tmp.path, noting_status(w));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "tray unavailable");
        EXPECT_EQ(w.app->calls(), Calls{"tray"});  // nothing after the tray was started
    }
    // A thread starter that returns false stands for a thread that could not be started.
    auto refuse = [](std::shared_ptr<AppState>) { return false; };
    for (int which = 0; which < 3; ++which) {
        qt::Wiring w;
        SetupThreads t = noting_status(w);
        // Replaced so that no real scan runs in these rounds. It has to come before the refusal is
        // assigned, since the second round overwrites this same entry.
        t.initial_scan = [](std::shared_ptr<AppState>) { return true; };
        (which == 0 ? t.status : which == 1 ? t.initial_scan : t.resume) = refuse;
        ManagedState managed;
        EXPECT_FALSE(setup_app(managed, w.st, w.app, {"quorvel"}, w.tmp.path, t)) << which;
    }
}
