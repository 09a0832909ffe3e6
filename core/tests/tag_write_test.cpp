// Tag writing through the hidden verified copy, on real files of every writable format.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <taglib/id3v1tag.h>

#include "base/testing/temp_dir.hpp"
#include "core/tags/tags.hpp"
#include "core/tags/write.hpp"
#include "core/tests/audio_fixtures.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using quorvel::testing::TempDir;

namespace {

// Runs a program (no shell) and returns what it printed on stdout.
std::string run_output(const std::vector<std::string>& args) {
    // The pointers in argv point into the strings of args, which outlive the spawn call; the null
    // entry marks the end of the list.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child writes its stdout into this pipe; a failed pipe() gives an empty string, the same
    // answer as a program that printed nothing.
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's own write end has to go before the reading starts: while it is open, read()
    // never reports end of file and the loop below would hang.
    close(fds[1]);
    std::string out;
    // A spawn that failed left no child, so there is nothing to read or to wait for and the result
    // stays empty.
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        // Waiting comes after the pipe is drained, since a child with more output than the pipe
        // holds could not exit before. The exit status is not looked at, so callers judge by the
        // text alone.
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(fds[0]);
    return out;
}

// MD5 of the decoded audio stream.
std::string audio_md5(const fs::path& p) {
    // "-map 0:a" takes the audio streams only. ffmpeg shows an embedded cover as a video stream,
    // which would otherwise enter the sum and change it with every new picture. The answer has the
    // form "MD5=...".
    return run_output({"ffmpeg", "-nostdin", "-v", "error", "-i", p.string(), "-map", "0:a", "-f", "md5", "-"});
}

// ffprobe's view of the container and stream tags, keys lower-cased without spaces or "_".
std::map<std::string, std::string> ffprobe_tags(const fs::path& p) {
    std::string out = run_output({"ffprobe", "-v", "error", "-show_entries", "format_tags:stream_tags", "-of",
                                  "default=noprint_wrappers=1", p.string()});
    std::map<std::string, std::string> tags;
    size_t pos = 0;
    // Takes the output line by line; a last line without a newline ends at the end of the text.
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        // Tag lines look like "TAG:album_artist=Varios": the key is cut from offset 4 up to the
        // first "=", giving "albumartist" once "_" is dropped, and the value is the rest. Further
        // "=" signs stay in the value.
        if (line.rfind("TAG:", 0) != 0) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key;
        for (char c : line.substr(4, eq - 4))
            if (c != ' ' && c != '_') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // emplace keeps the first value when a key appears both on the container and on a stream,
        // or differs only in case or spacing.
        tags.emplace(key, line.substr(eq + 1));
    }
    return tags;
}

