#pragma once
// Positional parameter values for statements whose text is composed at run time.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// NULL, an integer, a float or a text, bound to one `?` mark.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;
using SqlParams = std::vector<SqlValue>;

// Number of parameters the prepared statement expects.
int parameter_count(const Stmt& st);
// Binds the values in order, the first to parameter 1.
void bind_values(Stmt& st, std::span<const SqlValue> values);

// Prepares one statement, checks that it expects exactly as many parameters as given, binds
// them in order and runs it. Gives the number of changed rows.
Result<int64_t> execute_sql(Db& db, std::string_view sql, std::span<const SqlValue> params);

}  // namespace quorvel::core
