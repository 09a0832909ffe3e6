/*
 * Converts a result row column by column: each reader takes the next index and checks the stored
 * SQLite type before it fetches the value. Except in text_if_any, a mismatch goes through bad()
 * and yields zero, false or nothing, so callers must test ok() before using the values. Calls must
 * follow the statement's column order, since a failed read advances too.
 */
#include "core/library/row_reader.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <limits>

#include "base/utf8.hpp"

namespace quorvel::core {

namespace {
bool fits32(int64_t v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }
}  // namespace

void RowReader::bad(int c) {
    // The index is stored only while ok_ is still true, so it must be set before ok_ is cleared.
    if (ok_) bad_ = c;
    ok_ = false;
}

int64_t RowReader::i64() {
    int c = next();
    if (st_.column_type(c) != SQLITE_INTEGER) return bad(c), 0;
    return st_.int64(c);
}

std::optional<int64_t> RowReader::opt_i64() {
    int c = next();
    int t = st_.column_type(c);
    // NULL leaves ok_ untouched, so an empty result alone does not tell NULL from a failed
    // conversion.
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_INTEGER) return bad(c), std::nullopt;
    return st_.int64(c);
}

int32_t RowReader::i32() {
    int c = next();
    if (st_.column_type(c) != SQLITE_INTEGER || !fits32(st_.int64(c))) return bad(c), 0;
    return static_cast<int32_t>(st_.int64(c));
}

std::optional<int32_t> RowReader::opt_i32() {
    int c = next();
    int t = st_.column_type(c);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_INTEGER || !fits32(st_.int64(c))) return bad(c), std::nullopt;
    return static_cast<int32_t>(st_.int64(c));
}

std::optional<double> RowReader::opt_f64() {
    int c = next();
    int t = st_.column_type(c);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t == SQLITE_FLOAT) return st_.real(c);
    // Integers are accepted as well; beyond 2^53 the double may be rounded.
    if (t == SQLITE_INTEGER) return static_cast<double>(st_.int64(c));
    return bad(c), std::nullopt;
}

std::string RowReader::text() {
    int c = next();
    if (st_.column_type(c) != SQLITE_TEXT) return bad(c), std::string();
    std::string s = st_.text(c);
    if (!is_valid_utf8(s)) return bad(c), std::string();
    return s;
}

std::optional<std::string> RowReader::opt_text() {
    int c = next();
    int t = st_.column_type(c);
    if (t == SQLITE_NULL) return std::nullopt;
    if (t != SQLITE_TEXT) return bad(c), std::nullopt;
    std::string s = st_.text(c);
    if (!is_valid_utf8(s)) return bad(c), std::nullopt;
    return s;
}

std::optional<std::string> RowReader::text_if_any() {
    int c = next();
    if (st_.column_type(c) != SQLITE_TEXT) return std::nullopt;
    std::string s = st_.text(c);
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

bool RowReader::flag() {
    int c = next();
    // A stored 2 reads as true, but 4294967296 fails the row.
    if (st_.column_type(c) != SQLITE_INTEGER || !fits32(st_.int64(c))) return bad(c), false;
    return st_.int64(c) != 0;
}

Error RowReader::error() const {
    // bad_ stays -1 until a read fails; then, as without a column name, "?" is printed.
    const char* name = st_.raw() && bad_ >= 0 ? sqlite3_column_name(st_.raw(), bad_) : nullptr;
    return Error{fmt::format("column {} ({}) does not convert", bad_, name ? name : "?"), SQLITE_MISMATCH};
}

}  // namespace quorvel::core
