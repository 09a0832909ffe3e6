// TagLib on many threads at once from a process's first use of it. TagLib 1.13 fills some
// lookup tables on first use without a lock; this module fills them before its first TagLib
// work, so neither its own calls nor TagLib calls made elsewhere afterwards fill them together.
// The tables are filled once per process, so each case runs in a fresh process of this program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <taglib/asftag.h>
#include <taglib/mp4tag.h>
#include <taglib/tpropertymap.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"
#include "core/tags/tags.hpp"
#include "core/tags/write.hpp"
#include "core/tests/audio_fixtures.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using quorvel::testing::TempDir;

namespace {

// Threads released together; more than the machine has cores, so that one filling a table is
// likely to be preempted while others arrive.
constexpr int kThreads = 32;
constexpr int kFormats = 8;
constexpr const char* kDirVariable = "QUORVEL_TAG_THREADS_DIR";
constexpr const char* kEntryVariable = "QUORVEL_TAG_THREADS_ENTRY";
constexpr const char* kKindVariable = "QUORVEL_TAG_THREADS_KIND";

// The module's functions a process starts with; each must prepare TagLib.
constexpr const char* kEntries[] = {"read", "picture", "write"};
// The file of each of the first threads, a format each, tagged and with a cover.
constexpr const char* kFormatsOfFiles[kFormats] = {"mp3", "m4a", "flac", "ogg", "opus", "wav", "aiff", "wv"};
// What the threads of one process set through TagLib's property interface, as the fixture
// makers do, on tags in memory so that they reach TagLib's tables together: MP4 and ASF, each
// with a table of its own. (The ID3v2 table is five entries long: filled that fast, threads
// seldom meet in it here.)
constexpr const char* kKinds[] = {"mp4", "asf"};

const std::map<std::string, std::string> kSourceFields = {{"TITLE", "Source"}, {"ARTIST", "Someone"}};

std::string cover() { return quorvel::testing::fake_jpeg(500); }

fs::path first_file(const fs::path& dir, int t) {
    return dir / ("first-" + std::to_string(t) + "." + kFormatsOfFiles[t]);
}

std::string title_of(int t) { return "Thread " + std::to_string(t); }

// Sets a title and an album artist on a new tag of `kind`; the title it then holds.
std::string set_in_memory(std::string_view kind, int t) {
    TagLib::PropertyMap props;
    props.insert("TITLE", TagLib::StringList(TagLib::String(title_of(t), TagLib::String::UTF8)));
    props.insert("ALBUMARTIST", TagLib::StringList(TagLib::String("Various")));
    auto set = [&](auto&& tag) {
        tag.setProperties(props);
        return tag.title().to8Bit(true);
    };
    return kind == "mp4" ? set(TagLib::MP4::Tag()) : set(TagLib::ASF::Tag());
}

// What went wrong, empty when nothing did: the whole answers are checked, not just that the
// calls returned.
std::string check_title(const fs::path& p, const std::string& want) {
    auto r = read_file_tags(p);
    if (!r) return p.filename().string() + ": " + r.error().message + "\n";
    return r->t_title == want ? "" : p.filename().string() + ": not the title it holds\n";
}

std::string check_cover(const fs::path& p) {
    auto pics = read_embedded_picture(p);
    return pics.size() == 1 && pics[0].data == cover() ? "" : p.filename().string() + ": not the cover it holds\n";
}

std::string write_title(const fs::path& p, const std::string& title) {
    TagEdit e;
    e.title = title;
    auto w = write_file_tags(p, e);
    return w ? check_title(p, title) : p.filename().string() + ": " + w.error().message + "\n";
}

// One of the module's functions on a file that is not there: it fails before it reads
// anything, so TagLib has done nothing yet in the process but what the module prepares.
bool call_entry(std::string_view entry, const fs::path& missing) {
    if (entry == "read") return !read_file_tags(missing);
    if (entry == "picture") return read_embedded_picture(missing).empty();
    TagEdit e;
    e.title = "First";
    return !write_file_tags(missing, e);
}

}  // namespace

// Runs only when started by the test below, in a process that has not used TagLib yet.
TEST(TagThreadsChild, DISABLED_FirstUse) {
    const char* dir_text = std::getenv(kDirVariable);
    const char* entry_text = std::getenv(kEntryVariable);
    const char* kind_text = std::getenv(kKindVariable);
    if (!dir_text || !entry_text || !kind_text) GTEST_SKIP();
    const fs::path dir = dir_text;
    const std::string kind = kind_text;

    EXPECT_TRUE(call_entry(entry_text, dir / "missing.mp3"));
    // Threads released together: straight into TagLib's tables, then the first ones through
    // the module on a file of its own format each.
    std::barrier start(kThreads);
    std::vector<std::string> wrong(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            if (set_in_memory(kind, t) != title_of(t)) wrong[t] += kind + " tag: not the title set\n";
            if (t >= kFormats) return;
            wrong[t] += write_title(first_file(dir, t), title_of(t));
            wrong[t] += check_cover(first_file(dir, t));
        });
    for (auto& th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

// A process calls one of the module's functions, which fails at once (no file); then 32
// threads released together set tags through TagLib's property interface, and eight of them
// write and read tags of eight formats through the module. Without the module's one-time
// preparation of TagLib about one process in ten crashes, aborts on a corrupted heap or hangs
// in a corrupted map; with it none may.
TEST(TagThreads, FirstUseOnManyThreadsAtOnce) {
    TempDir dir;
    std::vector<fs::path> firsts;
    for (const char* ext : kFormatsOfFiles) {
        firsts.push_back(dir / (std::string("source.") + ext));
        ASSERT_NO_FATAL_FAILURE(quorvel::testing::make_audio(firsts.back(), 0.3));
        ASSERT_NO_FATAL_FAILURE(quorvel::testing::tag_file(firsts.back(), kSourceFields, {{true, cover()}}));
    }

    // Every pairing of a first function and a kind of tag, several times over.
    constexpr int kProcesses = 36;
    int crashed = 0, failed = 0, hung = 0;
    std::string first_log;
    for (int run = 0; run < kProcesses; ++run) {
        const char* entry = kEntries[run / 2 % 3];
        const char* kind = kKinds[run % 2];
        const fs::path run_dir = dir / ("run-" + std::to_string(run));
        fs::create_directories(run_dir);
        for (int t = 0; t < kFormats; ++t) fs::copy_file(firsts[t], first_file(run_dir, t));
        const fs::path log = run_dir / "log";
        const pid_t pid = quorvel::testing::start_test_child(
            "TagThreadsChild.DISABLED_FirstUse",
            {std::string(kDirVariable) + "=" + run_dir.string(), std::string(kEntryVariable) + "=" + entry,
             std::string(kKindVariable) + "=" + kind},
            log);
        ASSERT_GT(pid, 0);
        const auto status = quorvel::testing::wait_child(pid, std::chrono::seconds(60));
        const bool ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        if (!status)
            ++hung;
        else if (WIFSIGNALED(*status))
            ++crashed;
        else if (!ok)
            ++failed;
        if (!ok && first_log.empty()) {
            std::ifstream in(log);
            first_log.assign(std::istreambuf_iterator<char>(in), {});
            if (first_log.empty()) first_log = "(no output)";
        }
        if (ok) fs::remove_all(run_dir);
    }
    EXPECT_EQ(crashed + failed + hung, 0) << crashed << " crashed, " << failed << " failed, " << hung << " hung of "
                                          << kProcesses << "; the first one's output:\n"
                                          << first_log;
}