// ffprobe prints one attached_pic flag per stream, 0 or 1, so a single "1" in the output means
// that some stream is a cover.
bool ffprobe_sees_cover(const fs::path& p) {
    std::string out = run_output(
        {"ffprobe", "-v", "error", "-show_entries", "stream_disposition=attached_pic", "-of", "csv=p=0", p.string()});
    return out.find('1') != std::string::npos;
}

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Truncates first, so that shorter content leaves no tail of the earlier file; the tests use it to
// put a file back to known bytes.
void put_bytes(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Only the eight signature bytes are real PNG; the rest is filler up to n bytes. That is enough
// where the type is told from the first bytes and the picture is never decoded.
std::string fake_png(size_t n) {
    std::string s = "\x89PNG\r\n\x1a\n";
    s.resize(n, 'p');
    return s;
}

// Hidden names are listed too, so a temporary copy left behind shows up. Directory order is
// unspecified, hence the sort before lists are compared.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// One row for each file to test. `codec` is the name read_file_tags must report, and `alac` is
// handed to make_audio, as the extension .m4a alone does not tell AAC from ALAC.
struct WritableFormat {
    const char* name;
    bool alac;
    const char* codec;
    bool mp4;  // MP4 cover art has no picture types: the edit replaces every image
};

const WritableFormat kWritable[] = {
    {"t.flac", false, "FLAC", false}, {"t.opus", false, "Opus", false},    {"t.ogg", false, "Vorbis", false},
    {"t.mp3", false, "MP3", false},   {"t.m4a", false, "AAC", true},       {"alac.m4a", true, "ALAC", true},
    {"t.aac", false, "AAC", false},   {"t.aiff", false, "AIFF", false},    {"t.wav", false, "WAV", false},
    {"t.ape", false, "APE", false},   {"t.mpc", false, "Musepack", false}, {"t.wv", false, "WavPack", false},
};

// GoogleTest finds this overload by argument type and prints the file name for a parameter instead
// of its raw bytes.
void PrintTo(const WritableFormat& f, std::ostream* os) { *os << f.name; }

class WriteEveryFormat : public ::testing::TestWithParam<WritableFormat> {};

// Tags a generated file, edits it through write_file_tags, then reads it back twice, with the
// module's reader and with ffprobe, so that a mistake shared by writer and reader would still
// show. The decoded audio must have the same MD5 before and after.
TEST_P(WriteEveryFormat, WritesReadsBackAndKeepsTheAudio) {
    const WritableFormat& c = GetParam();
    TempDir dir;
    fs::path p = dir / c.name;
    quorvel::testing::make_audio(p, 2.0, c.alac);
    const std::string old_front = quorvel::testing::fake_jpeg(3000, 'o');
    const std::string back = quorvel::testing::fake_jpeg(4000, 'b');
    // The back cover goes in first and the front cover second; the edit must replace the front one
    // and leave the back one, except in MP4. COMPOSER is not part of the edit and must survive it.
    quorvel::testing::tag_file(
        p,
        {{"TITLE", "Old"}, {"ARTIST", "Someone"}, {"ALBUM", "Old album"}, {"GENRE", "Rock"}, {"COMPOSER", "Keep Me"}},
        {{false, back}, {true, old_front}});
    if (p.extension() == ".wav") {
        // ffprobe shows only a RIFF INFO list when a WAV file has one; the writer leaves that
        // list alone, so the test file carries its tags in ID3v2 only.
        TagLib::RIFF::WAV::File f(p.c_str());
        // StripOthers removes the tags not named in the call, here the INFO list.
        ASSERT_TRUE(f.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripOthers));
    }
    // Write goes through a copy that takes the file's place, so the mode has to be carried over to
    // it; it is compared after the write.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    const std::string md5_before = audio_md5(p);
    // run_output gives an empty string on failure, and two empty strings would pass the final
    // comparison; this makes sure there is a real sum to compare with.
    ASSERT_NE(md5_before.find("MD5="), std::string::npos) << md5_before;
    auto before = read_file_tags(p);
    ASSERT_TRUE(before) << before.error().message;
    ASSERT_EQ(before->codec, c.codec);

    // Covers the three things an edit can do to a field: a value sets it, an empty string (artist)
    // removes it, and a field left unset (composer) stays. The "+" in "+7" is accepted and not
    // stored.
    TagEdit e;
    e.title = "Título ☆ 新";
    e.artist = "";
    e.album = "Nuevo álbum";
    e.album_artist = "Varios";
    e.genre = "Jazz";
    e.year = "2001";
    e.track = "+7";
    e.disc = "2";
    const std::string cover = fake_png(6000);
    e.picture = cover;
    auto st = write_file_tags(p, e);
    ASSERT_TRUE(st) << st.error().message;

    // Only the file is left, with its mode.
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{c.name});
    struct stat sb;
    ASSERT_EQ(stat(p.c_str(), &sb), 0);
    // The mask 07777 takes in the set-id and sticky bits as well as the permissions, so none of
    // them may appear either.
    EXPECT_EQ(sb.st_mode & 07777, 0640u);

    // TagLib's reading.
    auto t = read_file_tags(p);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->codec, c.codec);
    EXPECT_EQ(t->t_title, "Título ☆ 新");
    EXPECT_EQ(t->t_artist, std::nullopt);
    EXPECT_EQ(t->t_album, "Nuevo álbum");
    EXPECT_EQ(t->t_album_artist, "Varios");
    EXPECT_EQ(t->t_genre, "Jazz");
    EXPECT_EQ(t->t_year, 2001);
    EXPECT_EQ(t->t_track, 7u);
    EXPECT_EQ(t->t_disc, 2u);
    EXPECT_EQ(t->t_composer, "Keep Me");
    auto pics = read_embedded_picture(p);
    ASSERT_FALSE(pics.empty());
    EXPECT_TRUE(pics[0].front_cover);
    EXPECT_EQ(pics[0].data, cover);
    // Exactly one front cover may remain, which shows that the old one was replaced and not joined
    // by the new one; the back cover is recognised by its bytes.
    size_t fronts = 0, backs = 0;
    for (const auto& pic : pics) {
        if (pic.front_cover) ++fronts;
        if (pic.data == back) ++backs;
    }
    EXPECT_EQ(fronts, 1u);
    EXPECT_EQ(backs, c.mp4 ? 0u : 1u);

    // ffprobe's reading.
    auto ff = ffprobe_tags(p);
    EXPECT_EQ(ff["title"], "Título ☆ 新");
    EXPECT_EQ(ff["album"], "Nuevo álbum");
    EXPECT_EQ(ff["genre"], "Jazz");
    EXPECT_EQ(ff.count("artist"), 0u);
    // Only the first character is compared, so a total or anything else printed after the 7 does
    // not matter. A missing track gives an empty string and fails.
    EXPECT_EQ(ff["track"].substr(0, 1), "7");
    EXPECT_TRUE(ffprobe_sees_cover(p));

    EXPECT_EQ(audio_md5(p), md5_before);
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteEveryFormat, ::testing::ValuesIn(kWritable),
                         [](const ::testing::TestParamInfo<WritableFormat>& i) {
                             // GoogleTest allows only letters, digits and "_" in these names, so
                             // "alac.m4a" becomes "alac_m4a". The names must stay distinct after
                             // the replacement.
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The name is a dot, the stem, ".quorvel-tmp." and the extension without its dot. Only the last
// dot splits: "a.b.mp3" has the stem "a.b", while ".hidden" is all stem, hence the two leading
// dots and the trailing one. A byte that is not UTF-8 becomes U+FFFD, the bytes EF BF BD.
TEST(TempCopyPath, DotStemMarkerExtension) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/m/Song.flac", "/m/.Song.quorvel-tmp.flac"},
        {"/m/a.b.mp3", "/m/.a.b.quorvel-tmp.mp3"},
        {"/m/notes", "/m/.notes.quorvel-tmp."},
        {"/m/.hidden", "/m/..hidden.quorvel-tmp."},
        {"/m/bad\xff.ogg", "/m/.bad\xef\xbf\xbd.quorvel-tmp.ogg"},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_copy_path(c.in).string(), c.out) << c.in;
}

