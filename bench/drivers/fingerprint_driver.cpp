// fingerprint_driver FILE: the acoustic fingerprint of FILE as a whole process (decode of the
// first 120 s, conversion, Chromaprint, compression), for fingerprint_bench to time beside
// fpcalc. Prints DURATION= and FINGERPRINT= lines as fpcalc does.
#include <cstdio>

#include "meta/fingerprint/fingerprint.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fingerprint_driver FILE\n");
        return 2;
    }
    auto fp = quorvel::meta::fingerprint_file(argv[1]);
    if (!fp) {
        std::fprintf(stderr, "fingerprint_driver: no fingerprint for %s\n", argv[1]);
        return 1;
    }
    std::printf("DURATION=%u\nFINGERPRINT=%s\n", fp->second, fp->first.c_str());
    return 0;
}
