// Fuzzing target: the walk over a file's tag headers that foresees what reading them holds
// (core/tags/hold), the Ogg comment packet it lays out anew and the pictures read apart from it.
// The first byte picks the extension the file is named with, as for tag_fuzz, and the bound the
// walk stops above (a small one, for every other run of twelve values, lays out the comment packet
// of an Ogg file of a few comments anew); the rest is the file, read from memory.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/tags/hold.hpp"

namespace {

using namespace quorvel::core::tag_hold;

const char* const kExtensions[] = {"flac", "mp3", "m4a", "ogg", "opus", "wav",
                                   "aiff", "ape", "wv",  "mpc", "aac",  "mp4"};
constexpr std::string_view kKeys[] = {"TITLE", "ARTIST", "ALBUM", "LYRICS"};
constexpr uint64_t kImageBound = 1 << 20;

class Memory : public Bytes {
public:
    explicit Memory(std::string_view bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    size_t read(uint64_t at, char* out, size_t n) override {
        if (at >= bytes_.size()) return 0;
        n = std::min<size_t>(n, bytes_.size() - static_cast<size_t>(at));
        std::memcpy(out, bytes_.data() + at, n);
        return n;
    }

private:
    std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char* ext = kExtensions[data[0] % std::size(kExtensions)];
    const uint64_t bound = (data[0] / std::size(kExtensions)) % 2 ? 16 << 10 : 64 << 20;
    Memory file(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const Forecast f = foresee(file, ext, bound, kKeys);
    if (f.too_deep && f.costliest.empty()) std::abort();
    if (f.bytes > 0 && f.costliest.empty() && !f.too_deep) std::abort();
    if (f.ogg) {
        const OggComments& c = *f.ogg;
        // What is laid out anew fits the bound, lies within the file and holds what it says.
        if (f.bytes > bound || c.begin >= c.end || c.end > file.size() || c.lacing.empty()) std::abort();
        uint64_t bytes = 0;
        for (uint8_t l : c.lacing) bytes += l;
        if (bytes != c.data.size()) std::abort();
        for (const OggPicture& p : c.pictures) {
            const auto checked = read_ogg_picture(file, c, p, kImageBound, false);
            const auto kept = read_ogg_picture(file, c, p, kImageBound, true);
            if (checked.has_value() != kept.has_value()) std::abort();
            if (kept && (kept->image.size() > kImageBound || kept->front != checked->front || !checked->image.empty()))
                std::abort();
        }
    }
    return 0;
}
