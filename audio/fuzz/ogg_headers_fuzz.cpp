// Fuzzing target: the Ogg stream the player hands FFmpeg in place of a file (OggView). The input
// is the file. Its stream is read at a few places drawn from the input's first bytes, then whole
// from its start: what the first reads gave must be what the whole stream holds there, and its
// length what the view says. A second view runs out of time after a number of looks at the clock
// drawn from the input, and must fail or go on cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/ogg_headers.hpp"

namespace {
using quorvel::audio::OggView;
using quorvel::audio::ReadAt;

ReadAt over(std::string_view file) {
    return [file](void* buf, std::size_t n, std::int64_t offset) -> ssize_t {
        if (offset < 0) return -1;
        if (static_cast<std::uint64_t>(offset) >= file.size()) return 0;
        const std::size_t got = std::min(n, file.size() - static_cast<std::size_t>(offset));
        std::memcpy(buf, file.data() + offset, got);
        return static_cast<ssize_t>(got);
    };
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const auto file_size = static_cast<std::int64_t>(size);
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 32); ++i) h = (h ^ data[i]) * 1099511628211ull;
    const auto never = [] { return false; };

    OggView view(over(file), 0);
    if (!view.open(never)) return 0;
    std::string chunk(4096, '\0');
    std::vector<std::pair<std::int64_t, std::string>> seen;
    for (int k = 0; k < 3; ++k) {
        const auto at = static_cast<std::int64_t>((h >> (k * 20)) % (2 * size + 1));
        auto got = view.read(chunk.data(), chunk.size(), at, never);
        if (!got) return 0;
        seen.emplace_back(at, chunk.substr(0, *got));
    }
    std::string all;
    for (;;) {
        auto got = view.read(chunk.data(), chunk.size(), static_cast<std::int64_t>(all.size()), never);
        if (!got) return 0;
        if (*got == 0) break;
        all.append(chunk, 0, *got);
        if (all.size() > 2 * size + 65536) std::abort();  // the stream grows without end
    }
    for (const auto& [at, bytes] : seen) {
        if (bytes.empty() != (static_cast<std::size_t>(at) >= all.size())) std::abort();
        if (!bytes.empty() && all.compare(static_cast<std::size_t>(at), bytes.size(), bytes) != 0) std::abort();
    }
    const auto length = view.size(file_size, never);
    if (!length || *length != static_cast<std::int64_t>(all.size())) std::abort();

    // Out of time part of the way.
    int looks = static_cast<int>(h % 8);
    OggView late(over(file), 0);
    const auto expired = [&looks] { return --looks < 0; };
    if (late.open(expired))
        (void)late.read(chunk.data(), chunk.size(), static_cast<std::int64_t>(h % (size + 1)), expired);
    return 0;
}
