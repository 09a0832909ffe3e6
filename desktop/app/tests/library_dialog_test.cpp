// The real program with a library it cannot open: before it ends with 101 it says why in a
// dialog (someone who started it from the desktop sees no standard error), waits for the user
// to close it, and leaves the file exactly as it was.
#include "desktop/app/tests/program_harness.hpp"
#include "desktop/app/tests/x11_windows.hpp"

using namespace quorvel::program_test;

TEST(Program, ALibraryThatCannotBeOpenedIsExplainedInADialogAndLeftUntouched) {
    const json en = json::parse(read_text(fs::path(QUORVEL_SOURCE_DIR) / "ui" / "i18n" / "en.json"));
    const std::string title = en["startup.libraryTitle"];
    // A real library whose schema page was overwritten: SQLite finds it malformed.
    std::string damaged;
    {
        quorvel::testing::TempDir tmp;
        { auto db = quorvel::core::open_library(tmp / "library.db"); ASSERT_TRUE(db); }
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
        std::vector<std::string> args = {kProgram};
        auto argv = argv_of(args);
        GPid pid = 0;
        gint err_fd = -1;
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                             &pid, nullptr, nullptr, &err_fd, nullptr));
        struct Reaper {
            GPid pid;
            bool done = false;
            ~Reaper() {
                if (!done) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } reaper{pid};

        Window dialog = 0;
        int ws = 0;
        if (!eventually([&] { return (dialog = window_titled(title)) != 0; }, 90s)) {
            // Say what the program did instead: ended (and why), or still running, and what the
            // screen holds.
            const bool ended = waitpid(pid, &ws, WNOHANG) == pid;
            reaper.done = ended;
            std::string err;
            if (ended) {
                char buf[4096];
                for (ssize_t n; (n = read(err_fd, buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
            }
            FAIL() << "no dialog; " << (ended ? "the program ended with status " + std::to_string(ws) : "still running")
                   << "\nstandard error:\n" << err << "\nwindows:\n"
                   << run_sync({"xwininfo", "-root", "-tree"}).out;
        }
        // What is checked is that nothing happens: the program, its dialog shown, is still
        // there half a second later, waiting for the user rather than ending on its own.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(waitpid(pid, &ws, WNOHANG), 0) << "the program must wait for the user";
        close_window(dialog);
        ASSERT_TRUE(eventually([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, 20s)) << "still running";
        reaper.done = true;
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 101) << ws;

        std::string err;
        char buf[4096];
        for (ssize_t n; (n = read(err_fd, buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
        close(err_fd);
        EXPECT_NE(err.find("library.db: "), std::string::npos) << err;
        EXPECT_EQ(read_text(f.data / "library.db"), c.bytes) << "the library file was changed";
        EXPECT_FALSE(fs::exists(f.data / "settings.json"));
    }
}