TEST(WriteFileTags, FieldRules) {
    TempDir dir;
    fs::path p = dir / "Song.flac";
    quorvel::testing::make_audio(p, 1.0);
    quorvel::testing::tag_file(p, {{"TITLE", "T"}, {"ARTIST", "A"}, {"DATE", "1999"}, {"TRACKNUMBER", "3"}});

    // Nothing to do: success without touching anything, even for a missing file.
    EXPECT_TRUE(write_file_tags(dir / "missing.flac", TagEdit{}));
    EXPECT_FALSE(fs::exists(dir / "missing.flac"));

    // An edit and what the reader must report after it. The title needs no column: the first step
    // sets "T2" and no later one touches it.
    struct Step {
        TagEdit edit;
        std::optional<std::string> artist;
        std::optional<int32_t> year;
        std::optional<uint32_t> track;
    };
    // Builds an edit inside the table: the callable fills in a fresh TagEdit, and what it does not
    // set stays absent.
    auto with = [](auto f) {
        TagEdit e;
        f(e);
        return e;
    };
    // The steps run in order on one file, so each expects what the earlier ones left: the track 7
    // set in the fifth is still there in the sixth. A year that is not a plain number is ignored
    // and the write still succeeds, leaving 1999.
    std::vector<Step> steps = {
        {with([](TagEdit& e) { e.title = "T2"; }), "A", 1999, 3u},  // absent fields stay
        {with([](TagEdit& e) { e.year = "MMI"; }), "A", 1999, 3u},  // not a number
        {with([](TagEdit& e) { e.year = "-5"; }), "A", 1999, 3u},   // no sign allowed
        {with([](TagEdit& e) { e.track = "3/12"; }), "A", 1999, 3u},
        {with([](TagEdit& e) {
             e.year = "2001";
             e.track = "+7";
         }),
         "A", 2001, 7u},
        {with([](TagEdit& e) {
             e.year = "";
             e.artist = "";
         }),
         std::nullopt, std::nullopt, 7u},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        auto st = write_file_tags(p, steps[i].edit);
        ASSERT_TRUE(st) << st.error().message;
        auto t = read_file_tags(p);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->t_title, "T2");
        EXPECT_EQ(t->t_artist, steps[i].artist);
        EXPECT_EQ(t->t_year, steps[i].year);
        EXPECT_EQ(t->t_track, steps[i].track);
    }
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"Song.flac"});
}

