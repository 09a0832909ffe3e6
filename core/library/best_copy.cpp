#include "core/library/best_copy.hpp"

namespace quorvel::core {

std::optional<std::string> best_copy_path(Db& db, std::string_view tkey) {
    auto st = db.prepare("SELECT path FROM tracks WHERE tkey=? ORDER BY lossless DESC, bitrate DESC LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, tkey);
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    return st->text(0);
}

}  // namespace quorvel::core
