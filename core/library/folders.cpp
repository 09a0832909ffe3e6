#include "core/library/folders.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"
#include "core/library/sql.hpp"
#include "core/library/text_map.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view kTarget = "quorvel_core::library";

std::vector<FolderRow> library_folders(Db& db) {
    // One grouped pass counts the tracks of every root, instead of one pass per library folder.
    // The summary index (the condition states it, see the schema) leads with the root, so the
    // groups come out of it in order without reading the table or sorting; the groups are those
    // of a count by the root's bytes (texts only).
    TextMap<int64_t> per_root;
    static constexpr std::string_view kRoots =
        "SELECT root, COUNT(*) FROM tracks WHERE typeof(root) IS NOT NULL GROUP BY root";
    if (auto st = db.prepare(kRoots); !st) {
        log::error(kTarget, "SQL {}: {}", kRoots, st.error().message);
    } else {
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) != SQLITE_TEXT) continue;
            text_slot(per_root, st->text_view(0)) += st->int64(1);
        }
    }
    std::vector<FolderRow> out;
    static constexpr std::string_view kSql = "SELECT path FROM folders ORDER BY path";
    auto st = db.prepare(kSql);
    if (!st) {
        log::error(kTarget, "SQL {}: {}", kSql, st.error().message);
        return out;
    }
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        if (st->column_type(0) != SQLITE_TEXT) continue;
        std::string path = st->text(0);
        if (!is_valid_utf8(path)) continue;
        auto it = per_root.find(path);
        out.push_back(FolderRow{path, path, it == per_root.end() ? 0 : it->second});
    }
    return out;
}

}  // namespace

Status add_library_folder(Db& db, std::string_view path, int64_t added_at) {
    auto st = db.prepare("INSERT OR IGNORE INTO folders(path, added_at) VALUES(?,?)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, path).bind(2, added_at);
    return st->run();
}

FolderTree folder_tree(Db& db, std::string_view path) {
    FolderTree tree;
    if (path.empty()) {
        tree.dirs = library_folders(db);
        return tree;
    }
    constexpr char sep = '/';
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == sep) trimmed.remove_suffix(1);
    const std::string prefix = std::string(trimmed) + sep;

    // Only folders that begin with the prefix byte for byte are kept below, and those are the
    // byte range [prefix, prefix with its last byte, the separator, raised): the range alone
    // selects them through the folder index. (A LIKE test of the prefix beside it let the same
    // rows through and cost more than the rest of the walk.)
    std::string upper = prefix;
    upper.back() = static_cast<char>(upper.back() + 1);
    static constexpr std::string_view kSql =
        "SELECT folder, COUNT(*) FROM tracks WHERE folder >= ? AND folder < ? GROUP BY folder";
    std::map<std::string, int64_t> children;
    if (auto st = db.prepare(kSql); !st) {
        log::error(kTarget, "SQL {}: {}", kSql, st.error().message);
    } else {
        st->bind(1, prefix).bind(2, upper);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
            std::string folder = st->text(0);
            if (!folder.starts_with(prefix)) continue;
            std::string_view rest = std::string_view(folder).substr(prefix.size());
            std::string_view child = rest.substr(0, rest.find(sep));
            if (child.empty()) continue;
            children[prefix + std::string(child)] += st->int64(1);
        }
    }
    std::vector<std::pair<std::string, FolderRow>> keyed;
    keyed.reserve(children.size());
    for (auto& [key, count] : children) {
        std::string name = key.substr(key.rfind(sep) + 1);
        std::string lower = text::to_lower(text::valid_text(name));
        keyed.emplace_back(std::move(lower), FolderRow{key, std::move(name), count});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [lower, row] : keyed) tree.dirs.push_back(std::move(row));

    SqlValue p{std::string(path)};
    tree.tracks = query_tracks(db, "t.folder=?", "t.file_name", std::span(&p, 1));
    return tree;
}

}  // namespace quorvel::core
