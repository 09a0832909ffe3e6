#pragma once
// The hybrid logical clock: stamps "<ms>.<counter>.<device>" that order this device's user
// operations against those of other devices, kept under the library's "hlc" key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/db.hpp"

namespace quorvel::core {

struct HlcParts {
    int64_t ms = 0;
    int64_t counter = 0;
    bool operator==(const HlcParts&) const = default;
    auto operator<=>(const HlcParts&) const = default;
};

// Lenient reading of a stamp: a missing or non-numeric piece reads as 0.
HlcParts parse_hlc(std::string_view stamp);
// Strict reading for stamps that come from elsewhere: "<13+ digits>.<4+ digits>.<device>" with
// a non-empty device part and nothing else. Nothing when it is not of that form.
std::optional<HlcParts> parse_hlc_strict(std::string_view stamp);
// The text form: time padded to 13 digits, counter to 4, then the first 8 characters of the id.
std::string format_hlc(int64_t ms, int64_t counter, std::string_view device);

// The counter keeps to 4 digits so that stamps keep comparing correctly as bytes: when it
// would pass 9999 the stamp moves to the next millisecond instead.
inline constexpr int64_t kHlcMaxCounter = 9999;

// A new stamp that is never below the stored one, even when the wall clock goes back.
std::string next_hlc(Db& db);
// Moves the stored clock up to a stamp received from another device. A stamp that does not
// parse strictly is ignored.
void observe_hlc(Db& db, std::string_view received);

// Observes many received stamps with one read and one write of the stored clock: keeps the
// greatest of them, and flush() observes that one. The stored clock only ever moves up to a
// stamp (carrying a long counter into the millisecond), so it ends where observing each stamp
// in turn would have left it. A merge of thousands of registers uses one in place of
// observe_hlc per register; nothing in between may read the clock.
class HlcObserver {
public:
    explicit HlcObserver(Db& db) : db_(db) {}
    HlcObserver(const HlcObserver&) = delete;
    HlcObserver& operator=(const HlcObserver&) = delete;
    void observe(std::string_view received);
    // Moves the stored clock; what was observed is then forgotten.
    void flush();
    // Forgets what was observed without moving the clock (its writes were rolled back).
    void forget() { greatest_.reset(); }

private:
    Db& db_;
    std::optional<HlcParts> greatest_;
    std::string greatest_text_;
};

}  // namespace quorvel::core
