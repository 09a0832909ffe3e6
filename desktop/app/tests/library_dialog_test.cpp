// The real program with a library it cannot open: before it ends with 101 it says why in a
// dialog (someone who started it from the desktop sees no standard error), waits for the user
// to close it, and leaves the file exactly as it was.
#include "desktop/app/tests/program_harness.hpp"
#include "desktop/app/tests/x11_windows.hpp"

using namespace quorvel::program_test;

namespace {

// Starts the program (through `launcher` when given), waits for the dialog titled `title`, checks
// that it waits for the user, closes it and expects the exit status 101. Returns the program's
// standard error.
std::string run_until_dialog_closed(const std::string& title, std::vector<std::string> launcher = {}) {
    std::vector<std::string> args = std::move(launcher);
    args.push_back(kProgram);
    auto argv = argv_of(args);
    GPid pid = 0;
    gint err_fd = -1;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr, &pid,
                                  nullptr, nullptr, &err_fd, nullptr)) {
        ADD_FAILURE() << "cannot start " << args.front();
        return {};
    }
    struct Reaper {
        GPid pid;
        gint fd;
        bool done = false;
        ~Reaper() {
            if (!done) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            close(fd);
        }
    } reaper{pid, err_fd};
    auto standard_error = [&] {
        std::string err;
        char buf[4096];
        for (ssize_t n; (n = read(err_fd, buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
        return err;
    };

    Window dialog = 0;
    int ws = 0;
    if (!eventually([&] { return (dialog = window_titled(title)) != 0; }, 90s)) {
        // Say what the program did instead: ended (and why), or still running, and what the
        // screen holds.
        const bool ended = waitpid(pid, &ws, WNOHANG) == pid;
        reaper.done = ended;
        ADD_FAILURE() << "no dialog; "
                      << (ended ? "the program ended with status " + std::to_string(ws) : "still running")
                      << "\nstandard error:\n"
                      << (ended ? standard_error() : "") << "\nwindows:\n"
                      << run_sync({"xwininfo", "-root", "-tree"}).out;
        return {};
    }
    // The program, its dialog shown, waits for the user rather than ending on its own: its main
    // thread sleeps in the dialog's loop, waiting for input, and the process is still there.
    const auto waiting = [&] {
        const long call = quorvel::testing::blocked_in(pid, pid);
        return call == SYS_poll || call == SYS_ppoll;
    };
    EXPECT_TRUE(eventually([&] { return waiting() || waitpid(pid, &ws, WNOHANG) == pid; }, 60s) && waiting())
        << "the program must wait for the user";
    EXPECT_EQ(waitpid(pid, &ws, WNOHANG), 0) << "the program must wait for the user";
    close_window(dialog);
    if (!eventually([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, 20s)) {
        ADD_FAILURE() << "still running";
        return {};
    }
    reaper.done = true;
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 101) << ws;
    return standard_error();
}

}  // namespace

TEST(Program, ALibraryThatCannotBeOpenedIsExplainedInADialogAndLeftUntouched) {
    const json en = json::parse(read_text(fs::path(QUORVEL_SOURCE_DIR) / "ui" / "i18n" / "en.json"));
    const std::string title = en["startup.libraryTitle"];
    // A real library whose schema page was overwritten: SQLite finds it malformed.
    std::string damaged;
    {
        quorvel::testing::TempDir tmp;
        {
            auto db = quorvel::core::open_library(tmp / "library.db");
            ASSERT_TRUE(db);
        }
        damaged = read_text(tmp / "library.db");
        ASSERT_GT(damaged.size(), 4096u);
        for (size_t i = 100; i < 3000; ++i) damaged[i] = '\x55';
    }
    struct Case {
        std::string what;
        std::string bytes;
    } cases[] = {
        {"not a database", std::string(8192, 'q')},
        {"malformed", damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(/*seed=*/false);
        { std::ofstream(f.data / "library.db", std::ios::binary) << c.bytes; }
        const std::string err = run_until_dialog_closed(title);
        EXPECT_NE(err.find("library.db: "), std::string::npos) << err;
        EXPECT_EQ(read_text(f.data / "library.db"), c.bytes) << "the library file was changed";
        EXPECT_FALSE(fs::exists(f.data / "settings.json"));
    }
}

// A data folder that cannot be written and holds no library yet: the dialog names the folder
// and the system's reason, not a file "left as it is" that does not exist.
TEST(Program, AReadOnlyDataFolderIsNamedInTheDialog) {
    const json en = json::parse(read_text(fs::path(QUORVEL_SOURCE_DIR) / "ui" / "i18n" / "en.json"));
    Fixture f(/*seed=*/false);
    // Permissions do not stop root: there the folder is made read-only as a mount is, in a
    // mount namespace of the program's own.
    std::vector<std::string> launcher;
    if (geteuid() == 0) {
        launcher = {"unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "sh",
                    "-c",
                    R"(mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@")",
                    "sh",
                    f.data.string()};
    } else {
        fs::permissions(f.data, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::string err = run_until_dialog_closed(en["startup.libraryTitle"], launcher);
    fs::permissions(f.data, fs::perms::owner_all);
    const std::string reason = geteuid() == 0 ? "Read-only file system" : "Permission denied";
    EXPECT_NE(err.find(f.data.string() + ": " + reason), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(f.data));
}
