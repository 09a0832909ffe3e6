// Start-up as the process behaves: the real binary with its flags and environment, and the
// in-process start-up for what only the state shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/library/db.hpp"
#include "core/library/kv.hpp"
#include "desktop/startup/startup.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/sync_key.hpp"
#include "meta/sources/sources.hpp"
#include "sync/state/devices.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the real program with an environment of our choosing (no keyring, no display).
Outcome run_binary(const std::string& env, const std::string& args, const fs::path& cwd = fs::current_path()) {
    quorvel::testing::TempDir io;
    std::string cmd = "cd '" + cwd.string() +
                      "' && env -i PATH=/usr/bin:/bin HOME=/nonexistent QUORVEL_OFFLINE=1 "
                      "QUORVEL_NO_UPDATE=1 QUORVEL_NULL_AUDIO=1 " +
                      env + " '" QUORVEL_BINARY_DIR "/quorvel' " + args + " >'" + (io / "out").string() + "' 2>'" +
                      (io / "err").string() + "'";
    Outcome o;
    int raw = std::system(cmd.c_str());
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.out = read_file(io / "out").value_or("");
    o.err = read_file(io / "err").value_or("");
    return o;
}

std::string data_env(const fs::path& d) { return "QUORVEL_DATA_DIR='" + d.string() + "'"; }

// Without a display the window layer cannot start: the process ends with status 1 once start-up
// (library, seed folder, stale record) is done.
constexpr int kNoDisplay = 1;

}  // namespace

TEST(StartUp, VersionFlagAnywhereWins) {
    quorvel::testing::TempDir t;
    fs::path d = t / "data";
    for (std::string args : {"--version", "song.flac --version", "--update-now --version", "--version --update-now"}) {
        auto o = run_binary(data_env(d), args);
        EXPECT_EQ(o.status, 0) << args;
        EXPECT_EQ(o.out, "Quorvel 0.3.9\n") << args;
    }
    EXPECT_TRUE(fs::is_directory(d));            // the data directory exists already
    EXPECT_FALSE(fs::exists(d / "library.db"));  // but the library was not opened
}

TEST(StartUp, LookalikeFlagsAreOrdinaryArguments) {
    quorvel::testing::TempDir t;
    for (std::string args : {"--VERSION", "-version", "--version=1"}) {
        auto o = run_binary(data_env(t.path), args);
        EXPECT_EQ(o.status, kNoDisplay) << args << o.err;
        EXPECT_EQ(o.out.find("Quorvel 0.3.9"), std::string::npos) << args;
    }
    EXPECT_TRUE(fs::exists(t / "library.db"));
}

TEST(StartUp, UpdateNowReportsAndExits) {
    quorvel::testing::TempDir t;
    auto o = run_binary(data_env(t.path), "--update-now");
    EXPECT_EQ(o.status, 3);
    EXPECT_TRUE(o.out.starts_with("Quorvel 0.3.9 · tipo de instalación: "));
    EXPECT_NE(o.out.find("\ncanal: "), std::string::npos);
    EXPECT_FALSE(fs::exists(t / "library.db"));
}

// `--update-now` reads the settings as start-up does: a named pipe in their place is not opened
// (the program waited for a writer for good). The test holds the pipe's other end: its open for
// writing returns once a reader opens the pipe, the program or, once the program has ended, the
// test itself. The program is never waited on with the pipe held open by the writer alone: it
// either never opened the pipe, or it reads its end once the writer has seen it open it.
TEST(StartUp, UpdateNowDoesNotOpenASettingsFileThatIsANamedPipe) {
    quorvel::testing::TempDir t;
    const fs::path pipe = t / "settings.json";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::mutex mu;
    bool ended = false, opened_by_program = false;
    std::thread writer([&] {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        {
            std::lock_guard lk(mu);
            opened_by_program = !ended;
        }
        if (fd >= 0) ::close(fd);
    });
    auto o = run_binary(data_env(t.path), "--update-now");
    {
        std::lock_guard lk(mu);
        ended = true;
    }
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) ::close(reader);
    EXPECT_FALSE(opened_by_program);
    EXPECT_EQ(o.status, 3);
    EXPECT_TRUE(o.out.starts_with("Quorvel 0.3.9 · tipo de instalación: ")) << o.out;
    EXPECT_NE(o.out.find("\ncanal: "), std::string::npos) << o.out;
}