// Numbers beyond a signed int and the number 0 are written as they are: TagLib's own setters
// turned 3,000,000,000 into -1,294,967,296 and read 0 as "remove".
TEST(WriteFileTags, UnsignedAndZeroNumbersInEveryKind) {
    TempDir dir;
    struct Kind {
        const char* name;
        bool pairs;  // MP4: track and disc are 16-bit pairs
    } kinds[] = {{"n.flac", false}, {"n.ogg", false},  {"n.opus", false}, {"n.mp3", false},
                 {"n.aac", false},  {"n.aiff", false}, {"n.wav", false},  {"n.ape", false},
                 {"n.wv", false},   {"n.mpc", false},  {"n.m4a", true}};
    // k has to be a reference: the file count at the end of the loop takes its position in the
    // array from its address.
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        fs::path p = dir / k.name;
        quorvel::testing::make_audio(p, 0.5);
        quorvel::testing::tag_file(p, {{"DATE", "1999"}, {"TRACKNUMBER", "3"}, {"DISCNUMBER", "1"}});

        TagEdit big;
        // 3,000,000,000 is above the largest signed 32-bit number (2,147,483,647) yet fits an
        // unsigned one; 4,294,967,295 is the largest that does.
        big.year = "3000000000";
        big.track = "3000000000";
        big.disc = "4294967295";
        ASSERT_TRUE(write_file_tags(p, big));
        {
            // Looks at the stored text itself, since the module's reader shortens the date and
            // could not show that all ten digits were written.
            TagLib::FileRef f(p.c_str(), false);
            if (!f.isNull()) {  // TagLib does not open ADTS streams by name
                EXPECT_EQ(f.file()->properties()["DATE"].toString().to8Bit(true), "3000000000");
            }
        }
        auto t = read_file_tags(p);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->t_year, 3000);  // the reader takes the first four digits of a date
        if (k.pairs) {
            // Beyond what the kind holds: left as it was, never truncated.
            EXPECT_EQ(t->t_track, 3u);
            EXPECT_EQ(t->t_disc, 1u);
        } else {
            EXPECT_EQ(t->t_track, 3000000000u);
            EXPECT_EQ(t->t_disc, 4294967295u);
        }

        // The second edit works on the file as the first one left it, so the zeros must replace
        // the large numbers and not count as an empty field.
        TagEdit zero;
        zero.year = "0";
        zero.track = "0";
        // A plus sign is accepted before zero too.
        zero.disc = "+0";
        ASSERT_TRUE(write_file_tags(p, zero));
        t = read_file_tags(p);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->t_year, 0);
        if (!k.pairs) {
            EXPECT_EQ(t->t_track, 0u);
            EXPECT_EQ(t->t_disc, 0u);
        }
        // The files of earlier kinds stay in the folder, so the count grows by one each round: 1
        // after n.flac (index 0), 2 after n.ogg. A copy left behind would make it one too many.
        EXPECT_EQ(names_in(dir.path).size(), static_cast<size_t>(&k - kinds + 1));
    }
}

