// Files whose tags are built to cost their reader, in the real program's library folder.
#include <string>
#include <vector>

#include "core/testing/audio_files.hpp"
#include "core/testing/hostile_tags.hpp"
#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;
namespace qt = quorvel::testing;

namespace {

std::string query(const fs::path& data, const std::string& sql) {
    auto db = quorvel::core::open_library(data / "library.db");
    if (!db) return "";
    auto st = db->prepare(sql);
    if (!st || !st->step().value_or(false)) return "";
    return st->is_null(0) ? "<null>" : st->text(0);
}

}  // namespace

// Beside the good albums: MP4 atoms and ID3v2 chapters nested tens of thousands deep (TagLib's
// recursion ran off the reading thread's stack and the program ended in its first scan), a
// sparse 1 GiB ".mp3" whose ID3v2 header declares a 256 MB tag, an Ogg file whose title is of
// 16 MiB. The first scan ends with each of them failed and its reason said, the program goes on
// answering, and the good albums are in the library, with an Ogg file of 50,000 comments (read
// with the comments the library reads).
TEST(Program, FilesWhoseTagsWouldSinkTheReaderFailWithTheirReasonAndTheRestIsCatalogued) {
    Fixture f(false);
    const fs::path hostile = f.music / "Hostile";
    fs::create_directories(hostile);
    const fs::path atoms = hostile / "atoms.m4a", chapters = hostile / "chapters.mp3", giant = hostile / "giant.mp3",
                   comments = hostile / "comments.ogg", title = hostile / "title.ogg";
    ASSERT_TRUE(qt::nested_mp4_atoms(atoms, 200'000));
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:duration=1", chapters.string()});
    ASSERT_TRUE(qt::nested_id3v2_chapters(chapters, 60'000));
    ASSERT_TRUE(qt::sparse_file(giant, qt::giant_id3v2_head(false)));
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=600:duration=1", "-c:a", "libvorbis", comments.string()});
    fs::copy_file(comments, title);
    ASSERT_TRUE(qt::write_tags(comments, {{"TITLE", "Many comments"}}));
    ASSERT_TRUE(qt::add_vorbis_comments(comments, 50'000));
    ASSERT_TRUE(qt::write_tags(title, {{"TITLE", std::string(16u << 20, 't')}}));
    program_environment(f.data, f.music);

    const fs::path log = f.tmp / "program.log";
    Driver d(log);
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    const GPid pid = program_of(d);
    ASSERT_GT(pid, 0);
    auto running = [&] { return ::kill(pid, 0) == 0; };
    eventually([&] { return d.logged("ScanReport") || !running(); }, 180s);
    ASSERT_TRUE(running()) << "the program ended during its first scan; its log:\n" << read_text(log);
    ASSERT_TRUE(d.logged("ScanReport")) << "the first scan never ended; the program's log:\n" << read_text(log);
    const std::string said = read_text(log);
    const std::string unreadable = "etiquetas ilegibles ";
    for (const auto& [file, reason] : std::vector<std::pair<fs::path, std::string>>{
             {atoms, "lectura abandonada: átomos MP4 anidados a más de 32 niveles"},
             {chapters, "lectura abandonada: capítulos ID3v2 anidados a más de 32 niveles"},
             {giant,
              "lectura abandonada: leer las etiquetas ocuparía 256 MiB (una etiqueta ID3v2 de 256 MiB), más de "
              "los 64 MiB que se leen de un archivo"},
             {title, "lectura abandonada: leer las etiquetas ocuparía "}})
        EXPECT_NE(said.find(unreadable + file.string() + ": " + reason), std::string::npos) << file << "\n" << said;
    EXPECT_NE(said.find("ScanReport { seen: 9, added: 9, updated: 0, removed: 0, failed: 4,"), std::string::npos)
        << said;

    json stats = d.invoke("library_stats");
    ASSERT_TRUE(stats.contains("ok")) << stats.dump();
    EXPECT_EQ(query(f.data,
                    "SELECT group_concat(title, '|') FROM (SELECT title FROM tracks WHERE codec != '?' ORDER "
                    "BY title)"),
              "Many comments|Pictured|Song 1|Song 2|Song 3");
    EXPECT_EQ(query(f.data, "SELECT count(*) FROM tracks WHERE codec = '?'"), "4");
    EXPECT_EQ(query(f.data,
                    "SELECT group_concat(title, '|') FROM (SELECT title FROM albums WHERE title LIKE 'Album "
                    "_' ORDER BY title)"),
              "Album X|Album Y");
}