TEST(StartUp, EmptyDataDirMeansWorkingDirectory) {
    quorvel::testing::TempDir t;
    auto o = run_binary("QUORVEL_DATA_DIR=", "", t.path);
    EXPECT_EQ(o.status, kNoDisplay) << o.err;
    EXPECT_TRUE(fs::exists(t / "library.db"));
}

TEST(StartUp, LibraryThatCannotOpenEndsWith101) {
    quorvel::testing::TempDir t;
    fs::create_directories(t / "library.db");  // a folder where the file should be
    auto o = run_binary(data_env(t.path), "");
    EXPECT_EQ(o.status, 101);
    EXPECT_TRUE(o.err.starts_with("library.db")) << o.err;
}

// What the dialog says when the library cannot be opened: in the settings' language, naming the
// file and SQLite's reason; a settings file that is a named pipe is not waited on.
TEST(StartUp, LibraryFailureIsToldInTheSettingsLanguage) {
    quorvel::testing::TempDir t;
    ASSERT_TRUE(atomic_write(t / "library.db", std::string(4096, 'q')));
    ASSERT_TRUE(atomic_write(t / "settings.json", R"({"language": "de"})"));
    setenv("QUORVEL_DATA_DIR", t.path.c_str(), 1);
    int code = -1;
    std::optional<StartFailure> failure;
    EXPECT_FALSE(start_up({"quorvel"}, code, &failure));
    EXPECT_EQ(code, 101);
    ASSERT_TRUE(failure);
    auto de = json::parse(read_file(fs::path(QUORVEL_SOURCE_DIR) / "ui/i18n/de.json").value()).value();
    EXPECT_EQ(failure->title, de.find("startup.libraryTitle")->as_string());
    EXPECT_TRUE(failure->message.starts_with((t / "library.db").string() + ": file is not a database"))
        << failure->message;
    EXPECT_EQ(failure->message.find('{'), std::string::npos) << failure->message;
    EXPECT_EQ(read_file(t / "library.db").value(), std::string(4096, 'q'));

    fs::remove(t / "settings.json");
    ASSERT_EQ(mkfifo((t / "settings.json").c_str(), 0600), 0);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    EXPECT_EQ(start_language(t.path), "en");
    // A settings file past the settings' own bound is not read (a sparse file of gigabytes would
    // be read whole before the dialog shows): the system's language, as the settings would say.
    fs::remove(t / "settings.json");
    ASSERT_TRUE(atomic_write(t / "settings.json", R"({"language": "de"})"));
    ASSERT_EQ(start_language(t.path), "de");
    ASSERT_TRUE(atomic_write(t / "settings.json", R"({"language": "de"})" + std::string(kSettingsFileLimit, ' ')));
    EXPECT_EQ(start_language(t.path), "en");
    auto en = library_failure("en", "/x/library.db", "database is locked");
    EXPECT_EQ(en.title, "Quorvel cannot open its library");
    EXPECT_TRUE(en.message.starts_with("/x/library.db: database is locked\n\n")) << en.message;
}

// A data folder that cannot be made (its parent is a file) holds no library to speak of: the
// dialog names the folder and the system's reason.
TEST(StartUp, UnwritableDataFolderIsToldAsTheFolder) {
    quorvel::testing::TempDir t;
    ASSERT_TRUE(atomic_write(t / "plain", "x"));
    const fs::path dir = t / "plain" / "data";
    setenv("QUORVEL_DATA_DIR", dir.c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    int code = -1;
    std::optional<StartFailure> failure;
    EXPECT_FALSE(start_up({"quorvel"}, code, &failure));
    EXPECT_EQ(code, 101);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->title, "Quorvel cannot open its library");
    EXPECT_EQ(failure->message, dir.string() +
                                    ": Not a directory\n\nQuorvel keeps its library in this folder and "
                                    "cannot write to it. Quorvel will close now.");
}