// A copy that cannot be completed (the disk is full: here the file-size limit) or cannot take
// the file's place is deleted, and the file stays as it was.
TEST(WriteFileTags, FailedWriteDeletesItsCopy) {
    TempDir dir;
    fs::path p = dir / "Song.flac";
    quorvel::testing::make_audio(p, 5.0);
    const std::string original = bytes_of(p);
    TagEdit e;
    e.title = "changed";
    {
        // Going past the size limit raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write call fails with EFBIG instead and write_file_tags can report
        // it.
        struct sigaction ignore {
        }, old{};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &old);
        struct rlimit was {};
        getrlimit(RLIMIT_FSIZE, &was);
        struct rlimit small = was;
        // Half the original's size stops the copy partway. Only the soft limit is lowered, so the
        // process may raise it again afterwards.
        small.rlim_cur = original.size() / 2;
        setrlimit(RLIMIT_FSIZE, &small);
        auto st = write_file_tags(p, e);
        // The limit and the signal handler are put back before the first assertion: a failing
        // ASSERT returns from the test and would leave both in force for the tests that follow.
        setrlimit(RLIMIT_FSIZE, &was);
        sigaction(SIGXFSZ, &old, nullptr);
        ASSERT_FALSE(st);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"Song.flac"});
        // Compared inside EXPECT_TRUE so that a failure does not print two whole audio files.
        EXPECT_TRUE(bytes_of(p) == original);
    }
    {
        // Something takes the file's name while the copy is checked: the rename fails.
        AudioProbe probe = [&](const fs::path& path) -> Result<AudioIdentity> {
            // The probe is called for the original and for the copy. On the copy, it swaps the
            // original for a folder with something in it, and a file cannot be renamed over a
            // folder. The copy must then be gone while the folder stays.
            if (path != p) {
                fs::remove(p);
                fs::create_directories(p / "inside");
            }
            return probe_audio(path);
        };
        auto st = write_file_tags(p, e, probe);
        ASSERT_FALSE(st);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"Song.flac"});
        EXPECT_TRUE(fs::is_directory(p));
    }
}

