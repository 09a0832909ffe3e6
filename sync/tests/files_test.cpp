// Moving files between paired devices, on temporary sync folders and real library files: the
// quick hash, peer paths, the transfer plan, byte ranges, and uploads from the first chunk to
// the file in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/file_digest.hpp"
#include "base/hash.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/threads.hpp"
#include "base/testing/tools.hpp"
#include "base/text/ascii.hpp"
#include "base/utf8.hpp"
#include "core/library/db.hpp"
#include "core/scan/keys.hpp"
#include "sync/files/copy.hpp"
#include "sync/files/paths.hpp"
#include "sync/files/placement.hpp"
#include "sync/files/plan.hpp"
#include "sync/files/quick_hash.hpp"
#include "sync/files/range.hpp"
#include "sync/files/stream.hpp"
#include "sync/files/uploads.hpp"

using namespace quorvel;
using namespace quorvel::sync;
namespace fs = std::filesystem;

namespace {

// Missing parent folders are made and an existing file is replaced. The stream is a temporary, so
// it is flushed and closed at the end of its statement and the bytes can be read back at once.
void write_bytes(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, so comparing against empty data would not
// prove that the file exists.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ at every position, so a piece read from the wrong place changes the hash.
std::string pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        // A linear congruential step; unsigned overflow wraps by definition, so the bytes are the
        // same on every run. The byte is taken from bit 16 upwards because the lowest bits of such
        // a generator repeat after a few steps.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Computes the expected value independently of quick_hash: a fixed prefix, the size, then the
// sampled pieces, given as offset and length, go through SHA-256. The first 16 bytes become 32 hex
// digits behind "q1", 34 characters together.
std::string expected_qhash(const std::string& data, const std::vector<std::pair<size_t, size_t>>& pieces) {
    std::string in = "qvlq1";
    uint64_t n = data.size();
    // The size goes in as eight bytes, highest first: 1,000 is 0x3E8 and ends in the bytes 03 E8
    // after six zeros.
    for (int i = 7; i >= 0; --i) in.push_back(static_cast<char>(n >> (8 * i)));
    for (auto [o, l] : pieces) in += data.substr(o, l);
    Sha256 d = sha256(in);
    return "q1" + hex_lower(std::span<const uint8_t>(d.data(), 16));
}

}  // namespace

TEST(QuickHash, SamplesTheWholeSmallFileAndThreePiecesOfALargeOne) {
    quorvel::testing::TempDir dir;
    struct Case {
        size_t size;
        std::vector<std::pair<size_t, size_t>> pieces;
    };
    // Up to 49,152 bytes, three times 16,384, the whole file is hashed. Above that come the first,
    // the middle and the last 16,384 bytes, the middle one starting at (size - 16,384) / 2: for
    // 1,000,000 that is 491,808, and for 49,153 it is 16,384 after rounding down.
    for (const Case& c : std::vector<Case>{{0, {}},
                                           {1000, {{0, 1000}}},
                                           {49152, {{0, 49152}}},
                                           {49153, {{0, 16384}, {16384, 16384}, {32769, 16384}}},
                                           {1000000, {{0, 16384}, {491808, 16384}, {983616, 16384}}}}) {
        std::string data = pattern(c.size);
        fs::path p = dir / ("f" + std::to_string(c.size));
        write_bytes(p, data);
        auto q = quick_hash(p);
        ASSERT_TRUE(q) << c.size;
        EXPECT_EQ(*q, expected_qhash(data, c.pieces)) << c.size;
        EXPECT_EQ(q->size(), 34u);
        EXPECT_EQ(q->find_first_not_of("q0123456789abcdef"), std::string::npos);
    }
    // Byte 32,768 of a 49,153-byte file lies between the pieces; the size is hashed.
    std::string data = pattern(49153);
    write_bytes(dir / "a", data);
    // Flipping bits with a value other than zero is certain to change the byte, so files a and b
    // really differ.
    data[32768] ^= 0x55;
    write_bytes(dir / "b", data);
    // Equal quick hashes therefore do not prove equal files. The hash serves to pair up likely
    // copies; the uploads compare full digests.
    EXPECT_EQ(quick_hash(dir / "a").value(), quick_hash(dir / "b").value());
    write_bytes(dir / "c", std::string(100, 'x'));
    write_bytes(dir / "d", std::string(101, 'x'));
    EXPECT_NE(quick_hash(dir / "c").value(), quick_hash(dir / "d").value());
    // A missing file and a folder both give an error instead of the hash of nothing.
    EXPECT_FALSE(quick_hash(dir / "missing"));
    EXPECT_FALSE(quick_hash(dir.path));
}

TEST(PeerPaths, SanitisingKeepsEveryComponentInsideTheFolder) {
    // The names give the length together with ".mp3": 116 + 4 = 120 bytes is the longest name that
    // passes, 117 + 4 = 121 is refused.
    std::string c120(116, 'a'), c121(117, 'a');
    // Eight components, file name included, pass; a ninth makes the path too deep.
    std::string nine = "1/2/3/4/5/6/7/8/x.mp3", eight = "1/2/3/4/5/6/7/x.mp3";
    struct Case {
        std::string in;
        // No value means that the whole path is refused. A refused component is not dropped with
        // the rest kept, since that would put the file in a folder the peer did not name.
        std::optional<std::vector<std::string>> out;
    };
    // Characters that cannot stand in a name become "_", control characters vanish, and empty
    // components are skipped, but ".." refuses the path. The length is checked on the text as
    // sent: 1,019 slashes and "a.mp3" make 1,024 bytes and pass, one more slash does not. Reserved
    // device names are refused in either case and also with an extension, while "console" is a
    // different name.
    const std::vector<Case> cases = {
        {"Artist/Album/01 Song.MP3", {{"Artist", "Album", "01 Song.MP3"}}},
        {"/songs//a.flac", {{"songs", "a.flac"}}},
        {"C:\\x\\a.mp3", {{"C_", "x", "a.mp3"}}},
        {"a/../b.mp3", std::nullopt},
        {"a/ .. /b.mp3", std::nullopt},
        {".. ./b.mp3", {{"_.", "b.mp3"}}},
        {".quorvel-incoming/a.mp3", std::nullopt},
        {".Quorvel-Incoming/a.mp3", {{"_Quorvel-Incoming", "a.mp3"}}},
        {"song.txt", std::nullopt},
        {"song", std::nullopt},
        {".mp3", std::nullopt},
        {"a:b?.mp3", {{"a_b_.mp3"}}},
        {"x\ay.mp3", {{"xy.mp3"}}},
        {"x\xC2\x85y.mp3", {{"xy.mp3"}}},
        {"  name .mp3 ", {{"name .mp3"}}},
        {"album./b.ogg", {{"album", "b.ogg"}}},
        {". ./b.ogg", {{"b.ogg"}}},
        {"\xC3\xA9t\xC3\xA9/\xE2\x80\x83"
         "Caf\xC3\xA9.opus\xE2\x80\x83",
         {{"\xC3\xA9t\xC3\xA9", "Caf\xC3\xA9.opus"}}},
        {c120 + ".mp3", {{c120 + ".mp3"}}},
        {c121 + ".mp3", std::nullopt},
        {eight, {{"1", "2", "3", "4", "5", "6", "7", "x.mp3"}}},
        {nine, std::nullopt},
        {std::string(1019, '/') + "a.mp3", {{"a.mp3"}}},
        {std::string(1020, '/') + "a.mp3", std::nullopt},
        {"con.mp3", std::nullopt},
        {"LPT1/x.flac", std::nullopt},
        {"aux.txt/x.flac", std::nullopt},
        {"Nul/a.flac", std::nullopt},
        {"COM5.mp3", {{"COM5.mp3"}}},
        {"console.mp3", {{"console.mp3"}}},
        {"", std::nullopt},
        {"///", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_rel_components(c.in), c.out) << c.in;
    EXPECT_EQ(sanitize_rel_path("a/b.wv"), fs::path("a/b.wv"));
}

TEST(PeerPaths, PartFilesAndRelativeForms) {
    fs::path f = "/m/sync";
    // The path depends on the device, the id, the size and the relative path and on nothing else.
    // Asking again with the same values finds the same part file, which is what lets an upload go
    // on after a break.
    auto a = incoming_path(f, "dev1", "id", 10, "a.mp3");
    EXPECT_EQ(a, incoming_path(f, "dev1", "id", 10, "a.mp3"));
    EXPECT_EQ(a.parent_path(), f / ".quorvel-incoming");
    // The device id and a dash, 16 hex digits, and the five characters of ".part".
    EXPECT_EQ(a.filename().string().size(), std::string("dev1-").size() + 16 + 5);
    // The tag covers the path as it was sent, so "/a.mp3" is a different upload.
    std::string key = "id|10|a.mp3";
    Sha256 d = sha256(key);
    // Eight bytes of the digest make the 16 digits. The device is not part of the hashed text; it
    // separates two peers by standing in front of the name.
    EXPECT_EQ(a.filename(), "dev1-" + hex_lower(std::span<const uint8_t>(d.data(), 8)) + ".part");
    for (auto other : {incoming_path(f, "dev2", "id", 10, "a.mp3"), incoming_path(f, "dev1", "id2", 10, "a.mp3"),
                       incoming_path(f, "dev1", "id", 11, "a.mp3"), incoming_path(f, "dev1", "id", 10, "/a.mp3")})
        EXPECT_NE(a, other);
    // An empty device id still gives a usable name, which then starts with the dash.
    EXPECT_EQ(incoming_path(f, "", "id", 10, "a.mp3").filename().string().front(), '-');

    EXPECT_EQ(rel_path_of("/m/sync", "/m/sync/A/b.flac"), "A/b.flac");
    EXPECT_EQ(rel_path_of("/m/sync/", "/m/sync/A/b.flac"), "A/b.flac");
    // The folder has to match by whole components: /m/syncx begins with the same letters but is
    // another folder.
    EXPECT_EQ(rel_path_of("/m/sync", "/m/syncx/b.flac"), std::nullopt);
    EXPECT_EQ(rel_path_of("/m/sync", "/m/sync"), std::nullopt);
    // Dots are resolved in the text before comparing, so a roundabout spelling of a path inside
    // the folder gives the short form.
    EXPECT_EQ(rel_path_of("/m/sync", "/m/sync/./A/../b.flac"), "A/b.flac");
    // A byte that is not valid UTF-8 is shown as U+FFFD. The result is text for a peer and may no
    // longer open the file it came from.
    EXPECT_EQ(rel_path_of("/m/sync", "/m/sync/\xFF.mp3"), "\xEF\xBF\xBD.mp3");
    EXPECT_EQ(last_name_text("/m/Música"), "Música");
    EXPECT_EQ(last_name_text("/m/Music/"), "Music");
    EXPECT_EQ(last_name_text("/"), "");
}

TEST(Ranges, OneRangeCheckedAgainstTheLength) {
    struct Case {
        std::optional<std::string> header;
        uint64_t size;
        ServedRange want;
    };
    // The fields are first byte, last byte, length and HTTP status. A header that cannot be used
    // leads to this value, the whole file with 200, and not to an error status.
    const ServedRange whole{0, 999, 1000, 200};
    // An end past the file is cut to its last byte, but a start past it makes the range unusable.
    // A suffix counts from the end: -200 of 1,000 is 800 to 999, and -5000 is everything. The end
    // 18446744073709551615 is the largest 64-bit number and is cut like the others; one more does
    // not fit and the header is ignored.
    const std::vector<Case> cases = {
        {std::nullopt, 1000, whole},
        {"bytes=0-499", 1000, {0, 499, 500, 206}},
        {"bytes=500-", 1000, {500, 999, 500, 206}},
        {"bytes=-200", 1000, {800, 999, 200, 206}},
        {"bytes=-5000", 1000, {0, 999, 1000, 206}},
        {"bytes=0-999999", 1000, {0, 999, 1000, 206}},
        {"bytes=0-", 1000, {0, 999, 1000, 206}},
        {"bytes=+5-+9", 1000, {5, 9, 5, 206}},
        {"bytes=999-999", 1000, {999, 999, 1, 206}},
        {"bytes=1000-", 1000, whole},
        {"bytes=600-100", 1000, whole},
        {"bytes=-0", 1000, whole},
        {"bytes=-", 1000, whole},
        {"bytes=abc-", 1000, whole},
        {"Bytes=0-5", 1000, whole},
        {"bytes= 0-5", 1000, whole},
        {"bytes=0-5,7-9", 1000, whole},
        {"bytes=5", 1000, whole},
        {"bytes=0-18446744073709551616", 1000, whole},
        {"bytes=0-18446744073709551615", 1000, {0, 999, 1000, 206}},
        {"bytes=0-5\x01", 1000, whole},
        {"bytes=0-499", 0, {0, 0, 0, 200}},
        {"bytes=-5", 0, {0, 0, 0, 200}},
    };
    for (const auto& c : cases) {
        // The view points into the case's own string and not into a copy, so it stays valid for
        // the call.
        auto got = served_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
        EXPECT_EQ(got, c.want) << c.header.value_or("(none)") << " of " << c.size;
    }
    // Both ends are counted in: 800 to 999 are 200 bytes.
    EXPECT_EQ(content_range({800, 999, 200, 206}, 1000), "bytes 800-999/1000");
}

TEST(Ranges, ContentTypeByExtension) {
    // The text after the last dot of the last component decides, whatever its case. A name that is
    // a dot and a word has no extension, so ".flac" gets the general type, and a folder called
    // dir.mp3 has no say in the type of the file inside it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Track.FLAC", "audio/flac"},
        {"a.alac", "audio/mp4"},
        {"a.opus", "audio/opus"},
        {"a.mp3", "audio/mpeg"},
        {"a.M4A", "audio/mp4"},
        {"a.mp4", "audio/mp4"},
        {"a.ogg", "audio/ogg"},
        {"a.oga", "audio/ogg"},
        {"a.wav", "audio/wav"},
        {"a.aac", "application/octet-stream"},
        {"a.aiff", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {".flac", "application/octet-stream"},
        {"..", "application/octet-stream"},
        {"a.fl\xFF", "application/octet-stream"},
        {"dir.mp3/a.flac", "audio/flac"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

namespace {

// The path is encoded as it would arrive in a request. Digest and offset are optional so that a
// test can leave one out and see how the store answers a request without it.
UploadQuery upload_query(std::string id, const std::string& rel, uint64_t size, std::optional<std::string> sha = {},
                         std::optional<uint64_t> offset = {}) {
    UploadQuery q;
    q.id = std::move(id);
    q.r = base64url_encode(rel);
    q.size = size;
    q.sha = std::move(sha);
    q.offset = offset;
    return q;
}

// The arguments of one call to the record hook, comparable as a whole so that a test can state the
// complete list it expects.
struct Recorded {
    std::string device, tkey;
    int64_t size;
    std::string rel;
    bool operator==(const Recorded&) const = default;
};

// A sync folder, a store whose records and notices are kept, and a peer that uploads whole files.
struct Uploads {
    // The order of the members matters. The folder is built from dir, the settings from folder,
    // and the store comes after the lists and the mutex that its hooks use, so it is destroyed
    // before them.
    quorvel::testing::TempDir dir;
    fs::path folder = dir / "Music";
    FileSettings settings{true, folder};
    std::vector<Recorded> records;
    std::vector<FileNotice> notices;
    // Hooks can run on two threads at once when two finishes are under way. The tests read the
    // lists without the mutex, which is right only while no upload is running.
    std::mutex mu;
    // The hooks keep a pointer to this object, so it must stay where it is for as long as the
    // store exists.
    UploadStore::Hooks hooks() {
        UploadStore::Hooks h;
        h.record = [this](const std::string& d, const std::string& t, int64_t s, const std::string& r) {
            std::lock_guard lk(mu);
            records.push_back({d, t, s, r});
        };
        h.notify = [this](const FileNotice& n) {
            std::lock_guard lk(mu);
            notices.push_back(n);
        };
        return h;
    }
    UploadStore store{hooks()};
    Uploads() { fs::create_directories(folder); }

    FileReply put(const std::string& dev, const std::string& id, const std::string& rel, const std::string& data,
                  uint64_t offset, size_t len) {
        // The digest in the query covers this chunk, while the size is that of the complete file.
        // Mixing them up would change the name of the part file, which includes the size.
        std::string chunk = data.substr(offset, len);
        return store.put(settings, dev, upload_query(id, rel, data.size(), sha256_hex(chunk), offset), chunk);
    }
    FileReply finish(const std::string& dev, const std::string& id, const std::string& rel, const std::string& data) {
        // Here the digest covers the whole file, the one the store compares before the file gets
        // its final name. There is no offset.
        return store.finish(settings, dev, upload_query(id, rel, data.size(), sha256_hex(data)));
    }
    FileReply send(const std::string& dev, const std::string& id, const std::string& rel, const std::string& data) {
        // Pieces of 4,096 bytes with a shorter last one: 10,000 bytes would go as 4,096, 4,096 and
        // 1,808. The chunks have to be accepted, so a refusal that a test expects from this
        // function is the answer to the finish.
        for (size_t off = 0; off < data.size(); off += 4096) {
            auto r = put(dev, id, rel, data, off, std::min<size_t>(4096, data.size() - off));
            EXPECT_EQ(r.status, 200) << r.body;
        }
        return finish(dev, id, rel, data);
    }
    // Asks the same function as the store for the place of the unfinished file. The size comes
    // before the path in its parameters, unlike here.
    fs::path part(const std::string& dev, const std::string& id, const std::string& rel, size_t size) {
        return incoming_path(folder, dev, id, size, rel);
    }
    size_t received_notices() {
        size_t n = 0;
        for (auto& x : notices) n += x.kind == FileNotice::Received;
        return n;
    }
};

// Every file below `root`, relative, with "/" between names.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // The iterator does not follow links to folders by default. Such a link is listed as a single
    // name without the closing slash, and what lies behind it does not appear.
    for (auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).generic_string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    // Directory order is up to the file system, so the list is sorted before a test compares it.
    std::sort(out.begin(), out.end());
    return out;
}

// A small tmpfs for the full and the foreign disk; removed with the test.
struct SmallDisk {
    fs::path at;
    // Stays false when the system refuses the mount, usually for lack of privileges. The object
    // can still be destroyed then, and nothing is unmounted.
    bool mounted = false;
    SmallDisk(const fs::path& p, const char* size) : at(p) {
        fs::create_directories(at);
        // The mount covers whatever the folder held: earlier content is hidden until the unmount
        // and then back again.
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk() {
        // Detaching works even if a file on the disk is still open. The object has to be declared
        // after the temporary folder it sits in, so that the disk is gone before the folder is
        // cleared away.
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
};

}  // namespace

TEST(UploadTarget, RefusalsInTheirOrder) {
    quorvel::testing::TempDir dir;
    // Switched on with a folder, switched off, and switched on without a folder: the two refusals
    // that do not depend on the request come from the last two.
    const FileSettings on{true, dir.path}, off{false, std::nullopt}, no_folder{true, std::nullopt};
    const std::string id64(64, 'a');
    struct Case {
        FileSettings s;
        std::string device;
        UploadQuery q;
        int status;
        std::string body;
    };
    UploadQuery padded = upload_query("x", "a.mp3", 10);
    // The path is properly encoded apart from the padding sign at its end. Padding is not
    // accepted, so one path has one spelling.
    padded.r = base64url_encode(std::string("ab.mp3")) + "=";
    // The first two cases also carry a bad id, which shows that the settings are checked before
    // the request. The size must lie between 1 and 2^31 bytes. A device id of 234 characters would
    // give a part file name of 234 + 1 + 16 + 5 = 256 bytes, one more than a file name may have.
    const std::vector<Case> cases = {
        {off, "d", upload_query("bad id", "a.mp3", 10), 403, R"({"error":"files_off"})"},
        {no_folder, "d", upload_query("bad id", "a.mp3", 10), 409, R"({"error":"no_folder"})"},
        {on, "d", upload_query(id64 + "a", "a.mp3", 10), 400, R"({"error":"bad_id"})"},
        {on, "d", upload_query("", "a.mp3", 10), 400, R"({"error":"bad_id"})"},
        {on, "d", upload_query("a.b", "a.mp3", 10), 400, R"({"error":"bad_id"})"},
        {on, "d", upload_query("a b", "a.mp3", 10), 400, R"({"error":"bad_id"})"},
        {on, "d/e", upload_query("x", "a.mp3", 10), 400, R"({"error":"bad_id"})"},
        {on, "d\\e", upload_query("x", "a.mp3", 10), 400, R"({"error":"bad_id"})"},
        {on, "d:e", upload_query("x", "a.mp3", 10), 400, R"({"error":"bad_id"})"},
        {on, std::string(300, 'd'), upload_query("x", "a.mp3", 10), 400, R"({"error":"bad_id"})"},
        {on, std::string(234, 'd'), upload_query("x", "a.mp3", 10), 400, R"({"error":"bad_id"})"},
        {on, "d", upload_query("x", "a.mp3", 0), 413, R"({"error":"too_large"})"},
        {on, "d", upload_query("x", "a.mp3", (uint64_t{1} << 31) + 1), 413, R"({"error":"too_large"})"},
        {on, "d", padded, 400, R"({"error":"bad_rel"})"},
        {on, "d", upload_query("x", "a\xFF.mp3", 10), 400, R"({"error":"bad_rel"})"},
        {on, "d", upload_query("x", "../a.mp3", 10), 400, R"({"error":"bad_rel"})"},
    };
    for (const auto& c : cases) {
        auto t = check_upload_target(c.s, c.device, c.q);
        ASSERT_FALSE(t) << c.body;
        EXPECT_EQ(t.error(), (FileReply{c.status, c.body}));
    }
    // The limits themselves pass: an id of 64 characters, a size of exactly 2^31, and an empty
    // device id. The path is handed on as it was sent, with its leading slash, because the part
    // file's tag is computed from that form.
    auto ok = check_upload_target(on, "", upload_query(id64, "/x/a.mp3", uint64_t{1} << 31));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->rel, "/x/a.mp3");
    EXPECT_EQ(ok->folder, dir.path);
    EXPECT_EQ(ok->part, incoming_path(dir.path, "", id64, uint64_t{1} << 31, "/x/a.mp3"));
    // Checking a target makes nothing on the disk, not even the folder for incoming files.
    EXPECT_TRUE(fs::is_empty(dir.path));
    // The longest device id that passes still names a part file the system takes.
    auto longest = check_upload_target(on, std::string(233, 'd'), upload_query("x", "a.mp3", 10));
    ASSERT_TRUE(longest);
    EXPECT_TRUE(append_chunk(longest->folder, longest->part, "abc"));
}

TEST(Uploads, AFileArrivesInChunksResumesAndFinishesOnce) {
    Uploads u;
    const std::string data = pattern(10000);
    const std::string rel = "Artist/Song.flac";
    // A plan ties the upload's id to a track key. The key reaches the record hook at the end
    // without the peer sending it in its requests.
    u.store.set_planned("dev1", {{"f1", ExpectedUpload{"t1abc", 10000}}});
    auto q = [&](std::optional<std::string> sha, std::optional<uint64_t> off) {
        return upload_query("f1", rel, data.size(), std::move(sha), off);
    };
    EXPECT_EQ(u.store.status(u.settings, "dev1", q({}, {})), (FileReply{200, R"({"have":0})"}));
    std::string c0 = data.substr(0, 4000);
    // A chunk without an offset is answered like one at the wrong place: the reply names the byte
    // where the peer has to go on.
    EXPECT_EQ(u.store.put(u.settings, "dev1", q(sha256_hex(c0), {}), c0), (FileReply{409, R"({"have":0})"}));
    EXPECT_EQ(u.store.put(u.settings, "dev1", q({}, 0), c0), (FileReply{400, R"({"error":"chunk_sha"})"}));
    EXPECT_EQ(u.store.put(u.settings, "dev1", q(sha256_hex("x"), 0), c0), (FileReply{400, R"({"error":"chunk_sha"})"}));
    // The refused chunks were turned down before anything was made on the disk.
    EXPECT_FALSE(fs::exists(u.folder / ".quorvel-incoming"));
    // The digest may come in capital letters; it is the value that is compared.
    const std::string upper = text::ascii_upper(sha256_hex(c0));
    EXPECT_EQ(u.store.put(u.settings, "dev1", q(upper, 0), c0), (FileReply{200, R"({"have":4000})"}));
    const fs::path part = u.part("dev1", "f1", rel, data.size());
    EXPECT_EQ(read_bytes(part), c0);
    // A repeated chunk, a chunk past the end, an early finish: refused, nothing written.
    EXPECT_EQ(u.put("dev1", "f1", rel, data, 0, 4000), (FileReply{409, R"({"have":4000})"}));
    // One byte more than the file has room for: 4,000 + 6,001 = 10,001. The chunk is refused as a
    // whole, so the part file cannot grow past the announced size.
    std::string past = data.substr(4000) + "x";
    EXPECT_EQ(u.store.put(u.settings, "dev1", q(sha256_hex(past), 4000), past), (FileReply{409, R"({"have":4000})"}));
    // A finish before the last byte is not an error of content. It gets the same 409 with the
    // number of bytes held, and the part file stays.
    EXPECT_EQ(u.finish("dev1", "f1", rel, data), (FileReply{409, R"({"have":4000})"}));
    EXPECT_EQ(fs::file_size(part), 4000u);
    // Another device sending the same upload has its own part file.
    EXPECT_EQ(u.store.status(u.settings, "dev2", q({}, {})), (FileReply{200, R"({"have":0})"}));
    // The transfer broke off; the peer asks where to go on and sends the rest.
    EXPECT_EQ(u.store.status(u.settings, "dev1", q({}, {})), (FileReply{200, R"({"have":4000})"}));
    EXPECT_EQ(u.put("dev1", "f1", rel, data, 4000, 6000), (FileReply{200, R"({"have":10000})"}));
    EXPECT_EQ(u.finish("dev1", "f1", rel, data), (FileReply{200, R"({"rel":"Artist/Song.flac"})"}));
    EXPECT_EQ(read_bytes(u.folder / "Artist/Song.flac"), data);
    EXPECT_FALSE(fs::exists(part));
    // The track key comes from the plan, the size and the final path from the finished file.
    EXPECT_EQ(u.records, (std::vector<Recorded>{{"dev1", "t1abc", 10000, "Artist/Song.flac"}}));
    ASSERT_EQ(u.received_notices(), 1u);
    EXPECT_EQ(u.notices.back().path, (u.folder / "Artist/Song.flac").string());
    EXPECT_EQ(u.notices.back().device, "dev1");
    // At least one progress notice for each of the two chunks and the final one. The first is
    // looked at in detail because its 4,000 bytes show that progress counts what is held.
    ASSERT_GE(u.notices.size(), 3u);
    EXPECT_EQ(u.notices[0].kind, FileNotice::Progress);
    EXPECT_EQ(u.notices[0].have, 4000u);
    EXPECT_EQ(u.notices[0].rel, rel);
    // Finished: the same answers again, nothing moved or recorded.
    EXPECT_EQ(u.finish("dev1", "f1", rel, data), (FileReply{200, R"({"rel":"Artist/Song.flac"})"}));
    EXPECT_EQ(u.store.status(u.settings, "dev1", q({}, {})), (FileReply{200, R"({"have":10000})"}));
    // A late chunk of a finished upload is told that everything is there. An answer of 0 would
    // make the peer send the whole file again.
    EXPECT_EQ(u.put("dev1", "f1", rel, data, 0, 100), (FileReply{200, R"({"have":10000})"}));
    EXPECT_EQ(u.records.size(), 1u);
    // The incoming folder stays behind empty, and there is one copy of the song.
    EXPECT_EQ(tree(u.folder), (std::vector<std::string>{".quorvel-incoming/", "Artist/", "Artist/Song.flac"}));
    // An upload no plan asked for is taken, with no track key.
    EXPECT_EQ(u.send("dev1", "other", "Solo.mp3", pattern(300, 7)).status, 200);
    EXPECT_EQ(u.records.back(), (Recorded{"dev1", "", 300, "Solo.mp3"}));
}

TEST(Uploads, ChunkLimitsAndBadDigests) {
    Uploads u;
    // One byte over the limit for a chunk. The announced file size is the same number, so it is
    // the chunk that is too large and not the file.
    const std::string big(kMaxChunk + 1, 'z');
    const std::string rel = "a.mp3";
    EXPECT_EQ(u.store.put(u.settings, "d", upload_query("x", rel, big.size(), sha256_hex(big), 0), big),
              (FileReply{413, R"({"error":"chunk_too_large"})"}));
    // A view of the first kMaxChunk bytes: the limit itself is allowed.
    std::string_view exact(big.data(), kMaxChunk);
    EXPECT_EQ(u.store.put(u.settings, "d", upload_query("x", rel, big.size(), sha256_hex(exact), 0), exact).status,
              200);

    const std::string data = pattern(5000);
    u.put("d", "y", rel, data, 0, 5000);
    // A finish without a digest, or with the wrong one, throws the bytes away: start again from 0.
    EXPECT_EQ(u.store.finish(u.settings, "d", upload_query("y", rel, 5000)),
              (FileReply{422, R"({"error":"sha_mismatch"})"}));
    // The bytes cannot be used to go on, since nothing tells which of them are wrong. The upload
    // is back at its beginning and the same id may be used again.
    EXPECT_EQ(u.store.status(u.settings, "d", upload_query("y", rel, 5000)).body, R"({"have":0})");
    u.put("d", "y", rel, data, 0, 5000);
    EXPECT_EQ(u.store.finish(u.settings, "d", upload_query("y", rel, 5000, sha256_hex("other"))).status, 422);
    EXPECT_FALSE(fs::exists(u.part("d", "y", rel, 5000)));
    EXPECT_TRUE(u.records.empty());
}

TEST(Uploads, AnUnreadablePartFileIsAnErrorAndStays) {
    Uploads u;
    bool unreadable = true;
    auto h = u.hooks();
    // Takes the place of the function that computes the digest of the part file. The flag is
    // captured by reference, so the test can make the disk work again without building a new
    // store.
    h.digest = [&](const fs::path& p) -> Result<std::string> {
        if (unreadable) return fail(p.string() + ": Input/output error", EIO);
        return sha256_file_hex(p);
    };
    // A store of its own with the changed hook, working on the folder, settings and lists of u.
    UploadStore store(h);
    const std::string data = pattern(3000);
    const auto q = upload_query("x", "a.flac", 3000, sha256_hex(data));
    ASSERT_EQ(store.put(u.settings, "d", upload_query("x", "a.flac", 3000, sha256_hex(data), 0), data).status, 200);
    // A digest that could not be computed is not a wrong digest. Answering 422 would throw away
    // bytes that may be perfectly good; 500 keeps them.
    EXPECT_EQ(store.finish(u.settings, "d", q), (FileReply{500, R"({"error":"read_failed"})"}));
    EXPECT_EQ(fs::file_size(u.part("d", "x", "a.flac", 3000)), 3000u);
    unreadable = false;
    // The second finish succeeds with the bytes already held; nothing was sent again.
    EXPECT_EQ(store.finish(u.settings, "d", q), (FileReply{200, R"({"rel":"a.flac"})"}));
}

TEST(Uploads, ATakenNameGivesWayToTheNextNumberAndACopyIsFoundUnderAny) {
    Uploads u;
    // Three contents of the same length, so neither the size nor the name can decide whether two
    // files are copies.
    const std::string mine = pattern(2000, 1), other = pattern(2000, 2), third = pattern(2000, 3);
    write_bytes(u.folder / "Artist/Song.flac", other);
    EXPECT_EQ(u.send("d", "a", "Artist/Song.flac", mine).body, R"({"rel":"Artist/Song (2).flac"})");
    // The plain name and (2) are taken by different contents, so the next number is 3.
    EXPECT_EQ(u.send("d", "b", "Artist/Song.flac", third).body, R"({"rel":"Artist/Song (3).flac"})");
    EXPECT_EQ(read_bytes(u.folder / "Artist/Song (2).flac"), mine);
    EXPECT_EQ(read_bytes(u.folder / "Artist/Song.flac"), other);
    EXPECT_EQ(u.received_notices(), 2u);

    // The same content again, under another upload: found, not stored twice, no notice.
    const std::string copy = pattern(2500, 9);
    // The number 7 leaves a gap after 3. The copy is found all the same, so the search does not
    // stop at the first free number.
    write_bytes(u.folder / "Artist/Song (7).flac", copy);
    EXPECT_EQ(u.send("d", "c", "Artist/Song.flac", copy).body, R"({"existing":true,"rel":"Artist/Song (7).flac"})");
    EXPECT_FALSE(fs::exists(u.part("d", "c", "Artist/Song.flac", copy.size())));
    EXPECT_EQ(u.received_notices(), 2u);
    // The record names the file that was already there. A later plan can then tell that this
    // peer's song has arrived, under whatever name.
    EXPECT_EQ(u.records.back(), (Recorded{"d", "", 2500, "Artist/Song (7).flac"}));

    // Six digits, another case, a link to an identical file: not copies; a folder is never free.
    const std::string x = pattern(1500, 11);
    write_bytes(u.folder / "B/Song (123456).flac", x);
    write_bytes(u.folder / "B/song (2).flac", x);
    write_bytes(u.dir / "outside.flac", x);
    fs::create_directory_symlink(u.dir.path, u.folder / "B/Song (4).flac");
    fs::create_symlink(u.dir / "outside.flac", u.folder / "B/Song (3).flac");
    fs::create_directories(u.folder / "B/Song.flac");
    // The folder holds the plain name. (2) is free because the existing file spells the song in
    // lower case, which is another name on a file system that tells case apart.
    EXPECT_EQ(u.send("d", "e", "B/Song.flac", x).body, R"({"rel":"B/Song (2).flac"})");
    // Now (2) is a file, and (3) and (4) are links. A link occupies its name even though it does
    // not count as a copy, so the file gets (5).
    EXPECT_EQ(u.send("d", "f", "B/Song.flac", pattern(1500, 12)).body, R"({"rel":"B/Song (5).flac"})");
    EXPECT_TRUE(fs::is_symlink(u.folder / "B/Song (3).flac"));
    EXPECT_EQ(read_bytes(u.dir / "outside.flac"), x);
}

TEST(Uploads, ALinkedFolderInsideTheSyncFolderIsRefusedAndNothingIsMadeOutside) {
    Uploads u;
    fs::create_directories(u.dir / "elsewhere");
    write_bytes(u.dir / "elsewhere/Old/Song.flac", "x");
    fs::create_directory_symlink(u.dir / "elsewhere", u.folder / "Artist");
    const std::string data = pattern(2000);
    // An identical file through the link is no copy either.
    write_bytes(u.dir / "elsewhere/Song.flac", data);
    // The chunks themselves are accepted, since they go to the incoming folder. The link is
    // noticed when the finish walks to the place the file should get.
    EXPECT_EQ(u.send("d", "a", "Artist/Song.flac", data), (FileReply{400, R"({"error":"bad_rel"})"}));
    EXPECT_EQ(u.send("d", "b", "Artist/New/Deeper/Song.flac", data), (FileReply{400, R"({"error":"bad_rel"})"}));
    // Neither the folders New and Deeper nor a second song appear behind the link.
    EXPECT_EQ(tree(u.dir / "elsewhere"), (std::vector<std::string>{"Old/", "Old/Song.flac", "Song.flac"}));
    // The path will not become acceptable by trying again, so the part file is removed instead of
    // being kept for a retry.
    EXPECT_FALSE(fs::exists(u.part("d", "b", "Artist/New/Deeper/Song.flac", data.size())));
    EXPECT_TRUE(u.records.empty());
    // A linked incoming folder is not written through either.
    Uploads v;
    fs::create_directories(v.dir / "inc");
    fs::create_directory_symlink(v.dir / "inc", v.folder / ".quorvel-incoming");
    // The very first write fails here, because the part file itself would lie behind the link.
    EXPECT_EQ(v.put("d", "a", "a.mp3", data, 0, 100), (FileReply{500, R"({"error":"write_failed"})"}));
    EXPECT_TRUE(fs::is_empty(v.dir / "inc"));
}

TEST(Uploads, TwoFinishesOfOneUploadBothAnswerThePlaceAndRecordOnce) {
    Uploads u;
    const std::string data = pattern(200000);
    u.put("d", "a", "x/Song.ogg", data, 0, data.size());
    FileReply r1, r2;
    // Each thread writes its own reply, and both are read after the joins, so the test needs no
    // lock for them.
    std::thread t1([&] { r1 = u.finish("d", "a", "x/Song.ogg", data); });
    std::thread t2([&] { r2 = u.finish("d", "a", "x/Song.ogg", data); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, (FileReply{200, R"({"rel":"x/Song.ogg"})"}));
    EXPECT_EQ(r2, r1);
    // Whichever finish comes second finds the upload completed and repeats the answer. Without
    // that it would meet a part file that has already been moved away.
    EXPECT_EQ(u.records.size(), 1u);
    EXPECT_EQ(tree(u.folder), (std::vector<std::string>{".quorvel-incoming/", "x/", "x/Song.ogg"}));
}

TEST(Uploads, AFullDiskAnswersNoSpaceAndAFailedMoveKeepsThePartFile) {
    Uploads u;
    // The disk covers the sync folder of u and is declared after it, so it is unmounted before the
    // temporary folder is removed.
    SmallDisk disk(u.folder, "64k");
    if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs needs privileges this run lacks";
    const std::string data = pattern(200000);
    // The disk holds 64 KiB, 65,536 bytes, and the chunk has 100,000, so the write must run out of
    // room.
    EXPECT_EQ(u.put("d", "a", "a.mp3", data, 0, 100000), (FileReply{507, R"({"error":"no_space"})"}));
    // The chunk that did not fit may have left part of itself; the status tells the truth.
    auto st = u.store.status(u.settings, "d", upload_query("a", "a.mp3", data.size()));
    // The number of bytes held is the length of the part file and not a separate count, so the
    // peer goes on at the right place even after a partial write.
    EXPECT_EQ(st.body, "{\"have\":" + std::to_string(fs::file_size(u.part("d", "a", "a.mp3", data.size()))) + "}");

    // A folder on another disk inside the sync folder: the move fails, the bytes stay for a retry.
    Uploads v;
    const std::string song = pattern(3000);
    v.put("d", "a", "Disk/Song.flac", song, 0, song.size());
    {
        // The part file lies on the folder's own disk and the target now on another one. A rename
        // cannot cross file systems, which makes the move fail.
        SmallDisk other(v.folder / "Disk", "1m");
        ASSERT_TRUE(other.mounted);
        EXPECT_EQ(v.finish("d", "a", "Disk/Song.flac", song), (FileReply{500, R"({"error":"write_failed"})"}));
        EXPECT_EQ(fs::file_size(v.part("d", "a", "Disk/Song.flac", song.size())), song.size());
    }
    // The block has ended and the extra disk is gone, leaving an ordinary folder. The same finish
    // now succeeds with the bytes that were kept.
    EXPECT_EQ(v.finish("d", "a", "Disk/Song.flac", song), (FileReply{200, R"({"rel":"Disk/Song.flac"})"}));
}

TEST(Uploads, StaleStateExpires) {
    Uploads u;
    auto t0 = std::chrono::system_clock::now();
    auto clock = t0;
    // The store asks this function for the time, so a test can let days pass by changing a
    // variable. The part files are dated by the file system instead, which is why one of them is
    // aged by hand below.
    u.store.now = [&] { return clock; };
    u.store.set_planned("d", {{"a", ExpectedUpload{"t1", 5}}});
    const std::string data = pattern(1000);
    ASSERT_EQ(u.send("d", "a", "a.mp3", data).status, 200);
    u.put("d", "b", "b.mp3", data, 0, 10);
    u.put("d", "c", "c.mp3", data, 0, 10);
    const fs::path old_part = u.part("d", "b", "b.mp3", 1000), fresh_part = u.part("d", "c", "c.mp3", 1000);
    fs::last_write_time(old_part, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    // After 25 hours the finished upload is forgotten. The part file dated eight days back goes
    // too, and the one written just now stays.
    clock = t0 + std::chrono::hours(25);
    u.store.expire(u.folder);
    EXPECT_FALSE(fs::exists(old_part));
    EXPECT_TRUE(fs::exists(fresh_part));
    EXPECT_TRUE(u.store.planned("d", "a"));  // a plan lives a week
    // A forgotten finish answers as after a restart: nothing held, and a new upload finds the copy.
    EXPECT_EQ(u.store.status(u.settings, "d", upload_query("a", "a.mp3", 1000)).body, R"({"have":0})");
    // The whole file is sent again, found to be there already, and not stored twice. Forgetting a
    // finish therefore costs a transfer but does not make a duplicate.
    EXPECT_EQ(u.send("d", "a", "a.mp3", data).body, R"({"existing":true,"rel":"a.mp3"})");
    clock = t0 + std::chrono::hours(24 * 8);
    u.store.expire(u.folder);
    EXPECT_FALSE(u.store.planned("d", "a"));
}

namespace {

// A real library file with tracks to plan against.
struct PlanLib {
    // The temporary folder comes first among the members, so it exists before the database is
    // opened in it and is removed after the database is closed.
    quorvel::testing::TempDir dir;
    fs::path folder = dir / "Sync";
    Guarded<core::Db> db;
    PlanLib() : db(core::open_library(dir / "library.db").value()) { fs::create_directories(folder); }

    // The path is the one field without a default. A track left at the defaults has the size and
    // duration of item(), so the two count as the same file by size even with different titles.
    struct Track {
        std::string path;
        std::string artist = "Artist", title = "Song";
        int64_t size = 200000, duration_ms = 180000, bitrate = 320;
        bool lossless = false;
        std::string codec = "MP3";
        std::optional<std::string> tkey = std::nullopt;  // stored key; the computed one when not given
        std::string t_title = "", t_artist = "";
    };
    int64_t add(const Track& t) {
        auto lk = db.lock();
        auto st = lk->prepare_uncached(
                        "INSERT INTO tracks(path, folder, root, file_name, size, mtime, title, artist, album, "
                        "duration_ms, bitrate, "
                        "lossless, codec, tkey, t_title, t_artist, added_at, scanned_at) "
                        "VALUES(?,?,?,?,?,0,?,?,'Album',?,?,?,?,?,?,?,0,0)")
                      .value();
        // The values follow the order of the question marks, and title comes before artist there,
        // while track_key takes the artist first. Swapping two texts would raise no error, just
        // store the wrong key.
        st.bind_all(t.path, fs::path(t.path).parent_path().string(), folder.string(),
                    fs::path(t.path).filename().string(), t.size, t.title, t.artist, t.duration_ms, t.bitrate,
                    t.lossless, t.codec, t.tkey.value_or(core::track_key(t.artist, t.title)), t.t_title, t.t_artist);
        EXPECT_TRUE(st.step());
        // Read before the lock is released, so no other insert on this connection can come
        // between.
        return lk->last_insert_rowid();
    }
    // Notes that a file came from a peer. The path is relative to the sync folder, and the row
    // does not need a matching track in the library.
    void received(const std::string& device, const std::string& tkey, int64_t size, const std::string& rel) {
        auto lk = db.lock();
        auto st =
            lk->prepare_uncached("INSERT INTO sync_received(device, tkey, size, rel, at) VALUES(?,?,?,?,0)").value();
        st.bind_all(device, tkey, size, rel);
        EXPECT_TRUE(st.step());
    }
    std::string in(const std::string& rel) const { return (folder / rel).string(); }
    // An error is noted as a failure and an empty outcome returned, so the calling test goes on to
    // its own checks instead of reading a missing value.
    PlanOutcome plan(const PlanRequest& r, bool with_folder = true) {
        auto p = build_file_plan(db, with_folder ? std::optional<fs::path>(folder) : std::nullopt, r);
        EXPECT_TRUE(p) << (p ? "" : p.error().message);
        return p ? *p : PlanOutcome{};
    }
};

// An offered, lossy file with a path made from its id. Tests that want no match with a local track
// have to pass another size, because 200,000 bytes and 180,000 ms are also the defaults there.
RemoteItem item(std::string id, std::string title, int64_t size = 200000, int64_t duration = 180000) {
    RemoteItem r;
    r.id = id;
    r.rel = "Artist/" + id + ".mp3";
    r.offer = true;
    r.artist = "Artist";
    r.title = std::move(title);
    r.size = size;
    r.duration_ms = duration;
    r.bitrate = 192;
    return r;
}

PlanRequest request(std::vector<RemoteItem> items) {
    PlanRequest r;
    r.device = "peer";
    r.items = std::move(items);
    return r;
}

// Returns the relative paths of the files offered for download, in plan order.
std::vector<std::string> fids(const FilePlan& p) {
    std::vector<std::string> out;
    for (auto& e : p.download) out.push_back(e.rel);
    return out;
}

}  // namespace

TEST(FilePlan, TheMatchingRules) {
    auto facts = [](std::vector<std::string> keys, int64_t size, int64_t dur, std::string q = "") {
        FileFacts f;
        f.keys = std::move(keys);
        f.size = size;
        f.duration_ms = dur;
        f.qhash = std::move(q);
        return f;
    };
    const std::string q1 = "q1" + std::string(32, 'a'), q2 = "q1" + std::string(32, 'b');
    struct Case {
        const char* what;
        FileFacts indexed, probe;
        bool match;
    };
    // Three ways to match. A shared key needs durations at most 3,000 ms apart, or one unknown,
    // given as 0. An equal size needs 65,536 bytes or more, durations at most 5,000 ms apart, and
    // no two quick hashes that disagree. The same quick hash together with the same size is enough
    // by itself, however far apart the durations are.
    const std::vector<Case> cases = {
        {"shared key, 3,000 ms apart", facts({"k"}, 1, 100000), facts({"k"}, 2, 103000), true},
        {"shared key, 3,001 ms apart", facts({"k"}, 1, 100000), facts({"k"}, 2, 103001), false},
        {"shared key, one duration missing", facts({"k"}, 1, 0), facts({"k"}, 2, 500000), true},
        {"second key shared", facts({"a", "k"}, 1, 100000), facts({"k"}, 2, 100000), true},
        {"equal size of 64 KiB, no durations", facts({}, 65536, 0), facts({}, 65536, 0), true},
        {"equal size below 64 KiB", facts({}, 65535, 0), facts({}, 65535, 0), false},
        {"equal size, 5,000 ms apart", facts({"a"}, 70000, 100000), facts({"b"}, 70000, 105000), true},
        {"equal size, 5,001 ms apart", facts({"a"}, 70000, 100000), facts({"b"}, 70000, 105001), false},
        {"equal size, one quick hash", facts({}, 70000, 0, q1), facts({}, 70000, 0), true},
        {"equal size, two different quick hashes", facts({}, 70000, 0, q1), facts({}, 70000, 0, q2), false},
        {"two different quick hashes, shared key", facts({"k"}, 70000, 0, q1), facts({"k"}, 70000, 0, q2), true},
        {"same quick hash and size, far apart", facts({"a"}, 1000, 100000, q1), facts({"b"}, 1000, 900000, q1), true},
        {"same quick hash, other size", facts({}, 1000, 0, q1), facts({}, 1001, 0, q1), false},
        {"nothing in common", facts({"a"}, 70000, 0), facts({"b"}, 80000, 0), false},
    };
    for (const auto& c : cases) {
        // A new index for each case, so that a match can come from no other entry than the one
        // being tested.
        FileIndex idx;
        idx.add(c.indexed);
        EXPECT_EQ(idx.matches(c.probe), c.match) << c.what;
    }
}

TEST(FilePlan, WithoutASyncFolderNothingMovesButMatchesAreCounted) {
    PlanLib lib;
    lib.add({.path = lib.in("Artist/Song.mp3")});
    // The second item has another size on purpose of the count: at 200,000 bytes it would match
    // the local track without sharing its title.
    auto out = lib.plan(request({item("a", "Song"), item("b", "Other", 300000)}), false);
    // The four fields are upload, download, matched and folder. The missing folder is written as
    // an empty string, not left out of the JSON.
    EXPECT_EQ(out.plan, (FilePlan{{}, {}, 1, ""}));
    EXPECT_TRUE(out.expected.empty());
    std::string json;
    write_file_plan(json, out.plan);
    EXPECT_EQ(json, R"({"upload":[],"download":[],"matched":1,"folder":""})");
}

TEST(FilePlan, UploadsTheBestCopyOfEachMissingSongOnce) {
    PlanLib lib;
    lib.add({.path = lib.in("Artist/Have.mp3"), .title = "Have", .size = 250000});
    // A file of this size came from the same peer earlier. No track in the library has it, and
    // still the item "came" below is not asked for again.
    lib.received("peer", "t1whatever", 777777, "x.mp3");
    auto lossless = item("flac", "New", 3000000, 180000);
    lossless.lossless = true;
    lossless.bitrate = 900;
    auto lossy = item("mp3", "New", 400000, 181000);
    // The higher bit rate loses to the lossless copy: being lossless is compared first, and the
    // number only between files that are equal in that.
    lossy.bitrate = 1411;  // higher, but lossy
    auto not_offered = item("no", "Other2");
    not_offered.offer = false;
    auto slash = item("a/b", "S1");
    auto empty_id = item("", "S2");
    auto long_id = item(std::string(65, 'i'), "S3");
    auto bad_rel = item("badrel", "S4");
    bad_rel.rel = "../x.mp3";
    // Exactly 2^31 bytes still passes, one byte more does not, the same limit that the upload
    // check applies.
    auto max = item("max", "S5", int64_t{1} << 31);
    auto over = item("over", "S6", (int64_t{1} << 31) + 1);
    // 102,399 bytes is one short of 100 KiB and too small; 29,999 ms is just under half a minute
    // and too short. A duration of 0 means unknown and does not hold a file back.
    auto small = item("small", "S7", 102399);
    auto clip = item("clip", "S8", 200000, 29999);
    auto no_dur = item("nodur", "S9", 200000, 0);
    auto came = item("came", "S10", 777777);
    auto like_came = item("likecame", "", 777777);  // no keys; matches the one that came by size
    auto have = item("have", "Have");
    auto dup1 = item("dup", "D1", 150000);
    auto dup2 = item("dup", "D2", 160000);
    auto out = lib.plan(request({lossy, not_offered, slash, empty_id, long_id, bad_rel, max, over, small, clip, no_dur,
                                 came, like_came, have, lossless, dup1, dup2}));
    // Lossless first, then bit rate, then size; the two "dup" files do not match each other.
    EXPECT_EQ(out.plan.upload, (std::vector<std::string>{"flac", "max", "nodur", "dup", "dup"}));
    EXPECT_EQ(out.plan.matched, 1u);
    EXPECT_EQ(out.plan.folder, "Sync");
    EXPECT_EQ(out.expected.at("flac"), (ExpectedUpload{core::track_key("Artist", "New"), 3000000}));
    // Two different songs share one id, and an expectation is kept for each id. The larger one,
    // 160,000 bytes, comes first in the plan, so the entry that remains is that of the later one,
    // D1.
    EXPECT_EQ(out.expected.at("dup"), (ExpectedUpload{core::track_key("Artist", "D1"), 150000}));
    // Five uploads but four expectations, because of the shared id.
    EXPECT_EQ(out.expected.size(), 4u);
}

TEST(FilePlan, QuickHashesFromThePeerAreUsedOnlyWhenWellFormed) {
    PlanLib lib;
    const std::string data = pattern(150000);
    write_bytes(lib.folder / "x.mp3", data);
    // The size equals the remote file's, and the durations, 100,000 and 900,000 ms, are too far
    // apart for the size rule. Artist and title share nothing with the remote item either.
    lib.add({.path = lib.in("x.mp3"), .artist = "Someone", .title = "Else", .size = 150000, .duration_ms = 100000});
    const std::string q = quick_hash(lib.folder / "x.mp3").value();
    std::string upper = q;
    // Starts at the third character, so the hex digits change case and the "q1" in front stays.
    // The prefix has to be exact, the digits may be in capitals.
    for (size_t i = 2; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    struct Case {
        std::string qhash;
        bool matched;
    };
    // Far-apart durations leave only the same-content rule.
    for (const auto& c :
         std::vector<Case>{{q, true}, {upper, true}, {"Q1" + q.substr(2), false}, {q.substr(0, 33), false}}) {
        auto it = item("r", "Different", 150000, 900000);
        it.qhash = c.qhash;
        auto out = lib.plan(request({it}));
        // A malformed hash is treated as absent and does not fail the plan: the item simply finds
        // no match.
        EXPECT_EQ(out.plan.matched, c.matched ? 1u : 0u) << c.qhash;
    }
}

TEST(FilePlan, OffersTheLocalFilesThePeerLacks) {
    PlanLib lib;
    const std::string data = pattern(200000);
    write_bytes(lib.folder / "Artist/Fetch.flac", data);
    // Distinct sizes: equal sizes alone would make these files one another's copies.
    lib.add({.path = lib.in("Artist/Fetch.flac"), .title = "Fetch", .lossless = true, .codec = "FLAC"});
    lib.add({.path = lib.in("Artist/Gone.mp3"), .title = "Gone", .size = 201000, .codec = ""});  // not on disk
    // Held back for its size and the next one for its duration, by the same limits that apply to
    // files coming from the peer.
    lib.add({.path = lib.in("Artist/Short.mp3"), .title = "Short", .size = 102399});
    lib.add({.path = lib.in("Artist/Clip.mp3"), .title = "Clip", .size = 207000, .duration_ms = 29999});
    lib.add({.path = lib.in("Artist/NoDuration.mp3"), .title = "NoDuration", .size = 202000, .duration_ms = 0});
    lib.add({.path = lib.in(".quorvel-incoming/x.mp3"), .title = "Incoming", .size = 208000});
    lib.add({.path = (lib.dir / "Elsewhere/Out.mp3").string(), .title = "Out", .size = 209000});
    lib.add({.path = lib.in("Artist/CameFromPeer.mp3"), .title = "CameFromPeer", .size = 203000});
    // Key and size of this row fit no local file. The path alone tells that the file came from the
    // peer and need not be offered back.
    lib.received("peer", "t1x", 5, "Artist/CameFromPeer.mp3");
    lib.add({.path = lib.in("Artist/Known.mp3"), .title = "Known", .size = 204000});
    lib.add({.path = lib.in("Artist/PeerHasIt.mp3"), .title = "PeerHasIt", .size = 205000});
    lib.add({.path = lib.in("Artist/PeerHasIt (2).mp3"), .title = "PeerHasIt", .size = 206000});
    // Its size differs from both local files of that title, so it is the shared key that holds
    // both of them back.
    auto holds = item("h", "PeerHasIt", 230000);
    holds.offer = false;  // not offered, still held

    auto req = request({holds});
    req.known = {core::track_key("Artist", "Known")};
    auto out = lib.plan(req);
    // Lossless first, then by size: 202,000 before 201,000. The file that is not on the disk is
    // still offered.
    EXPECT_EQ(fids(out.plan),
              (std::vector<std::string>{"Artist/Fetch.flac", "Artist/NoDuration.mp3", "Artist/Gone.mp3"}));
    EXPECT_EQ(out.plan.matched, 0u);
    ASSERT_EQ(out.plan.download.size(), 3u);
    const PlanEntry& f = out.plan.download[0];
    EXPECT_EQ(f.qhash, quick_hash(lib.folder / "Artist/Fetch.flac").value());
    EXPECT_EQ(f.tkey, core::track_key("Artist", "Fetch"));
    EXPECT_EQ(f.codec, "FLAC");
    // The file could not be read, so it has no quick hash, and the JSON leaves the field out. An
    // empty codec is written all the same.
    EXPECT_EQ(out.plan.download[2].qhash, "");
    std::string json;
    write_plan_entry(json, out.plan.download[2]);
    EXPECT_EQ(json.find("qhash"), std::string::npos);
    EXPECT_NE(json.find(R"("codec":"")"), std::string::npos);

    // With `received` given, `known` no longer counts, and a (key, size) pair held back a file.
    req.received = {ReceivedItem{core::track_key("Artist", "Fetch"), 200000}};
    out = lib.plan(req);
    EXPECT_EQ(fids(out.plan),
              (std::vector<std::string>{"Artist/Known.mp3", "Artist/NoDuration.mp3", "Artist/Gone.mp3"}));
}

TEST(FilePlan, OnlyTheFirst200000ItemsCount) {
    PlanLib lib;
    lib.add({.path = lib.in("Artist/Local.mp3"), .title = "Local"});
    // Fillers that pass for nothing: one byte is too small to upload, and without artist and title
    // they match no local track.
    std::vector<RemoteItem> items(200000);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].id = "i";
        items[i].rel = "r";
        items[i].size = 1;
    }
    auto last = item("last", "Local");  // would both be uploaded and hold the local file back
    last.title = "Local";
    last.artist = "Artist";
    // Large enough to be uploaded, and of another size than the local file, so that the shared key
    // would be the link between them.
    last.size = 300000;
    items.push_back(last);
    auto out = lib.plan(request(std::move(items)));
    EXPECT_TRUE(out.plan.upload.empty());
    EXPECT_EQ(out.plan.matched, 0u);
    // The 200,001st item had no effect: it was not asked for, and the local song is offered as if
    // the peer did not have it.
    EXPECT_EQ(fids(out.plan), (std::vector<std::string>{"Artist/Local.mp3"}));
}

TEST(FilePlan, LocalFilesAreHashedWithoutTheLibraryLock) {
    // A named pipe stands for a file on a disk that does not answer: opening it for reading
    // waits until someone opens it for writing, and meanwhile the library must stay free.
    PlanLib lib;
    const fs::path pipe = lib.dir / "Slow.mp3";  // outside the sync folder: hashed once, never offered
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    lib.add({.path = pipe.string(), .artist = "Someone", .title = "Slow", .size = 150000});
    auto it = item("r", "Other", 150000);
    it.qhash = "q1" + std::string(32, 'a');  // a hashed remote file of that size asks for the local hash

    Result<PlanOutcome> out;
    // Zero until the planner has started, because thread ids are positive; the check below treats
    // it as "not yet".
    std::atomic<pid_t> planner_tid{0};
    std::thread planner([&] {
        planner_tid = ::gettid();
        // Written by the planner thread and read after its join, so no lock is needed.
        out = build_file_plan(lib.db, lib.folder, request({it}));
    });
    // The planner waits in open(2) on the pipe: the system says which call a thread is in.
    auto opening = [&] {
        const pid_t tid = planner_tid.load();
        if (tid == 0) return false;
        // Both calls are accepted because the C library may use either of them to open a file.
        const long nr = quorvel::testing::blocked_in(::getpid(), tid);
        return nr == SYS_openat || nr == SYS_open;
    };
    EXPECT_TRUE(quorvel::testing::wait_until(opening, std::chrono::seconds(60)));
    std::atomic<bool> locked{false};
    // The lock is taken on a thread of its own. If the planner did hold it, taking it on the
    // test's thread would block for ever, before the pipe could be opened for writing.
    std::thread reader([&] {
        auto lk = lib.db.lock();
        locked = true;
    });
    EXPECT_TRUE(quorvel::testing::wait_until([&] { return locked.load(); }, std::chrono::seconds(60)))
        << "the library stayed locked while a file was being hashed";
    // A writer lets the planner's open return; it then reads nothing and goes on.
    int writer = -1;
    // Opening a pipe for writing without blocking fails until a reader is there, so the call is
    // repeated. Success means that the planner's open has its partner and can return.
    EXPECT_TRUE(quorvel::testing::wait_until(
        [&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        std::chrono::seconds(60)));
    // Closing the write end gives the planner an end of file, so its read cannot wait for data.
    // Both joins come after this; before it they could hang.
    if (writer >= 0) ::close(writer);
    reader.join();
    planner.join();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->plan.matched, 0u);
}

TEST(FilePlan, AFailingLibraryMakesNoPlan) {
    PlanLib lib;
    // Without this table it is unknown what the peer sent earlier. An error is the right outcome,
    // since a plan made without it could offer the peer its own files.
    ASSERT_TRUE(lib.db.lock()->exec("DROP TABLE sync_received"));
    EXPECT_FALSE(build_file_plan(lib.db, lib.folder, request({item("a", "Song")})));
}

namespace {

CatalogItem catalog_item(std::string artist, std::string album, std::string title, std::optional<int32_t> track,
                         std::string codec) {
    CatalogItem c;
    // The key is computed before the strings are moved into the item. Further down, artist and
    // title would already be empty.
    c.tkey = core::track_key(artist, title);
    c.artist = std::move(artist);
    c.album = std::move(album);
    c.title = std::move(title);
    c.track = track;
    c.codec = std::move(codec);
    return c;
}

}  // namespace

TEST(LanCopy, TargetPathsFromPeerNames) {
    const fs::path d = "/music";
    struct Case {
        CatalogItem item;
        std::string want;
    };
    const std::vector<Case> cases = {
        {catalog_item("Björk", "Post", "Army of Me", 3, "FLAC"), "/music/Björk/Post/03 Army of Me.flac"},
        {catalog_item("", "", "Song", std::nullopt, "MP3"), "/music/Unknown/Singles/Song.mp3"},
        {catalog_item("A", "B", "T", std::nullopt, "Opus"), "/music/A/B/T.opus"},
        {catalog_item("A", "B", "T", std::nullopt, "opus"), "/music/A/B/T.mp3"},
        {catalog_item("A", "B", "T", std::nullopt, "Vorbis"), "/music/A/B/T.ogg"},
        {catalog_item("A", "B", "T", std::nullopt, "AAC/ALAC"), "/music/A/B/T.m4a"},
        {catalog_item("A", "B", "T", std::nullopt, "WAV"), "/music/A/B/T.wav"},
        {catalog_item("AC/DC", "B", "AC/DC: Live?", 12, "AAC"), "/music/AC_DC/B/12 AC_DC_ Live_.m4a"},
        {catalog_item("   ", "Album", "T", 123, "FLAC"), "/music/Album/123 T.flac"},
        {catalog_item("A", "B", "T", 0, "FLAC"), "/music/A/B/00 T.flac"},
        // Names that would climb out of the folder, or are not names at all.
        {catalog_item("..", "..", "..", std::nullopt, "MP3"), "/music/__/__/__.mp3"},
        {catalog_item("/etc", "\\x", "a\nb\x7F", std::nullopt, "MP3"), "/music/_etc/_x/ab.mp3"},
        {catalog_item(".", "C:", "\t", 1, "MP3"), "/music/_/C_/01 .mp3"},
    };
    for (const auto& c : cases) EXPECT_EQ(copy_target(d, c.item).string(), c.want) << c.item.title;
}

// A download's hidden name, and its part file, fit beside a target of any name a file may have:
// a name too long to be kept whole is cut between characters and told apart from others that
// start alike by its digest.
TEST(LanCopy, HiddenNamesFitBesideAnyTarget) {
    const std::string tag = "0123456789ab";
    EXPECT_EQ(hidden_copy_name("03 Army of Me.flac", tag), ".03 Army of Me.flac.0123456789ab.quorvel-copy");
    // The longest name kept whole: a dot, 228 bytes, a dot, the 12 of the tag and the 13 of the
    // ending add up to 255, the limit for a file name.
    const std::string whole(228, 'a');
    EXPECT_EQ(hidden_copy_name(whole, tag), "." + whole + "." + tag + ".quorvel-copy");
    std::string accents;
    // Two bytes a letter, so a cut at a fixed byte could fall inside a character. The names built
    // from this make the validity check below mean something.
    for (int i = 0; i < 127; ++i) accents += "é";  // 254 bytes
    for (const std::string& name : {std::string(229, 'a'), std::string(255, 'a'),
                                    std::string(218, 'b') + accents.substr(0, 36) + ".mp3", accents + "x"}) {
        const std::string hidden = hidden_copy_name(name, tag);
        EXPECT_LE(hidden.size(), 255u) << name;
        EXPECT_LE(lan::part_path_for(hidden).string().size(), 255u) << name;
        EXPECT_TRUE(is_valid_utf8(hidden)) << name;
        // The mark stands behind the kept part of the name. Its presence shows that the name was
        // really shortened.
        const size_t cut = hidden.find('~');
        ASSERT_NE(cut, std::string::npos) << name;
        // The hidden name starts with a dot, so the kept part runs from position 1 up to the mark
        // and is cut - 1 bytes long. It has to be the unchanged beginning of the target's name.
        EXPECT_EQ(name.substr(0, cut - 1), hidden.substr(1, cut - 1));
        EXPECT_TRUE(hidden.ends_with("." + tag + ".quorvel-copy"));
    }
    // The two names differ at byte 241, well behind the cut, so their kept parts are the same and
    // the digest alone separates them.
    EXPECT_NE(hidden_copy_name(std::string(240, 'a') + "1.mp3", tag),
              hidden_copy_name(std::string(240, 'a') + "2.mp3", tag));
}

TEST(LanCopy, ExistingTargetsAreSkippedAndProgressFollowsEachAttempt) {
    quorvel::testing::TempDir dir;
    std::vector<CatalogItem> items = {catalog_item("A", "B", "One", 1, "MP3"), catalog_item("A", "B", "Two", 2, "MP3"),
                                      catalog_item("A", "B", "Three", 3, "MP3"),
                                      catalog_item("A", "B", "Four", 4, "MP3")};
    write_bytes(dir / "A/B/02 Two.mp3", "already here");
    // A link that leads nowhere. A plain test for existence follows the link and reports nothing
    // there, yet the name is taken and the item has to be skipped.
    fs::create_symlink(dir / "nowhere", dir / "A/B/04 Four.mp3");
    std::vector<std::pair<uint64_t, uint64_t>> events;
    std::vector<std::string> asked;
    const CopyResult r = copy_items(
        items, dir.path,
        [&](const CatalogItem& it, const fs::path& target) -> std::expected<void, CopyFailure> {
            asked.push_back(it.title);
            // One failing item must not end the run: the failure is noted and the copy goes on to
            // the next.
            if (it.title == "Three")
                return std::unexpected(CopyFailure{CopyFault::no_space, "No space left on device"});
            write_bytes(target, it.title);
            return {};
        },
        [&](uint64_t done, uint64_t total) { events.emplace_back(done, total); });
    EXPECT_EQ(r.copied, 1u);
    ASSERT_EQ(r.failed.size(), 1u);
    // Failures are given by their position in the list, counted from 0, so 2 is "Three".
    EXPECT_EQ(r.failed[0].first, 2u);
    EXPECT_EQ(r.failed[0].second.fault, CopyFault::no_space);
    EXPECT_EQ(r.failed[0].second.error, "No space left on device");
    EXPECT_EQ(asked, (std::vector<std::string>{"One", "Three"}));
    // Progress is told after an attempt, successful or not, and gives the position reached among
    // the four. "Two" was skipped without an event but is counted in the 3; "Four" was skipped at
    // the end, so 4 of 4 is not reported.
    EXPECT_EQ(events, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 4}, {3, 4}}));
    EXPECT_EQ(read_bytes(dir / "A/B/02 Two.mp3"), "already here");
    events.clear();
    // Everything there now, or refused: no attempt for what exists, and nothing to report.
    write_bytes(dir / "A/B/03 Three.mp3", "x");
    // This copy function would succeed, so a count above 0 would show that it had been called for
    // a file that exists.
    const CopyResult again = copy_items(
        items, dir.path, [](auto&, auto&) { return std::expected<void, CopyFailure>(); },
        [&](uint64_t d, uint64_t t) { events.emplace_back(d, t); });
    EXPECT_EQ(again.copied, 0u);
    EXPECT_TRUE(again.failed.empty());
    EXPECT_TRUE(events.empty());
}

TEST(FileAnswers, StatusHeadersAndBytes) {
    quorvel::testing::TempDir dir;
    const std::string data = pattern(10000);
    write_bytes(dir / "Track.FLAC", data);
    write_bytes(dir / "empty.mp3", "");
    auto body = [](const FileAnswer& a) {
        std::string out;
        std::vector<char> buf(FileAnswer::kPiece);
        for (uint64_t off = 0; off < a.range.length;) {
            // Offsets are relative to the start of the range, and the last read asks for no more
            // than remains, so bytes behind the range are not picked up.
            long n =
                a.file->read_at(a.range.start + off, buf.data(), std::min<uint64_t>(buf.size(), a.range.length - off));
            // Stops at an error or an early end of file instead of asking for the same bytes for
            // ever. The text is then too short, and the comparison in the test fails.
            if (n <= 0) break;
            out.append(buf.data(), static_cast<size_t>(n));
            off += static_cast<uint64_t>(n);
        }
        return out;
    };
    auto a = open_file_answer(dir / "Track.FLAC", std::nullopt, "bytes=4000-");
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.headers,
              (std::vector<std::pair<std::string, std::string>>{{"content-type", "audio/flac"},
                                                                {"accept-ranges", "bytes"},
                                                                {"content-length", "6000"},
                                                                {"content-range", "bytes 4000-9999/10000"}}));
    EXPECT_EQ(body(a), data.substr(4000));
    // The range starts behind the 10,000 bytes, so the whole file is sent with 200 and without a
    // content-range, which leaves three headers. The type passed in wins over the one from the
    // extension.
    auto whole = open_file_answer(dir / "Track.FLAC", "image/jpeg", "bytes=20000-30000");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers.size(), 3u);
    EXPECT_EQ(whole.headers[0].second, "image/jpeg");
    EXPECT_EQ(body(whole), data);
    // An empty file has no byte to name in a range, so the answer is 200 with a length of 0.
    auto empty = open_file_answer(dir / "empty.mp3", std::nullopt, "bytes=0-10");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.headers[2].second, "0");
    EXPECT_EQ(open_file_answer(dir / "gone.mp3", std::nullopt, std::nullopt).status, 404);
    // A folder gets the same 404 as a missing file.
    EXPECT_EQ(open_file_answer(dir.path, std::nullopt, std::nullopt).status, 404);

    EXPECT_EQ(file_digest_json(dir / "Track.FLAC"), R"({"sha256":")" + sha256_hex(data) + R"(","size":10000})");
    EXPECT_EQ(file_digest_json(dir / "gone.mp3"), std::nullopt);
    // A request counts as the first when it has no range or an open one from byte 0. The closed
    // range 0-100 does not, although it starts at the same place.
    EXPECT_TRUE(is_first_request(std::nullopt));
    EXPECT_TRUE(is_first_request("bytes=0-"));
    EXPECT_FALSE(is_first_request("bytes=4096-"));
    EXPECT_FALSE(is_first_request("bytes=0-100"));
}
