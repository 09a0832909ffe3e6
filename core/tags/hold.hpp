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
#include <optional>
#include <span>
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

// A picture comment (METADATA_BLOCK_PICTURE or COVERART) left out of an Ogg comment packet.
struct OggPicture {
    uint64_t at = 0;     // where its base64 text starts, counted in the packet's bytes
    uint64_t size = 0;   // the length of that text
    bool block = false;  // a FLAC picture block (METADATA_BLOCK_PICTURE); else the image alone (COVERART)
};

// The comment packet of an Ogg stream as TagLib is to read it when the packet as it stands would
// hold more than a read may (a scanned cover of megabytes, 100,000 comments): only the comments
// the library reads (the first with a text of each of their keys), no vendor text, and no
// picture, each of which is read apart (read_ogg_picture). The file's pages [begin, end) are read
// as pages holding `lacing` and `data`: the segments of the first page before the packet, the
// packet laid out anew, and those of the last page after it.
struct OggComments {
    uint64_t begin = 0, end = 0;
    uint32_t serial = 0, sequence = 0;  // of the first page
    bool continued = false;             // the first page goes on with a packet begun before it
    uint64_t granule = 0;               // of the last page
    bool last = false;                  // the last page ends the stream
    std::vector<uint8_t> lacing;
    std::string data;
    size_t packet = 0;  // the packet's place in the file, counting from 0
    std::vector<OggPicture> pictures;
};

struct Forecast {
    uint64_t bytes = 0;       // what the read will hold at most
    std::vector<Span> spans;  // where the tags walked lie: a block read inside one is in `bytes`
    std::string costliest;    // the tag that costs most, said for a refusal: "una etiqueta ID3v2 de 256 MiB"
    uint64_t costliest_bytes = 0;
    bool too_deep = false;  // nested past kMaxDepth: TagLib's recursion would not come back
    // Present when TagLib is to read the Ogg comment packet laid out anew; `bytes` is then what
    // that read holds.
    std::optional<OggComments> ogg;
    bool foreseen(uint64_t at, uint64_t n) const;
};

// Walks the tags of `file` (named with extension `ext`, lower case, which decides as it does for
// TagLib where the content does not) until they are walked or cost more than `stop_above`. An Ogg
// comment packet that would cost more is walked whole for the comments under `keys` (upper case:
// the generic keys the reader reads); the forecast is then that of the packet without the rest
// (Forecast::ogg), if that fits.
Forecast foresee(Bytes& file, std::string_view ext, uint64_t stop_above, std::span<const std::string_view> keys = {});

// A picture left out of an Ogg comment packet, as TagLib would have made it of the comment: its
// base64 text decoded (strictly; a text that does not decode is no picture), for a FLAC picture
// block the image within it and whether its type is the front cover. Nothing when it is no
// picture or its image is larger than `max_bytes`. The text is read and decoded a piece at a
// time; with `keep_image` false nothing of the image is kept (the picture is only checked), else
// only the image is.
struct PictureBytes {
    bool front = false;
    std::string image;
};
std::optional<PictureBytes> read_ogg_picture(Bytes& file, const OggComments& comments, const OggPicture& picture,
                                             uint64_t max_bytes, bool keep_image);

// "256 MiB", "12 KiB", "900 bytes", rounded up.
std::string size_text(uint64_t bytes);

}  // namespace quorvel::core::tag_hold
