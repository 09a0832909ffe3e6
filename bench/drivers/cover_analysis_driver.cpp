// cover_analysis_driver FILE: the cover analysis of one picture as a whole process (read the
// file, start the image library, inspect_cover), for art_bench to time beside vipsthumbnail.
// Prints the size and the hashes; exit status 1 when the file is no picture it can analyse.
#include <cinttypes>
#include <cstdio>

#include "base/fs.hpp"
#include "meta/art/analysis.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cover_analysis_driver FILE\n");
        return 2;
    }
    auto bytes = quorvel::read_regular_file(argv[1], false, size_t(64) << 20);
    if (!bytes) {
        std::fprintf(stderr, "cover_analysis_driver: %s\n", bytes.error().message.c_str());
        return 1;
    }
    auto info = quorvel::meta::inspect_cover(quorvel::meta::as_bytes(*bytes));
    if (!info) return 1;
    std::printf("%ux%u phash=%016" PRIx64 " dhash=%016" PRIx64 "\n", info->width, info->height, info->phash,
                info->dhash);
    return 0;
}