TEST(WriteFileTags, PictureTypeFromTheBytes) {
    TempDir dir;
    fs::path p = dir / "c.mp3";
    quorvel::testing::make_audio(p, 1.0);
    // The middle input is the PNG signature cut to three bytes: one short of the four that are
    // compared, so it must be labelled JPEG. The three writes go to the same file, and finding one
    // APIC frame each time shows that the earlier cover was replaced.
    for (const std::string& bytes : {fake_png(500), std::string("\x89PN"), quorvel::testing::fake_jpeg(700)}) {
        TagEdit e;
        e.picture = bytes;
        ASSERT_TRUE(write_file_tags(p, e));
        TagLib::MPEG::File f(p.c_str());
        auto frames = f.ID3v2Tag()->frameList("APIC");
        ASSERT_EQ(frames.size(), 1u);
        auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
        bool png = bytes.size() >= 4 && bytes.compare(0, 4, "\x89PNG") == 0;
        EXPECT_EQ(pic->mimeType().to8Bit(), png ? "image/png" : "image/jpeg");
        EXPECT_EQ(pic->type(), TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        EXPECT_TRUE(pic->description().isEmpty());
        EXPECT_EQ(std::string(pic->picture().data(), pic->picture().size()), bytes);
    }
}

TEST(WriteFileTags, UntaggedMp3GetsAnId3v2TagAndNothingElse) {
    TempDir dir;
    fs::path p = dir / "bare.mp3";
    quorvel::testing::make_audio(p, 1.0);
    {
        TagLib::MPEG::File f(p.c_str());
        // Takes every tag off the generated file and saves it so; the block below opens it afresh
        // to check what is really on disk.
        f.strip(TagLib::MPEG::File::AllTags);
        ASSERT_TRUE(f.save(TagLib::MPEG::File::NoTags, TagLib::File::StripOthers));
    }
    {
        TagLib::MPEG::File f(p.c_str());
        ASSERT_FALSE(f.hasID3v2Tag());
    }
    TagEdit e;
    e.title = "Now tagged";
    ASSERT_TRUE(write_file_tags(p, e));
    TagLib::MPEG::File f(p.c_str());
    EXPECT_TRUE(f.hasID3v2Tag());
    // The write may add only the ID3v2 tag, with no ID3v1 or APE tag beside it.
    EXPECT_FALSE(f.hasID3v1Tag());
    EXPECT_FALSE(f.hasAPETag());
    EXPECT_EQ(f.ID3v2Tag()->title().to8Bit(true), "Now tagged");
}

// Only the format's primary tag is written: an ID3v1 tag beside the ID3v2 one stays as it was.
TEST(WriteFileTags, OtherTagsOfTheFileStayAsTheyAre) {
    TempDir dir;
    fs::path p = dir / "both.mp3";
    quorvel::testing::make_audio(p, 1.0);
    {
        TagLib::MPEG::File f(p.c_str());
        f.ID3v2Tag(true)->setTitle("v2 title");
        f.ID3v1Tag(true)->setTitle("v1 title");
        ASSERT_TRUE(f.save(TagLib::MPEG::File::ID3v1 | TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers,
                           TagLib::ID3v2::v4));
    }
    // An ID3v1 tag is the last 128 bytes of the file, so comparing that block byte for byte covers
    // all its fields, not just the title.
    const std::string tail = bytes_of(p).substr(bytes_of(p).size() - 128);
    TagEdit e;
    e.title = "new v2 title";
    ASSERT_TRUE(write_file_tags(p, e));
    const std::string now = bytes_of(p);
    EXPECT_EQ(now.substr(now.size() - 128), tail);
    TagLib::MPEG::File f(p.c_str());
    EXPECT_EQ(f.ID3v2Tag()->title().to8Bit(true), "new v2 title");
    EXPECT_EQ(f.ID3v1Tag()->title().to8Bit(true), "v1 title");
}

TEST(WriteFileTags, FileWithoutExtensionUsesItsOwnCopyName) {
    TempDir dir;
    fs::path src = dir / "src.flac";
    // Generated under a .flac name and then renamed, so that it holds FLAC audio while its name
    // has no extension.
    quorvel::testing::make_audio(src, 1.0);
    fs::path p = dir / "notes";
    fs::rename(src, p);
    if (!read_file_tags(p)) GTEST_SKIP() << "the reader does not recognise a FLAC file without extension";
    // A planted directory under the copy's name makes the copy fail, which shows the name used.
    fs::create_directory(dir / ".notes.quorvel-tmp.");
    TagEdit e;
    e.title = "x";
    EXPECT_FALSE(write_file_tags(p, e));
    // With the folder out of the way the same edit must succeed, which shows that it alone caused
    // the failure above.
    fs::remove(dir / ".notes.quorvel-tmp.");
    ASSERT_TRUE(write_file_tags(p, e));
    EXPECT_EQ(read_file_tags(p)->t_title, "x");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"notes"});
}

TEST(WriteFileTags, UnreadableFilesFailBeforeAnyCopy) {
    TempDir dir;
    // The name says MP3 but the content is plain text: the write must fail with a message, change
    // no byte and leave no copy.
    put_bytes(dir / "fake.mp3", "this is not audio");
    TagEdit e;
    e.title = "x";
    EXPECT_FALSE(write_file_tags(dir / "missing.flac", e));
    auto st = write_file_tags(dir / "fake.mp3", e);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().message.empty());
    EXPECT_EQ(bytes_of(dir / "fake.mp3"), "this is not audio");
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"fake.mp3"});
}

