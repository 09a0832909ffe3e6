#pragma once
// The album's cover state and metadata state, and every write of them. Nothing outside this file
// writes these columns of `albums`: callers (the engine, the commands) ask for a transition by
// name.
//
// The cover state is art_status with art_file, art_source, art_score, art_title and art_rev (the
// revision the page's image addresses carry, one more at each new cover). art_status is one of
//   "pending"   nothing decided yet (the album as the scan creates it)
//   "local"     the album's own picture (embedded or in its folder) is shown
//   "auto"      an online cover the engine was sure enough of to show
//   "proposed"  the engine's best guess, shown but offered for the user to settle
//   "missing"   nothing usable was found
//   "user"      the user chose the cover (art_source "user", art_score 100)
//   "rejected"  the user refused the covers; no function of this program sets it, but a library
//               may hold it, and it counts as the user's word like "user"
// The metadata state is meta_state with meta_tries (failures in a row) and meta_at (the last
// change): "new" (to do), "queued" (taken by the worker), "done", "failed".
//
// The rebuild (core/scan/rebuild.hpp) makes an album with the schema's defaults, "pending" and
// "new", and drops it with its candidates once its tracks are gone; it writes neither state
// otherwise. The transitions, each the one function that makes it:
//   release_queued_albums         meta: queued -> new. At the worker's start: a pass cut off by
//                                 the end of the program left "queued", which is never due.
//   set_meta_state                meta: any -> queued (the worker takes a due album), -> done
//                                 (nothing to identify, or a cover the user settled), -> failed
//                                 (meta_tries + 1; due again after 60 s x 2^tries, five tries,
//                                 then never again).
//   record_pass_cover             the pass's end. Cover: any but user/rejected -> local, auto,
//                                 proposed or missing, with its file and source, revision + 1;
//                                 user/rejected stay as they are. Meta: -> done. A pass whose
//                                 searches failed and found nothing: meta -> failed (tries + 1,
//                                 due again with the back-off), or done (tries + 1) when that
//                                 try would be the last, so that the album falls back to the
//                                 re-check of done ones rather than being given up; the cover
//                                 is written only over pending or missing (what an earlier
//                                 pass found stays).
//   set_user_cover                cover: any -> user (the user's choice is always applied).
//   release_user_cover            cover: user/rejected -> pending; others unchanged. Research,
//                                 which only the user asks for, is the one way the engine gets
//                                 an album the user settled back; its pass then ends as above.
//   requeue_albums_without_cover  meta: -> new (tries 0) where the cover is missing, pending or
//                                 proposed. The network came back.
//   requeue_unsettled_albums      meta: -> new (tries 0) where the cover is not user/rejected.
//                                 The user asked for every album to be looked at again.
// The rule all of them keep: the worker never replaces a cover that is "user" or "rejected".
// The pass downloads without the library lock, so the user may settle the cover meanwhile;
// record_pass_cover therefore checks the state in the very statement that writes it, rather
// than trusting what the pass read before it started.
//
// Every function here is one short statement (or two) on the connection it is given; the caller
// holds that connection's lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// What the engine's pass decided for an album's cover.
struct PassCover {
    std::string_view status;            // "local", "auto", "proposed" or "missing"
    std::optional<std::string> file;    // the full-size file shown, if any
    std::optional<std::string> source;  // the shown candidate's source, title and score
    std::optional<std::string> title;
    std::optional<int64_t> score;
    // The pass found no release and some of its searches failed (offline and not cached, the
    // service unreachable or refusing): its decision rests on less than the album deserves.
    bool searches_failed = false;
};

// The end of the engine's pass over an album: the pass is marked done at `now_ms` (when its
// searches failed: one try more, and failed while that leaves the back-off a try), and the
// cover state becomes `cover` (the revision one
// more), in the same statement that checks the album's cover is not the user's (nor, when the
// searches failed, one an earlier pass found). The pass downloads its cover without the library
// lock, so the user may have settled the cover meanwhile: that cover stays, and false tells the
// caller that its own was not taken.
Result<bool> record_pass_cover(Db& db, int64_t album_id, const PassCover& cover, int64_t now_ms);

// The user's choice of cover: always applied (status "user", score 100, the revision one more).
Status set_user_cover(Db& db, int64_t album_id, std::string_view file);

// Whether the album's cover is settled by the user ("user" or "rejected"). An album that is gone
// or does not read counts as not settled: the pass then runs, and its write checks again.
bool cover_settled_by_user(Db& db, int64_t album_id);

// Research: a cover the user chose or rejected no longer holds ("pending"); other states stay.
Status release_user_cover(Db& db, int64_t album_id);

// Moves the album's meta_state (tries + 1 exactly for "failed") and stamps meta_at.
Status set_meta_state(Db& db, int64_t album_id, std::string_view state, int64_t now_ms);

// At the worker's start: every album left "queued" is "new" again.
Status release_queued_albums(Db& db);

// Puts every album still without a settled cover (missing, pending or proposed) back to the
// start of the metadata pass: state "new", no tries counted. Used when the network comes back.
Status requeue_albums_without_cover(Db& db);

// Puts every album whose cover the user has not settled back to "new", no tries counted; the
// number of albums changed.
Result<int64_t> requeue_unsettled_albums(Db& db);

// A "failed" album is taken again only while its meta_tries are fewer than this.
inline constexpr int64_t kMetaTriesLimit = 5;

// "done" albums whose cover is missing or proposed are due again after this long (a week).
inline constexpr int64_t kRecheckMs = 604'800'000;

// The due albums, best first: new, then due failed (back-off 60 s x 2^tries, five tries), then
// done ones whose cover is missing or proposed after kRecheckMs; albums before singles, newest
// first. A failed read gives none (logged).
std::vector<int64_t> albums_needing_meta(Db& db, int64_t now_ms, int64_t limit);

// ---------------------------------------------------------------------------------------------
// The ranked cover candidates the engine found for an album (at most twelve, best first).

struct ArtCandidateRow {
    std::string source;  // "embedded", "folder" or a service's name
    std::string url;     // the candidate's address or local label
    std::optional<std::string> title;
    int64_t score = 0;
    std::optional<std::string> kind;  // "Front", "Back", ... (see art_kind_name)
};

// Replaces the album's candidates with `rows`, in their order.
Status replace_art_candidates(Db& db, int64_t album_id, std::span<const ArtCandidateRow> rows);
// The album's candidates best first; rows without a source, an address or an integer score are
// left out, and a failed read ends the list.
std::vector<ArtCandidateRow> art_candidates_of(Db& db, int64_t album_id);
// Whether some album has a candidate stored under exactly this address. An error answers false.
bool is_stored_art_candidate(Db& db, std::string_view url);

// The cover file of an album by its album key (the first album with one): nothing when none has.
std::optional<std::string> album_art_file_by_akey(Db& db, std::string_view akey);

}  // namespace quorvel::core
