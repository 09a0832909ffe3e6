/*
 * Turns a `Doc` into a JSON value and back. Writing puts the tag and the held alternative's
 * members into one object; reading picks the alternative from the tag, starts from an empty
 * document of that kind and fills its members in. The codec at the end has two ways in: `read`
 * takes text, where the tag may come last, and `from` takes a finished value. An alternative's
 * position in `Doc` serves as the kind number throughout, so the tag list, `kMembers` and the
 * switches must keep the same order.
 */
#include "sync/records/doc.hpp"

#include <array>

#include "base/overload.hpp"

namespace quorvel::sync {

std::string_view doc_kind(const Doc& d) { return kDocKinds[d.index()]; }

json::Value now_playing_value(const NowPlaying& np) { return json::to_value(np); }

json::Value write_doc(const Doc& d) {
    json::Value v = json::Value::object();
    v["k"] = json::Value(doc_kind(d));
    // There is no catch-all case, so an alternative added to `Doc` does not compile until its
    // members are written here.
    std::visit(Overload{
                   [&](const TracksDoc& x) { v["t"] = json::to_value(x.t); },
                   [&](const CorrectionsDoc& x) { v["c"] = json::to_value(x.c); },
                   [&](const PlaylistDocument& x) {
                       v["id"] = json::Value(x.id);
                       v["p"] = json::to_value(x.p);
                   },
                   [&](const NowPlayingDoc& x) { v["np"] = now_playing_value(x.np); },
               },
               d);
    return v;
}

json::ReadResult<Doc> read_doc(const json::Value& v) { return json::from_value<Doc>(v); }

}  // namespace quorvel::sync

