// cover_analysis_driver [--header] FILE: the cover analysis of one picture as a whole process
// (read the file, start the image library, inspect_cover), for art_bench to time beside
// vipsthumbnail. Prints the size and the hashes; exit status 1 when the file is no picture it can
// analyse. With --header it only starts the library and reads the picture's header, as
// vipsheader does: the start-up art_bench takes off both sides.
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "base/fs.hpp"
#include "base/memory.hpp"
#include "meta/art/analysis.hpp"

int main(int argc, char** argv) {
    quorvel::set_allocator_policy();  // as the program does
    const bool header_only = argc == 3 && std::string_view(argv[1]) == "--header";
    if (argc != 2 && !header_only) {
        std::fprintf(stderr, "usage: cover_analysis_driver [--header] FILE\n");
        return 2;
    }
    auto bytes = quorvel::read_regular_file(argv[argc - 1], false, size_t(64) << 20);
    if (!bytes) {
        std::fprintf(stderr, "cover_analysis_driver: %s\n", bytes.error().message.c_str());
        return 1;
    }
    if (header_only) {
        auto h = quorvel::meta::read_image_header(quorvel::meta::as_bytes(*bytes));
        if (!h) return 1;
        std::printf("%ux%u\n", h->width, h->height);
        return 0;
    }
    auto info = quorvel::meta::inspect_cover(quorvel::meta::as_bytes(*bytes));
    if (!info) return 1;
    std::printf("%ux%u phash=%016" PRIx64 " dhash=%016" PRIx64 "\n", info->width, info->height, info->phash,
                info->dhash);
    return 0;
}
