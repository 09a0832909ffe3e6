#pragma once
// Reads the columns of a result row one after another into typed values and remembers the first
// column that does not convert (a NULL where a value is needed, a value of another type, a number
// out of range, a text that is not UTF-8), so that a row is checked once, after the last column.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

class RowReader {
public:
    RowReader(const Stmt& st, int first = 0) : st_(st), col_(first) {}
    bool ok() const { return ok_; }

    int64_t i64();
    std::optional<int64_t> opt_i64();
    int32_t i32();
    std::optional<int32_t> opt_i32();
    std::optional<double> opt_f64();
    std::string text();
    std::optional<std::string> opt_text();
    // The text when the column holds UTF-8 text, nothing for anything else; never fails the row.
    std::optional<std::string> text_if_any();
    bool flag();  // an integer within 32 bits, true when not 0

    // "column N (name) does not convert" for the first failed column.
    Error error() const;

private:
    int next() { return col_++; }
    void bad(int c);

    const Stmt& st_;
    int col_;
    bool ok_ = true;
    int bad_ = -1;
};

}  // namespace quorvel::core