// The before/after check with a reader that reports what the test wants for the copy.
TEST(WriteFileTags, FailedVerificationLeavesTheOriginalAsItWas) {
    TempDir dir;
    fs::path p = dir / "Song.flac";
    quorvel::testing::make_audio(p, 2.0);
    const std::string original = bytes_of(p);

    // Each case is what the probe claims about the copy. A change of up to 1500 ms either way is
    // accepted, so 1501 fails (2000 + 1501 = 3501, 2000 - 1501 = 499) and 1500 passes.
    struct Case {
        std::string codec_after;
        int64_t shift_ms;
        bool copy_unreadable;
        std::string error;  // empty: success
    } cases[] = {
        {"FLAC", 1501, false, "la duración cambió al escribir (2000 → 3501 ms)"},
        {"FLAC", -1501, false, "la duración cambió al escribir (2000 → 499 ms)"},
        {"MP3", 0, false, "el formato cambió al escribir (FLAC → MP3)"},
        {"FLAC", 0, true, "copia ilegible"},
        {"FLAC", 1500, false, ""},
        {"FLAC", -1500, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The successful cases change the file, so each case starts again from the original bytes.
        put_bytes(p, original);
        AudioProbe probe = [&](const fs::path& path) -> Result<AudioIdentity> {
            // The answers are made up whatever the audio really holds: the original is always FLAC
            // with 2000 ms. Any other path asked about must be the copy's.
            if (path == p) return AudioIdentity{"FLAC", 2000};
            EXPECT_EQ(path, temp_copy_path(p));
            if (c.copy_unreadable) return fail("copia ilegible");
            return AudioIdentity{c.codec_after, static_cast<uint64_t>(2000 + c.shift_ms)};
        };
        TagEdit e;
        e.title = "changed";
        auto st = write_file_tags(p, e, probe);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"Song.flac"});
        if (c.error.empty()) {
            EXPECT_TRUE(st);
            EXPECT_EQ(read_file_tags(p)->t_title, "changed");
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message, c.error);
            EXPECT_TRUE(bytes_of(p) == original);
        }
    }
}

// A file already under the copy's name is replaced; a link planted there is never followed.
TEST(WriteFileTags, LeftoverOrPlantedCopyIsReplacedNotFollowed) {
    TempDir dir;
    TempDir elsewhere;
    fs::path p = dir / "Song.flac";
    quorvel::testing::make_audio(p, 1.0);
    const fs::path copy = temp_copy_path(p);
    // Lives in a second folder, so that writing through a planted link would show outside the
    // music folder.
    const fs::path victim = elsewhere / "victim.txt";
    put_bytes(victim, "precious");

    // The numeric value of each kind also goes into the title (v0, v1, v2), so every round must
    // store a title the file did not have yet.
    enum class Plant { Leftover, Link, DanglingLink };
    for (Plant plant : {Plant::Leftover, Plant::Link, Plant::DanglingLink}) {
        SCOPED_TRACE(static_cast<int>(plant));
        if (plant == Plant::Leftover) put_bytes(copy, "half a copy from an earlier run");
        if (plant == Plant::Link) fs::create_symlink(victim, copy);
        if (plant == Plant::DanglingLink) fs::create_symlink(elsewhere / "nothing-here", copy);
        TagEdit e;
        e.title = "v" + std::to_string(static_cast<int>(plant));
        auto st = write_file_tags(p, e);
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(read_file_tags(p)->t_title, *e.title);
        // symlink_status looks at the link itself. A plain exists() follows it and would report a
        // dangling link as absent, hiding one that was left there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
        EXPECT_EQ(bytes_of(victim), "precious");
        // Had the dangling link been followed, "nothing-here" would have been created in this
        // folder.
        EXPECT_EQ(names_in(elsewhere.path), std::vector<std::string>{"victim.txt"});
    }
}

