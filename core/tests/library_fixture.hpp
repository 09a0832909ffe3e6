#pragma once
// A real library file in a temporary folder, and small helpers to put rows into it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "core/library/db.hpp"

namespace quorvel::core::testlib {

// Every row `sql` gives, each column as text ("NULL" for none) followed by "|", a line a row: for
// comparing tables before and after. "error ..." when the statement cannot be prepared.
inline std::string rows_text(Db& db, const std::string& sql) {
    auto st = db.prepare_uncached(sql);
    if (!st) return "error " + st.error().message;
    std::string out;
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        for (int c = 0; c < st->column_count(); ++c) out += (st->is_null(c) ? "NULL" : st->text(c)) + "|";
        out += "\n";
    }
    return out;
}

struct Lib {
    quorvel::testing::TempDir dir;
    Db db;
    explicit Lib(const std::string& name = "library.db") { db = std::move(open_library(dir / name).value()); }

    // A track row with the required columns; returns its id.
    int64_t add_track(const std::string& path, const std::string& tkey, const std::string& title = "Song") {
        auto st = db.prepare(
                        "INSERT INTO tracks(path, folder, root, file_name, size, mtime, title, tkey, codec, "
                        "added_at, scanned_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)")
                      .value();
        st.bind_all(path, std::string("/music"), std::string("/music"), path, int64_t{1000}, int64_t{1}, title, tkey,
                    std::string("flac"), int64_t{1}, int64_t{1});
        EXPECT_TRUE(st.run());
        return db.last_insert_rowid();
    }

    void exec(const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }

    int64_t count(const std::string& sql) {
        auto st = db.prepare_uncached(sql).value();
        if (!st.step().value_or(false)) return -1;
        return st.int64(0);
    }
    std::string text(const std::string& sql) {
        auto st = db.prepare_uncached(sql).value();
        if (!st.step().value_or(false)) return "<none>";
        return st.is_null(0) ? "<null>" : st.text(0);
    }
};

}  // namespace quorvel::core::testlib
