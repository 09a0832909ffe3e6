/*
 * Checks that hashing a file gives the same hex digest as hashing its bytes in memory, and that a
 * search through candidate paths returns one only when both size and digest match.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file_digest.hpp"
#include "base/hash.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/ascii.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {
// The temporary stream closes at the end of the statement, so the data is written out before a
// test reads the file back.
void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
}  // namespace

TEST(FileDigest, Sha256OfFile) {
    quorvel::testing::TempDir dir;
    std::string big(200000, 'x');
    put(dir / "a", big);
    auto d = sha256_file_hex(dir / "a");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, sha256_hex(big));
    EXPECT_FALSE(sha256_file_hex(dir / "missing"));
}

TEST(FileDigest, FindIdenticalFile) {
    quorvel::testing::TempDir dir;
    const std::string content = "hello world";
    const std::string digest = sha256_hex(content);
    put(dir / "other", "hello worle");  // same size, different digest
    put(dir / "same", content);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "same", dir / "link");
    // The missing path, the folder and the same-size file come first, so the search must pass over
    // each; "same" precedes "link", so the earlier of two matches wins.
    std::vector<fs::path> c = {dir / "missing", dir / "folder", dir / "other", dir / "same", dir / "link"};
    auto found = find_identical_file(c, content.size(), digest);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, dir / "same");

    // Hex digits match in either case.
    const std::string upper = text::ascii_upper(digest);
    EXPECT_EQ(find_identical_file(c, content.size(), upper), dir / "same");
    // A link to an identical regular file counts (metadata is read through links).
    std::vector<fs::path> only_link = {dir / "link"};
    EXPECT_EQ(find_identical_file(only_link, content.size(), digest), dir / "link");
    // The digest is right, but both regular files hold 11 bytes, not 12.
    EXPECT_FALSE(find_identical_file(c, content.size() + 1, digest));
    // A digest cut to 63 digits matches nothing.
    EXPECT_FALSE(find_identical_file(c, content.size(), digest.substr(1)));
}
