#pragma once
// What reading one file's tags will hold in memory, foreseen from the tags' own headers before
// TagLib reads them. TagLib takes a whole tag as one block and builds every item of it at once,
// so a header that declares 256 MB, 100,000 comments or a title of megabytes costs that, and
// several times that, before anything can be cut to what the library keeps; nesting thousands
// deep (MP4 atoms, ID3v2 chapters) runs its recursion off the end of the reading thread's stack.
// Walking the headers costs a few small reads. The walk follows where TagLib 1.13 finds each tag
// and how it steps through it; a tag it does not find (TagLib searching past damage for one) is
// not foreseen, and a block read from it is counted as it comes (tags.cpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::core::tag_hold {

// What TagLib 1.13 holds, measured on files of each tag kind (the tags tests read files at the
// bounds): a byte of text about five (the bytes read and a wide string of four bytes for each
// byte it is decoded from; only what is kept of a value is converted back to UTF-8, tags.cpp),
// an item about 1.5 KiB beside its bytes (the frame or comment, its map node, the property map's
// copy of its key), a byte of an Ogg packet about five (the packet is put together from its
// pages by appending, then a picture in it decoded from base64), an MP4 atom, RIFF chunk or FLAC
// metadata block a few hundred bytes. A picture is held once. A byte of text that TagLib makes
// into a property key (a Vorbis comment's name, an ID3v2 description, an MP4 freeform name) is
// held up to seventeen times: TagLib upper-cases the key into copies, the property map builds
// it again, "COMMENT:" is put in front of a comment's description.
inline constexpr uint64_t kTextCost = 5;
inline constexpr uint64_t kKeyCost = 17;
inline constexpr uint64_t kItemCost = 1536;
inline constexpr uint64_t kOggPacketCost = 5;
inline constexpr uint64_t kAtomCost = 256;
// A compressed ID3v2 frame is inflated whole, and zlib gives at most about a thousand times its
// input.
inline constexpr uint64_t kInflateFactor = 1032;
// The deepest nesting walked (MP4 atoms in atoms, ID3v2 chapters in chapters); real files nest
// a few levels.
inline constexpr int kMaxDepth = 32;

// The bytes of one file, as the walk asks for them.
class Bytes {
public:
    virtual ~Bytes() = default;
    virtual uint64_t size() const = 0;
    // Up to `n` bytes at `at`; fewer at the end of the file or once a read limit is passed.
    virtual size_t read(uint64_t at, char* out, size_t n) = 0;
};

struct Span {
    uint64_t begin = 0, end = 0;
};

struct Forecast {
    uint64_t bytes = 0;       // what the read will hold at most
    std::vector<Span> spans;  // where the tags walked lie: a block read inside one is in `bytes`
    std::string costliest;    // the tag that costs most, said for a refusal: "una etiqueta ID3v2 de 256 MiB"
    uint64_t costliest_bytes = 0;
    bool too_deep = false;  // nested past kMaxDepth: TagLib's recursion would not come back
    bool foreseen(uint64_t at, uint64_t n) const;
};

// Walks the tags of `file` (named with extension `ext`, lower case, which decides as it does for
// TagLib where the content does not) until they are walked or cost more than `stop_above`.
Forecast foresee(Bytes& file, std::string_view ext, uint64_t stop_above);

// "256 MiB", "12 KiB", "900 bytes", rounded up.
std::string size_text(uint64_t bytes);

}  // namespace quorvel::core::tag_hold