namespace quorvel::json::detail {

namespace {

// The members of each kind, in declared order.
struct KindMembers {
    std::array<std::string_view, 2> names;
    size_t count;
};
// Indexed by the result of `kind_index`. Names are checked in this order, so a playlist lacking
// both members is reported as missing `id`.
constexpr std::array<KindMembers, 4> kMembers = {{
    {{"t", ""}, 1},
    {{"c", ""}, 1},
    {{"id", "p"}, 2},
    {{"np", ""}, 1},
}};
// Every member name any kind has, so that each is skipped and remembered on the first pass.
constexpr std::array<std::string_view, 5> kAllMembers = {"t", "c", "id", "p", "np"};

constexpr const auto& kKindNames = sync::kDocKinds;

// Gives 2 for "playlist", for example, and -1 for an unknown tag; callers must test for that
// before using the result as an index.
int kind_index(std::string_view k) {
    for (size_t i = 0; i < kKindNames.size(); ++i)
        if (kKindNames[i] == k) return static_cast<int>(i);
    return -1;
}

// Reads member `name` of kind `kind` into `out` from the reader's current position.
bool read_member(TextReader& r, int kind, std::string_view name, sync::Doc& out) {
    // `std::get` throws unless `out` already holds the alternative numbered `kind`, so callers
    // pass a document made by `empty_of`.
    switch (kind) {
        case 0: return Codec<std::map<std::string, sync::TrackState>>::read(r, std::get<0>(out).t);
        case 1: return Codec<std::map<std::string, sync::CorrectionReg>>::read(r, std::get<1>(out).c);
        case 2:
            if (name == "id") return Codec<std::string>::read(r, std::get<2>(out).id);
            return Codec<sync::PlaylistDoc>::read(r, std::get<2>(out).p);
        default: return Codec<sync::NowPlaying>::read(r, std::get<3>(out).np);
    }
}

bool member_from(const Value& v, int kind, std::string_view name, sync::Doc& out, ReadError& err) {
    switch (kind) {
        case 0: return Codec<std::map<std::string, sync::TrackState>>::from(v, std::get<0>(out).t, err);
        case 1: return Codec<std::map<std::string, sync::CorrectionReg>>::from(v, std::get<1>(out).c, err);
        case 2:
            if (name == "id") return Codec<std::string>::from(v, std::get<2>(out).id, err);
            return Codec<sync::PlaylistDoc>::from(v, std::get<2>(out).p, err);
        default: return Codec<sync::NowPlaying>::from(v, std::get<3>(out).np, err);
    }
}

sync::Doc empty_of(int kind) {
    switch (kind) {
        case 0: return sync::TracksDoc{};
        case 1: return sync::CorrectionsDoc{};
        case 2: return sync::PlaylistDocument{};
        default: return sync::NowPlayingDoc{};
    }
}

}  // namespace

// Works in two passes: the first marks where each known member's value starts, the second rewinds
// to those marks. In {"p":{…},"k":"playlist","id":"a"} the value of `p` is marked and skipped,
// then `id` is read and `p` after it. `out` is assigned only at the end, so a failed read leaves
// it as it was.
bool Codec<sync::Doc>::read(TextReader& r, sync::Doc& out) {
    if (!r.begin_map("struct Doc")) return false;
    struct Seen {
        bool seen = false;
        bool twice = false;
        TextReader::Mark at{};
    };
    std::array<Seen, kAllMembers.size()> members{};
    std::optional<std::string> k;
    bool first = true;
    for (;;) {
        std::string_view key;
        int e = r.next_key(key, first);
        if (e < 0) return false;
        if (e == 0) break;
        if (key == "k") {
            if (k) {
                r.fail("duplicate field `k`");
                return false;
            }
            if (!r.colon()) return false;
            std::string s;
            if (!r.read_string(s, "a string")) {
                r.prepend_key("k");
                return false;
            }
            k = std::move(s);
            continue;
        }
        std::string owned(key);
        if (!r.colon()) return false;
        for (size_t i = 0; i < kAllMembers.size(); ++i)
            if (kAllMembers[i] == owned) {
                // A repeat is only noted, since the kind may not be known yet:
                // {"k":"tracks","t":{},"c":{},"c":{}} is accepted because `tracks` has no `c`,
                // while a second `t` would fail below.
                if (members[i].seen)
                    members[i].twice = true;
                else
                    members[i] = {true, false, r.mark()};
            }
        if (!r.skip_value()) {
            r.prepend_key(owned);
            return false;
        }
    }
    r.leave();
    if (!r.end_map()) return false;
    TextReader::Mark end = r.mark();
    if (!k) {
        r.fail("missing field `k`");
        return false;
    }
    int kind = kind_index(*k);
    if (kind < 0) {
        r.fail(unknown_variant(*k, kKindNames.data(), kKindNames.size()));
        return false;
    }
    sync::Doc doc = empty_of(kind);
    const KindMembers& km = kMembers[static_cast<size_t>(kind)];
    for (size_t n = 0; n < km.count; ++n) {
        std::string_view name = km.names[n];
        // This search has no bound of its own: each name in `kMembers` must also stand in
        // `kAllMembers`.
        size_t i = 0;
        while (kAllMembers[i] != name) ++i;
        if (!members[i].seen) {
            r.fail("missing field `" + std::string(name) + "`");
            return false;
        }
        if (members[i].twice) {
            r.fail("duplicate field `" + std::string(name) + "`");
            return false;
        }
        r.rewind(members[i].at);
        if (!read_member(r, kind, name, doc)) {
            r.prepend_key(name);
            return false;
        }
    }
    // The last member read may lie anywhere in the object, so the reader returns to just behind
    // the closing brace for whatever follows.
    r.rewind(end);
    out = std::move(doc);
    return true;
}

// One pass is enough here, as `find` does not depend on member order. Members the kind does not
// have are ignored, and `out` changes only on success.
bool Codec<sync::Doc>::from(const Value& v, sync::Doc& out, ReadError& err) {
    if (!v.is_object()) return value_invalid_type(err, v, "struct Doc");
    const Value* k = v.find("k");
    if (!k) return value_fail(err, "missing field `k`");
    if (!k->is_string()) {
        value_invalid_type(err, *k, "a string");
        value_prepend_key(err, "k");
        return false;
    }
    int kind = kind_index(k->as_string());
    if (kind < 0) return value_fail(err, unknown_variant(k->as_string(), kKindNames.data(), kKindNames.size()));
    sync::Doc doc = empty_of(kind);
    const KindMembers& km = kMembers[static_cast<size_t>(kind)];
    for (size_t n = 0; n < km.count; ++n) {
        std::string_view name = km.names[n];
        const Value* m = v.find(name);
        if (!m) return value_fail(err, "missing field `" + std::string(name) + "`");
        if (!member_from(*m, kind, name, doc, err)) {
            value_prepend_key(err, name);
            return false;
        }
    }
    out = std::move(doc);
    return true;
}

}  // namespace quorvel::json::detail
