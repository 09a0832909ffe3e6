// The program's metadata worker over a real library: the engine's own loop, the network
// setting, the wake-up and the end of the application state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/scan/rebuild.hpp"
#include "desktop/tests/fixture.hpp"
#include "desktop/threads/meta_worker.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/sources.hpp"

namespace quorvel::desktop::test {
namespace {

using namespace std::chrono_literals;

bool worker_thread_running() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "quorvel-meta") return true;
    }
    return false;
}

std::string meta_state(AppState& st) {
    auto lk = st.db.lock();
    auto q = lk->prepare("SELECT group_concat(meta_state) FROM albums");
    return q && q->step().value_or(false) && !q->is_null(0) ? q->text(0) : "";
}

// The worker takes a new album by itself and tells the page; while it waits for work it keeps
// nothing of the state alive, and it ends once the state is gone.
TEST(MetaWorker, RunsTheEngineLoopAndEndsWithTheState) {
    quorvel::testing::TempDir dir;
    std::shared_ptr<AppState> st = make_state(dir.path, false);
    st->sources = meta::Sources::make(meta::http_client_new(std::nullopt, true), std::nullopt, "US");
    {
        auto lk = st->db.lock();
        auto ins = lk->prepare(
            "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_track, "
            "duration_ms, title, tkey, codec, added_at, scanned_at) "
            "VALUES('/m/X/1.flac','/m/X','/m','1.flac',1,1,'One','A','Album X',1,200000,'1.flac','','FLAC',0,0)");
        ASSERT_TRUE(ins && ins->run());
        ASSERT_TRUE(core::rebuild_library(*lk));
    }
    ASSERT_EQ(meta_state(*st), "new");
    std::weak_ptr<AppState> weak = st;
    ASSERT_TRUE(spawn_meta_worker(st));

    // Offline with nothing cached, its searches fail: the pass ends as a failed try.
    EXPECT_TRUE(wait_until([&] { return meta_state(*st) == "failed"; }, 60s)) << meta_state(*st);
    EXPECT_TRUE(wait_until([&] { return !recorder(*st).named("library-meta").empty(); }, 60s));
    EXPECT_EQ(recorder(*st).named("art").size(), 1u);

    // Idle (nothing is due): only this test holds the state, so letting go of it ends it.
    ASSERT_TRUE(wait_until([&] { return weak.use_count() == 1; }, 60s)) << weak.use_count();
    st.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(wait_until([] { return !worker_thread_running(); }, 60s));
}

// The program's worker waits while a scan runs, and the scan's end (which wakes it) lets it go on.
TEST(MetaWorker, WaitsWhileAScanRuns) {
    quorvel::testing::TempDir dir;
    std::shared_ptr<AppState> st = make_state(dir.path, false);
    StopSignal never;
    const core::WorkerHooks hooks = meta_worker_hooks(*st, never);
    ASSERT_TRUE(hooks.paused);
    EXPECT_FALSE(hooks.paused());
    st->scanning.store(true);
    EXPECT_TRUE(hooks.paused());
    st->scanning.store(false);
    EXPECT_FALSE(hooks.paused());
}

}  // namespace
}  // namespace quorvel::desktop::test