TEST(StartUp, SeedFolderAndStalePlayingRecord) {
    quorvel::testing::TempDir t;
    {
        auto db = core::open_library(t / "library.db").value();
        ASSERT_TRUE(db.exec("INSERT INTO folders(path, added_at) VALUES('/music/old', 7)"));
        sync::NowPlaying np;
        np.device = "00aa11bb22cc33dd";
        np.playing = true;
        np.at = 1234;
        sync::store_now_playing_local(db, np);
    }
    auto o = run_binary(data_env(t.path) + " QUORVEL_SEED_FOLDER=/music/old", "");
    ASSERT_EQ(o.status, kNoDisplay) << o.err;
    o = run_binary(data_env(t.path) + " QUORVEL_SEED_FOLDER=/music/new", "");
    ASSERT_EQ(o.status, kNoDisplay) << o.err;
    auto db = core::open_library(t / "library.db").value();
    auto st = db.prepare("SELECT path, added_at FROM folders ORDER BY path").value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.text(0), "/music/new");
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.text(0), "/music/old");
    EXPECT_EQ(st.int64(1), 7);  // an existing folder keeps its time
    auto np = sync::load_now_playing_local(db).value();
    EXPECT_FALSE(np.playing);
    EXPECT_EQ(np.at, 1234);  // only the flag changes
}

TEST(StartUp, VolumeClampAndSyncKeyLength) {
    struct Case {
        const char* volume;
        float player;
    } cases[] = {{"1.7", 1.0f}, {"-0.2", 0.0f}, {"0.5", 0.5f}};
    for (auto& c : cases) {
        quorvel::testing::TempDir t;
        ASSERT_TRUE(atomic_write(t / "settings.json", std::string("{\"volume\": ") + c.volume + "}"));
        setenv("QUORVEL_DATA_DIR", t.path.c_str(), 1);
        setenv("QUORVEL_NULL_AUDIO", "1", 1);
        setenv("QUORVEL_OFFLINE", "1", 1);
        int code = -1;
        auto st = start_up({"quorvel"}, code);
        ASSERT_TRUE(st);
        EXPECT_FLOAT_EQ(st->player->shared()->volume(), c.player) << c.volume;
        auto lk = st->settings.lock();
        EXPECT_FLOAT_EQ(lk->volume, std::stof(c.volume));  // the record keeps its value
    }
    quorvel::testing::TempDir k;
    for (size_t n : {31u, 32u, 33u}) {
        ASSERT_TRUE(atomic_write(k / "sync.key", std::string(n, '\x07')));
        EXPECT_EQ(read_sync_key(k.path).has_value(), n == 32) << n;
    }
    fs::remove(k / "sync.key");
    EXPECT_FALSE(read_sync_key(k.path));
}

TEST(StartUp, MetadataClientCacheAndSourcesAreHeldByTheState) {
    quorvel::testing::TempDir t;
    ASSERT_TRUE(atomic_write(t / "settings.json", "{\"country\": \"SE\"}"));
    ASSERT_TRUE(atomic_write(t / "keys.properties", "acoustid = k3y\n"));
    setenv("QUORVEL_DATA_DIR", t.path.c_str(), 1);
    setenv("QUORVEL_NULL_AUDIO", "1", 1);
    setenv("QUORVEL_KEYS", (t / "keys.properties").c_str(), 1);
    for (bool offline : {true, false}) {
        if (offline)
            setenv("QUORVEL_OFFLINE", "1", 1);
        else
            unsetenv("QUORVEL_OFFLINE");
        int code = -1;
        auto st = start_up({"quorvel"}, code);
        ASSERT_TRUE(st && st->sources);
        const meta::HttpClient& http = st->sources->http();
        EXPECT_EQ(http.cache_dir(), t / "cache" / "http");
        EXPECT_TRUE(fs::is_directory(t / "cache" / "http"));
        EXPECT_EQ(http.offline(), offline);
        EXPECT_EQ(st->sources->acoustid_key(), "k3y");
        EXPECT_EQ(st->sources->store_country(), "SE");
        EXPECT_EQ(http.request_count(), 0u);
    }
    unsetenv("QUORVEL_KEYS");
    setenv("QUORVEL_OFFLINE", "1", 1);
}
