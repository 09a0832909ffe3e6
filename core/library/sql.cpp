/*
 * Runs SQL text composed at run time: execute_sql prepares it, compares the parameter count with
 * the values given, and only then binds and runs.
 */
#include "core/library/sql.hpp"

#include <sqlite3.h>

#include <fmt/core.h>

namespace quorvel::core {

int parameter_count(const Stmt& st) { return st.raw() ? sqlite3_bind_parameter_count(st.raw()) : 0; }

void bind_values(Stmt& st, std::span<const SqlValue> values) {
    int i = 0;
    for (const SqlValue& v : values) {
        // SQLite numbers parameters from 1, so the index is raised before the first bind.
        ++i;
        if (auto* n = std::get_if<int64_t>(&v))
            st.bind(i, *n);
        else if (auto* d = std::get_if<double>(&v))
            st.bind(i, *d);
        else if (auto* s = std::get_if<std::string>(&v))
            st.bind(i, std::string_view(*s));
        else
            st.bind(i, std::nullopt);
    }
}

Result<int64_t> execute_sql(Db& db, std::string_view sql, std::span<const SqlValue> params) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    int want = parameter_count(*st);
    // Checked before binding because SQLite reads an unbound parameter as NULL, so a short list
    // would otherwise run with NULLs.
    if (want != static_cast<int>(params.size()))
        return fail(fmt::format("expected {} parameters, got {}", want, params.size()), SQLITE_RANGE);
    bind_values(*st, params);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return db.changes();
}

}  // namespace quorvel::core