// Kills a writer at random moments: every time the file is either the untouched original or
// the complete result of the write, and a later write still works.
TEST(WriteFileTags, KilledWriterLeavesOriginalOrFullResult) {
    TempDir dir;
    fs::path p = dir / "Long.flac";
    quorvel::testing::make_audio(p, 30.0);
    const std::string original = bytes_of(p);
    TagEdit e;
    e.title = "Killed halfway?";
    e.album = "Crash test";
    e.picture = fake_png(200 * 1024);

    // The complete result, and how long one write takes.
    std::vector<double> took;
    std::string result;
    // Every round starts from the original and must give the same bytes. The kills below depend on
    // that, as a finished write is recognised by comparing the file with `result`.
    for (int i = 0; i < 3; ++i) {
        put_bytes(p, original);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(write_file_tags(p, e));
        took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        std::string r = bytes_of(p);
        if (i > 0) {
            ASSERT_TRUE(r == result) << "the write is not deterministic";
        }
        result = std::move(r);
    }
    std::sort(took.begin(), took.end());
    // After the sort took[1] is the median of the three times. Delays are drawn from zero to twice
    // that, so with a median of 10 ms they run up to 20 ms and can fall before, during or after
    // the write.
    double span_us = 2.0 * took[1];

    // A fixed seed repeats the same sequence of random draws on each run of the test; where in the
    // write a kill lands still depends on the machine.
    std::mt19937 rng(12345);
    int intact = 0, replaced = 0;
    // At least 60 kills, and more until both outcomes were seen: on a loaded machine the forked
    // writer can be far slower than the timed writes, so the window widens while none finished.
    const int runs = 60, max_runs = 200;
    for (int run = 0; run < max_runs && (run < runs || intact == 0 || replaced == 0); ++run) {
        // Doubles the window at run 10, 20 and so on for as long as no write has finished: 20 ms
        // becomes 40 ms, then 80 ms.
        if (replaced == 0 && run > 0 && run % 10 == 0) span_us *= 2;
        put_bytes(p, original);
        // The child sends one byte just before it starts to write, so the random delay counts from
        // there and not from the fork.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            char b = 1;
            if (write(ready[1], &b, 1) != 1) _exit(3);
            // _exit ends the child on the spot, without the exit handlers or the buffered output
            // it inherited from the parent, and it never carries on into the rest of the test.
            _exit(write_file_tags(p, e) ? 0 : 1);
        }
        // With the parent's write end closed, a child that dies before sending its byte makes the
        // read return 0 and the assertion fail, where it would otherwise block for good.
        close(ready[1]);
        char b;
        ASSERT_EQ(read(ready[0], &b, 1), 1);
        close(ready[0]);
        std::uniform_real_distribution<double> delay(0.0, span_us);
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(delay(rng))));
        // The writer may have finished already. Until waitpid collects it, its pid cannot go to
        // another process, so the signal reaches nobody else.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A writer that ended by itself must have succeeded. One that was killed may leave either
        // content, since the kill can also land after the rename but before the exit.
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer failed on its own";
        }

        std::string now = bytes_of(p);
        bool is_original = now == original, is_result = now == result;
        ASSERT_TRUE(is_original || is_result) << "run " << run << ": the file is neither the original nor the result";
        (is_original ? intact : replaced)++;
    }
    std::printf("killed writers: %d originals intact, %d fully replaced\n", intact, replaced);
    // Both outcomes must have occurred; with only one of them seen, the kills would not have
    // fallen on both sides of the replacement.
    EXPECT_GT(intact, 0);
    EXPECT_GT(replaced, 0);

    // Whatever copy a killed writer left behind, the next write replaces it.
    put_bytes(p, original);
    ASSERT_TRUE(write_file_tags(p, e));
    // Neither the bytes nor the folder may show a trace of the killed writers.
    EXPECT_TRUE(bytes_of(p) == result);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"Long.flac"});
}

}  // namespace
