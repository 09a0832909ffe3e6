#pragma once
// The album's cover state (art_status, art_file, art_source, art_score, art_title, art_rev) as
// the metadata engine and the user set it. The rule: a cover the user chose ("user") or refused
// ("rejected") is never replaced by the engine; only research, which the user asks for, hands
// the album back to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// What the engine's pass decided for an album's cover.
struct PassCover {
    std::string_view status;           // "local", "auto", "proposed" or "missing"
    std::optional<std::string> file;   // the full-size file shown, if any
    std::optional<std::string> source;  // the shown candidate's source, title and score
    std::optional<std::string> title;
    std::optional<int64_t> score;
};

// The end of the engine's pass over an album: the pass is marked done at `now_ms`, and the
// cover state becomes `cover` (the revision one more), in the same statement that checks the
// album's cover is not the user's. The pass downloads its cover without the library lock, so
// the user may have settled the cover meanwhile: that cover stays, and false tells the caller
// that its own was not taken.
Result<bool> record_pass_cover(Db& db, int64_t album_id, const PassCover& cover, int64_t now_ms);

// The user's choice of cover: always applied (status "user", score 100, the revision one more).
Status set_user_cover(Db& db, int64_t album_id, std::string_view file);

}  // namespace quorvel::core
