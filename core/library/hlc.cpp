/*
 * Makes, reads and stores the stamps that order this device's operations against those of its
 * peers. The clock is one text value under the "hlc" key: next_hlc raises it for a local operation
 * and observe_hlc raises it to a received stamp. Both do so as a separate read and write, so no
 * other writer of the key may come in between. HlcObserver gathers a batch in memory and reaches
 * the database only when flushed.
 */
#include "core/library/hlc.hpp"

#include <fmt/core.h>
#include <charconv>

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/library/kv.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view kTarget = "quorvel_core::library";

// A signed decimal with an optional sign; 0 when empty, not a number or out of range.
int64_t lenient_int(std::string_view s) {
    // from_chars takes a leading minus but no plus, so the plus is removed by hand.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing characters: "12x" gives 0, not 12.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
    return v;
}

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

}  // namespace

HlcParts parse_hlc(std::string_view stamp) {
    size_t a = stamp.find('.');
    // Without a dot, `a` is npos and substr takes the whole text, so "42" reads as {42, 0}.
    std::string_view first = stamp.substr(0, a);
    std::string_view second;
    if (a != std::string_view::npos) {
        std::string_view rest = stamp.substr(a + 1);
        second = rest.substr(0, rest.find('.'));
    }
    return {lenient_int(first), lenient_int(second)};
}

std::optional<HlcParts> parse_hlc_strict(std::string_view stamp) {
    size_t a = stamp.find('.');
    if (a == std::string_view::npos) return std::nullopt;
    size_t b = stamp.find('.', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    std::string_view t = stamp.substr(0, a), c = stamp.substr(a + 1, b - a - 1), d = stamp.substr(b + 1);
    // all_digits also shuts out the minus sign that from_chars would accept; after it, only
    // overflow can fail below.
    if (t.size() < 13 || c.size() < 4 || !all_digits(t) || !all_digits(c)) return std::nullopt;
    if (d.empty() || d.size() > 8 || d.find('.') != std::string_view::npos) return std::nullopt;
    int64_t ms = 0, counter = 0;
    if (std::from_chars(t.data(), t.data() + t.size(), ms).ec != std::errc()) return std::nullopt;
    if (std::from_chars(c.data(), c.data() + c.size(), counter).ec != std::errc()) return std::nullopt;
    return HlcParts{ms, counter};
}

std::string format_hlc(int64_t ms, int64_t counter, std::string_view device) {
    return fmt::format("{:013}.{:04}.{}", ms, counter, device.substr(0, 8));
}

std::string next_hlc(Db& db) {
    std::string dev = device_id(db);
    HlcParts stored = parse_hlc(kv_get(db, "hlc").value_or(""));
    int64_t now = now_ms();
    int64_t ms, counter;
    // With 1000.0005 stored and the wall clock at 990, the stamp becomes 1000.0006; from 1000.9999
    // it becomes 1001.0000. An empty store reads as {0, 0}, so the wall clock is taken.
    if (stored.ms < now) {
        ms = now;
        counter = 0;
    } else if (stored.counter >= kHlcMaxCounter) {
        ms = stored.ms + 1;
        counter = 0;
    } else {
        ms = stored.ms;
        counter = stored.counter + 1;
    }
    std::string stamp = format_hlc(ms, counter, dev);
    // The stamp is still good for this operation; a clock that was not stored can hand the
    // next operation a stamp that is not above this one.
    if (auto w = kv_set(db, "hlc", stamp); !w)
        log::warn(kTarget, "reloj: no se puede guardar {}: {}", stamp, w.error().message);
    return stamp;
}

void observe_hlc(Db& db, std::string_view received) {
    auto got = parse_hlc_strict(received);
    if (!got) return;
    HlcParts stored = parse_hlc(kv_get(db, "hlc").value_or(""));
    // Time and counter alone are compared; a stamp differing only in its device leaves the clock
    // alone.
    if (*got > stored) {
        HlcParts keep = *got;
        // A counter past four digits (from an older peer) is carried into the millisecond.
        if (keep.counter > kHlcMaxCounter) {
            // For example, 1000.12000 is kept as 1001.0000, which is still above it.
            keep.ms += 1;
            keep.counter = 0;
        }
        std::string stamp = format_hlc(keep.ms, keep.counter, device_id(db));
        if (auto w = kv_set(db, "hlc", stamp); !w)
            log::warn(kTarget, "reloj: no se puede guardar {}: {}", stamp, w.error().message);
    }
}

void HlcObserver::observe(std::string_view received) {
    auto got = parse_hlc_strict(received);
    if (!got) return;
    if (!greatest_ || *got > *greatest_) {
        greatest_ = *got;
        // The text is kept because observe_hlc parses it again; greatest_ alone tells whether it
        // is current.
        greatest_text_.assign(received);
    }
}

void HlcObserver::flush() {
    if (!greatest_) return;
    observe_hlc(db_, greatest_text_);
    greatest_.reset();
}

}  // namespace quorvel::core
