#pragma once
// The acoustic fingerprint of a music file, as the AcoustID lookup takes it: the first 120 s
// decoded by FFmpeg (gapless), converted to mono signed 16-bit samples at Chromaprint's working
// rate exactly as fpcalc converts them (the lookup service holds fpcalc's fingerprints), fed to
// Chromaprint's default algorithm, and the raw values compressed and written in URL-safe Base64
// without padding; with the duration in whole seconds.
//
// Threads: blocking and heavy on the processor; any number of calls may run at once (no shared
// state, no lock). Failures: every failure is an absence, never an error or a log line.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::meta {

inline constexpr uint32_t kFingerprintSeconds = 120;

// The raw fingerprint and the duration in seconds (from the container's total frame count when
// it gives one, else from the frames decoded, rounded down).
std::optional<std::pair<std::vector<uint32_t>, uint32_t>> chromaprint_decode(const std::string& path);

// The compressed text and the duration; nothing also when the file is too short for any value.
std::optional<std::pair<std::string, uint32_t>> fingerprint_file(const std::string& path);

// The function the shell installs into the sources: nothing without a path.
std::optional<std::pair<std::string, double>> fingerprint_callback(const std::optional<std::string>& path);

}  // namespace quorvel::meta
