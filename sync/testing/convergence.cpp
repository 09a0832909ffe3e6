/*
 * Simulates several devices that edit their own libraries and sync with each other, then tells
 * whether they ended up with the same data. A seeded generator picks each step: a user edit, a
 * sealed export put in flight, a delivery, or a direct two-way exchange. Messages can arrive late,
 * repeatedly, out of order or altered. At the end the messages still in flight land, each pair
 * exchanges once more and the databases are compared. The first error is kept in one string, which
 * stops the run and is reported as the difference. Device directories and template copies are put
 * in place before the simulation is constructed, because its constructor opens the libraries.
 */
#include "sync/testing/convergence.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/time.hpp"
#include "core/library/kv.hpp"
#include "core/library/playlists.hpp"
#include "core/library/user_ops.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/keys/seal.hpp"
#include "sync/state/devices.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/state/merge.hpp"

namespace quorvel::sync::testing {

namespace {

struct Device {
    core::Db db;
    std::string id;
    std::string name;
};

// The items are a snapshot taken when the message was sent, so a late delivery brings state older
// than what the receiver may already hold. `to` is an index into `devices_`.
struct Message {
    int to = 0;
    std::vector<Sealed> items;
};

// Every row of a query as text, columns joined by "|" (NULL as "~").
std::vector<std::string> dump(core::Db& db, const std::string& sql, const std::string& param = {}) {
    // A failure to prepare or step replaces the whole result with a single "error: ..." row, so
    // the message shows up in the reported difference.
    std::vector<std::string> rows;
    auto st = db.prepare_uncached(sql);
    if (!st) return {"error: " + st.error().message};
    if (!param.empty()) st->bind(1, param);
    for (;;) {
        auto r = st->step();
        if (!r) return {"error: " + r.error().message};
        if (!*r) break;
        std::string row;
        for (int c = 0; c < st->column_count(); ++c) {
            if (c) row += "|";
            row += st->column_type(c) == SQLITE_NULL ? std::string("~") : st->text(c);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The texts of a one-column query.
std::vector<std::string> column(core::Db& db, const std::string& sql, const std::string& param) {
    // Unlike dump, an error here only ends the list: the caller gets the rows read so far, or
    // none.
    std::vector<std::string> out;
    auto st = db.prepare_uncached(sql);
    if (!st) return out;
    if (!param.empty()) st->bind(1, param);
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        out.push_back(st->text(0));
    }
    return out;
}

class Sim {
public:
    // The two keys come from random_key32 and not from the seed, so the sealed bytes differ
    // between runs of one seed. On an error the constructor returns early with `error_` set, and
    // run() reports it before touching any device.
    Sim(uint64_t seed, const std::filesystem::path& dir, const ConvergenceOptions& opt)
        : rng_(seed), opt_(opt), key_(random_key32()), other_key_(random_key32()) {
        for (int i = 0; i < opt.devices; ++i) {
            auto db = core::open_library(dir / fmt::format("device{}", i) / "library.db");
            if (!db) {
                error_ = db.error().message;
                return;
            }
            // Durability is not what this test is about: without syncs to disk a run takes a
            // fraction of the time, and every statement still goes through the real library file.
            (void)db->exec("PRAGMA synchronous=OFF");
            Device d{std::move(*db), fmt::format("{:016x}", rng_()), fmt::format("Equipo {}", i)};
            // Libraries copied from one template start out identical, so each gets its own id
            // here. It must equal `d.id`, which compare() uses to tell a device's own plays from
            // those of others.
            if (auto r = core::kv_set(d.db, "device_id", d.id); !r) {
                error_ = r.error().message;
                return;
            }
            devices_.push_back(std::move(d));
        }
        // The keys are distinct because i * 7 is, and every third one ends in a non-ASCII letter:
        // t100é, t107, t10e, t115é and so on.
        for (int i = 0; i < opt.tracks; ++i) tkeys_.push_back(fmt::format("t1{:02x}{}", i * 7, i % 3 ? "" : "é"));
    }

    ConvergenceResult run() {
        ConvergenceResult res;
        if (!error_.empty()) return fail_with(res, error_);
        for (int step = 0; step < opt_.steps && error_.empty(); ++step) {
            // Out of 100 rolls, 62 edit, 16 send, 15 deliver and 7 exchange.
            int roll = pick(100);
            if (roll < 62)
                user_operation(pick(static_cast<int>(devices_.size())), step);
            else if (roll < 78)
                send(pick_pair());
            else if (roll < 93)
                deliver_one(res);
            else
                exchange(pick_pair(), res);
        }
        // Everything still in flight lands, in random order, then every pair talks once more.
        while (!flight_.empty() && error_.empty()) deliver_one(res, /*final=*/true);
        // One round is enough because each pair meets directly and b answers after merging. With
        // three devices, (0,1) and (0,2) leave 0 and 2 knowing everything, and (1,2) then brings 1
        // up to date. These exports are never altered, so they also make up for messages that were
        // spoiled in transit.
        for (size_t a = 0; a < devices_.size(); ++a)
            for (size_t b = a + 1; b < devices_.size(); ++b) exchange({static_cast<int>(a), static_cast<int>(b)}, res);
        if (!error_.empty()) return fail_with(res, error_);
        res.operations = operations_;
        res.difference = compare();
        res.converged = res.difference.empty();
        return res;
    }

private:
    // Ids drawn from the seed, so that a failing seed replays the same choices.
    std::string short_id() { return fmt::format("{:012x}", rng_() & 0xFFFF'FFFF'FFFFull); }

    // Gives 0 to n - 1, both included, so n must be at least 1; callers check for empty lists
    // first.
    int pick(int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    const std::string& any_track() { return tkeys_[static_cast<size_t>(pick(static_cast<int>(tkeys_.size())))]; }
    // Draws two different devices without retrying: b comes from one value fewer and skips over a.
    // With n = 3 and a = 1, b is drawn as 0 or 1, and the 1 becomes 2. Needs at least two devices.
    std::pair<int, int> pick_pair() {
        int n = static_cast<int>(devices_.size());
        int a = pick(n), b = pick(n - 1);
        if (b >= a) ++b;
        return {a, b};
    }

    static ConvergenceResult fail_with(ConvergenceResult r, std::string why) {
        r.converged = false;
        r.difference = std::move(why);
        return r;
    }

    // Only the first error is kept, since later ones may merely follow from it; the loops in run()
    // stop once it is set.
    void check(const Status& s, const char* what) {
        if (!s && error_.empty()) error_ = std::string(what) + ": " + s.error().message;
    }

    // The fixed order matters: callers pick by index, so the same seed must see the same list.
    std::vector<std::string> live_playlists(Device& d) {
        return column(d.db, "SELECT id FROM playlists WHERE deleted=0 ORDER BY id", "");
    }

    // Makes one random edit on one device. The thresholds give ratings 14 in 100, favourites 8,
    // plays 11, skips 8, corrections 8, new playlists 5, renames and deletions 6, playlist entries
    // 30 and now-playing records 10.
    void user_operation(int who, int step) {
        Device& d = devices_[static_cast<size_t>(who)];
        // Counted before the edit is chosen, so an edit that returns early for want of a playlist
        // or a real move counts too.
        ++operations_;
        int op = pick(100);
        if (op < 14) {
            std::optional<int32_t> stars;
            if (!chance(0.2)) stars = 1 + pick(5);
            check(core::record_user_op(d.db, core::RatingOp{any_track(), stars}), "rating");
        } else if (op < 22) {
            check(core::record_user_op(d.db, core::FavoriteOp{any_track(), chance(0.6)}), "favourite");
        } else if (op < 33) {
            // Elements in braces are evaluated left to right, so the id is always drawn before the
            // track and a seed replays identically; ordinary function arguments would not promise
            // that.
            check(core::record_user_op(d.db, core::PlayOp{short_id(), any_track(), now_ms(), 200'000, true, d.id}),
                  "play");
        } else if (op < 41) {
            check(core::record_user_op(d.db, core::SkipOp{short_id(), any_track(), now_ms()}), "skip");
        } else if (op < 49) {
            static const char* kFields[] = {"title", "artist", "album", "year", "genre"};
            // Few targets and five fields make it likely that devices correct the same thing:
            // either one of the tracks or one of a:a100, a:a101 and a:a102.
            std::string target = chance(0.7) ? "t:" + any_track() : fmt::format("a:a1{:02x}", pick(3));
            std::optional<std::string> value;
            // The device's name in the value makes the winner of a conflict visible when two
            // libraries are compared.
            if (!chance(0.2)) value = fmt::format("Valor {} | {}", pick(50), d.name);
            check(core::set_correction(d.db, target, kFields[pick(5)], value), "correction");
        } else if (op < 54) {
            bool smart = chance(0.25);
            std::optional<std::string> rules;
            // Doubled braces are literal ones to fmt; a draw of 2 gives
            // {"rules":[{"field":"rating","op":">=","value":3}]}.
            if (smart) rules = fmt::format(R"({{"rules":[{{"field":"rating","op":">=","value":{}}}]}})", 1 + pick(5));
            check(
                core::record_user_op(d.db, core::PlaylistUpsertOp{"pl" + short_id(), fmt::format("Lista {}", pick(100)),
                                                                  smart ? "smart" : "static", rules}),
                "create playlist");
        } else if (op < 60) {
            auto live = live_playlists(d);
            if (live.empty()) return;
            const std::string& pl = live[static_cast<size_t>(pick(static_cast<int>(live.size())))];
            if (chance(0.3)) {
                check(core::record_user_op(d.db, core::PlaylistDeleteOp{pl}), "delete playlist");
            } else {
                // The upsert carries the kind and rules along with the name, so both are read back
                // to rename without changing them. The rules go through dump because its "~" tells
                // NULL from an empty text.
                auto kind = column(d.db, "SELECT kind FROM playlists WHERE id=?", pl);
                auto rules = dump(d.db, "SELECT rules FROM playlists WHERE id=?", pl);
                std::optional<std::string> r;
                if (!rules.empty() && rules[0] != "~") r = rules[0];
                check(core::record_user_op(d.db, core::PlaylistUpsertOp{pl, fmt::format("Nombre {}", pick(100)),
                                                                        kind.empty() ? "static" : kind[0], r}),
                      "rename playlist");
            }
        } else if (op < 90) {
            auto live = live_playlists(d);
            if (live.empty()) return;
            const std::string& pl = live[static_cast<size_t>(pick(static_cast<int>(live.size())))];
            // Both queries sort by pos because the code below uses one index for an entry's
            // position and its id.
            auto positions = column(d.db, "SELECT pos FROM playlist_items WHERE playlist=? ORDER BY pos", pl);
            auto items = column(d.db, "SELECT item FROM playlist_items WHERE playlist=? ORDER BY pos", pl);
            int kind = pick(10);
            if (items.empty() || kind < 5) {
                // The view points into `positions`, which must stay unchanged until key_between
                // has run. With no entries it stays empty and the key has no bound on either side.
                std::optional<std::string_view> last;
                if (!positions.empty()) last = positions.back();
                check(core::record_user_op(
                          d.db,
                          core::PlaylistItemAddOp{pl, short_id(), core::key_between(last, std::nullopt), any_track()}),
                      "add item");
            } else if (kind < 8) {
                // Reorder: one entry moves between two neighbours elsewhere in the list.
                size_t from = static_cast<size_t>(pick(static_cast<int>(items.size())));
                // `to` names a gap, not an entry, hence the + 1. With positions A, B, C, 0 is
                // before A, 1 between A and B, and 3 after C.
                size_t to = static_cast<size_t>(pick(static_cast<int>(positions.size()) + 1));
                std::optional<std::string_view> lo, hi;
                if (to > 0) lo = positions[to - 1];
                if (to < positions.size()) hi = positions[to];
                // A gap that touches the moved entry would leave it where it is: for B in A, B, C
                // these are gaps 1 and 2. A list of one entry therefore never moves.
                if ((lo && *lo == positions[from]) || (hi && *hi == positions[from])) return;
                check(core::record_user_op(d.db, core::PlaylistItemMoveOp{pl, items[from], core::key_between(lo, hi)}),
                      "move item");
            } else {
                check(core::record_user_op(d.db,
                                           core::PlaylistItemRemoveOp{
                                               pl, items[static_cast<size_t>(pick(static_cast<int>(items.size())))]}),
                      "remove item");
            }
        } else {
            NowPlaying np;
            np.device = d.id;
            np.device_name = d.name;
            np.platform = "linux";
            for (int i = 0, n = pick(4); i < n; ++i) np.queue.push_back(any_track());
            // An empty queue keeps index 0, as pick(0) would have no valid range.
            np.index = np.queue.empty() ? 0 : static_cast<uint64_t>(pick(static_cast<int>(np.queue.size())));
            np.position_ms = pick(300'000);
            np.playing = chance(0.6);
            // Records merge by `at`, and several steps can fall within one millisecond. Adding the
            // step keeps them apart: steps 10 and 14 at time t give t + 10 and t + 14, so the
            // later record wins.
            np.at = now_ms() + step;
            np.title = fmt::format("Tema {}", pick(20));
            np.artist = "Autora";
            if (chance(0.3)) {  // this device takes over another's playback
                np.handoff_from = devices_[static_cast<size_t>(pick_pair().second)].id;
                np.handoff_at = now_ms();
            }
            store_now_playing_local(d.db, np);
        }
    }

    // A failed export is noted through check and yields an empty list, which callers can still
    // pass on; the run then stops.
    std::vector<Sealed> sealed_export(Device& d) {
        auto docs = export_docs(d.db);
        if (!docs) {
            check(std::unexpected(docs.error()), "export");
            return {};
        }
        return seal_docs(key_, *docs);
    }

    // Merges in key order, as a receiver does; returns the count.
    uint64_t merge_all(Device& d, const std::vector<Sealed>& items) {
        // Stopping at the first failure suits a test: any database error must end the run rather
        // than be passed over.
        auto out = merge_doc_set(d.db, open_sealed_docs(key_, items), true);
        if (out.error) check(std::unexpected(*out.error), "merge");
        return out.applied;
    }

    // Exports at once but merges nothing; the receiver sees it only when deliver_one draws it.
    // About one message in ten has a single item altered.
    void send(std::pair<int, int> p) {
        Message m{p.second, sealed_export(devices_[static_cast<size_t>(p.first)])};
        if (!m.items.empty() && chance(0.1)) {
            // Altered in transit: one flipped bit, or a document sealed under another group's key.
            Sealed& s = m.items[static_cast<size_t>(pick(static_cast<int>(m.items.size())))];
            if (chance(0.5)) {
                auto raw = b64url_decode(s.data).value_or(std::vector<uint8_t>{});
                if (!raw.empty()) {
                    // Picks one bit of the whole buffer; bit 13 is bit 5 of byte 1, so the mask is
                    // 32.
                    size_t bit = static_cast<size_t>(pick(static_cast<int>(raw.size() * 8)));
                    raw[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                    s.data = b64url_encode(raw);
                }
            } else {
                // Receivers open with `key_`, so an item sealed under the other key stands for one
                // from a foreign group.
                s.data = seal(other_key_, s.data);
            }
        }
        flight_.push_back(std::move(m));
    }

    void deliver_one(ConvergenceResult& res, bool final = false) {
        if (flight_.empty()) return;
        size_t i = static_cast<size_t>(pick(static_cast<int>(flight_.size())));
        // A copy, because the original may stay in flight for another delivery.
        Message m = flight_[i];
        ++res.deliveries;
        res.applied += merge_all(devices_[static_cast<size_t>(m.to)], m.items);
        // About three in ten deliveries leave the message in place, which tests that merging the
        // same set again does no harm. With `final` set each call removes one message, so the loop
        // in run() ends.
        if (final || !chance(0.3))
            flight_.erase(flight_.begin() + static_cast<std::ptrdiff_t>(i));  // else: again later
    }

    // The LAN pattern: a posts its export, b merges and answers with its export after the merge.
    void exchange(std::pair<int, int> p, ConvergenceResult& res) {
        // b's export has to be made after its merge, so that a also receives the outcome of the
        // merge. Both directions together count as one delivery.
        Device& a = devices_[static_cast<size_t>(p.first)];
        Device& b = devices_[static_cast<size_t>(p.second)];
        res.applied += merge_all(b, sealed_export(a));
        res.applied += merge_all(a, sealed_export(b));
        ++res.deliveries;
    }

    // Returns the first difference found, or an empty string when there is none. Comparing each
    // device with device 0 is enough, since all that equal it equal each other.
    std::string compare() {
        struct Table {
            const char* name;
            std::string sql;
        };
        // Deleted playlists are left out, and a NULL last_played counts as 0. The registers are
        // read as a key range: ';' directly follows ':' in ASCII, so it takes in exactly the keys
        // that begin with "lww:".
        const Table tables[] = {
            {"user_track",
             "SELECT tkey, rating, favorite, play_count, COALESCE(last_played,0) FROM user_track ORDER BY tkey"},
            {"corrections", "SELECT target, field, value, origin, hlc FROM corrections ORDER BY target, field, origin"},
            {"playlists", "SELECT id, name, kind, rules, hlc FROM playlists WHERE deleted=0 ORDER BY id"},
            {"playlist_items", "SELECT playlist, item, pos, tkey FROM playlist_items ORDER BY playlist, item"},
            {"registers", "SELECT k, v FROM kv WHERE k>='lww:' AND k<'lww;' ORDER BY k"},
        };
        // Rows with neither plays nor skips are dropped, so a missing row equals one of zeros. Two
        // completed plays and no skips on device 0 give track|id|2|0 there from its own tables,
        // and the same text on device 1 from sync_counts. The id can be joined into the SQL
        // because it is only hex digits.
        auto counters = [](Device& d) {
            // Every device's counts as this device knows them: its own from its own tables, the
            // others' from sync_counts.
            auto rows = dump(d.db,
                             "SELECT tkey, device, plays, skips FROM sync_counts WHERE plays<>0 OR skips<>0 "
                             "UNION ALL SELECT u.tkey, '" +
                                 d.id +
                                 "', "
                                 "(SELECT COUNT(*) FROM plays p WHERE p.tkey=u.tkey AND p.device='" +
                                 d.id +
                                 "' AND p.completed=1), "
                                 "u.skip_count FROM user_track u WHERE u.skip_count<>0 OR EXISTS "
                                 "(SELECT 1 FROM plays p WHERE p.tkey=u.tkey AND p.device='" +
                                 d.id + "' AND p.completed=1)");
            // A device's own rows come from the second half of the union, a different set on each
            // device, so only sorted lists can be compared.
            std::sort(rows.begin(), rows.end());
            return rows;
        };
        auto first_difference = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
            for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
                // The shorter list is padded with "(none)", so a missing row at the end is
                // reported as well.
                std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
                if (x != y) return fmt::format("row {}: {} / {}", i, x, y);
            }
            return std::string();
        };
        Device& ref = devices_[0];
        for (size_t n = 1; n < devices_.size(); ++n) {
            Device& d = devices_[n];
            for (const auto& t : tables) {
                auto a = dump(ref.db, t.sql), b = dump(d.db, t.sql);
                if (a != b)
                    return fmt::format("{} differs between device 0 and {}: {}", t.name, n, first_difference(a, b));
            }
            auto a = counters(ref), b = counters(d);
            if (a != b) return fmt::format("counters differ between device 0 and {}: {}", n, first_difference(a, b));
        }
        // Every device holds every other device's latest now-playing record.
        for (size_t n = 0; n < devices_.size(); ++n) {
            // The expected rows are built from the other devices' own records, in dump's column
            // format. A device that never stored a record must not appear.
            std::vector<std::string> want;
            for (size_t m = 0; m < devices_.size(); ++m) {
                if (m == n) continue;
                auto np = load_now_playing_local(devices_[m].db);
                if (!np) continue;
                want.push_back(fmt::format("{}|{}|{}|{}|{}", np->device, np->device_name, np->platform, np->at,
                                           write_now_playing(*np)));
            }
            // Ids all have 16 characters, so sorting whole rows gives the same order as sorting by
            // id.
            std::sort(want.begin(), want.end());
            auto got =
                dump(devices_[n].db, "SELECT id, name, platform, last_seen, now_playing FROM devices ORDER BY id");
            if (got != want) return fmt::format("devices of device {}: {}", n, first_difference(got, want));
        }
        return {};
    }

    // The single source of all choices: one draw added or removed shifts everything after it, and
    // old seeds then replay differently.
    std::mt19937_64 rng_;
    ConvergenceOptions opt_;
    Key32 key_;
    Key32 other_key_;
    std::vector<Device> devices_;
    std::vector<std::string> tkeys_;
    std::vector<Message> flight_;
    uint64_t operations_ = 0;
    std::string error_;
};

}  // namespace

// Returns the path of a library that run_convergence can copy for each device, or an empty path if
// it could not be opened, which there means no template.
std::filesystem::path make_template_library(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::path path = dir / "template.db";
    {
        // The checkpoint moves the write-ahead log into the main file, and the inner scope closes
        // the library before the path is returned. Both matter because only the main file is
        // copied.
        auto db = core::open_library(path);
        if (!db) return {};
        (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    return path;
}

ConvergenceResult run_convergence(uint64_t seed, const std::filesystem::path& dir, const ConvergenceOptions& opt) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < opt.devices; ++i) {
        auto device_dir = dir / fmt::format("device{}", i);
        std::filesystem::create_directories(device_dir);
        std::error_code ec;
        // Overwriting makes a second run in the same directory start from the template again
        // instead of from the last run's data.
        if (!opt.template_db.empty())
            std::filesystem::copy_file(opt.template_db, device_dir / "library.db",
                                       std::filesystem::copy_options::overwrite_existing, ec);
    }
    Sim sim(seed, dir, opt);
    return sim.run();
}

}  // namespace quorvel::sync::testing
