#pragma once
// Sync documents: the units of user state that devices exchange. A document is one of four
// kinds, tagged by its member "k": the track states of one bucket of tracks, the user's
// corrections of one bucket, one playlist, or one device's now-playing record. Registers carry
// their value with the hybrid-clock stamp of the write that set it ("v", "h"); counters are
// kept per device. Documents are written as JSON values, so every object comes out with its
// members in byte order of their names; the same document always gives the same text.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "base/json/json.hpp"
#include "sync/records/now_playing.hpp"

namespace quorvel::sync {

// A last-writer-wins register: the value and the stamp of the write that set it. Stamps compare
// as bytes; the greater one is the later write.
template <class V>
struct Lww {
    V v{};
    std::string h;
    bool operator==(const Lww&) const = default;
};

// An optional value ("v" null or missing means none) may be left out; any other must be given.
template <class V>
constexpr auto json_record(json::tag<Lww<V>>) {
    namespace j = quorvel::json;
    if constexpr (j::is_optional<V>::value)
        return j::record<Lww<V>>("Lww", j::optional("v", &Lww<V>::v), j::required("h", &Lww<V>::h));
    else
        return j::record<Lww<V>>("Lww", j::required("v", &Lww<V>::v), j::required("h", &Lww<V>::h));
}

using RatingReg = Lww<std::optional<int32_t>>;
using FavoriteReg = Lww<bool>;
using CorrectionReg = Lww<std::optional<std::string>>;

struct TrackState {
    std::optional<RatingReg> rating;
    std::optional<FavoriteReg> fav;
    std::map<std::string, uint32_t> plays;  // completed plays counted on each device
    std::map<std::string, uint32_t> skips;
    int64_t last = 0;  // Unix ms of the last play, 0 for never

    bool empty() const { return !rating && !fav && plays.empty() && skips.empty() && last == 0; }
    bool operator==(const TrackState&) const = default;
};

constexpr auto json_record(json::tag<TrackState>) {
    namespace j = quorvel::json;
    return j::record<TrackState>("TrackState", j::optional("rating", &TrackState::rating).omit_if_empty(),
                                 j::optional("fav", &TrackState::fav).omit_if_empty(),
                                 j::defaulted("plays", &TrackState::plays).omit_if_empty(),
                                 j::defaulted("skips", &TrackState::skips).omit_if_empty(),
                                 j::defaulted("last", &TrackState::last).omit_if_empty());
}

// The head of a playlist, one register: a rename, a change of rules and a deletion all replace it.
struct PlaylistMeta {
    std::string name;
    std::string kind;                  // "static" or "smart"; any text is carried
    std::optional<std::string> rules;  // a smart list's rules, the library's JSON text unparsed
    bool deleted = false;
    bool operator==(const PlaylistMeta&) const = default;
};

constexpr auto json_record(json::tag<PlaylistMeta>) {
    namespace j = quorvel::json;
    return j::record<PlaylistMeta>("PlaylistMeta", j::required("name", &PlaylistMeta::name),
                                   j::required("kind", &PlaylistMeta::kind), j::optional("rules", &PlaylistMeta::rules),
                                   j::required("deleted", &PlaylistMeta::deleted));
}

using PlaylistMetaReg = Lww<PlaylistMeta>;

// One entry of a playlist under its item id. A removal travels as a marked entry (position and
// track key empty, `removed` true) so that it wins over an older addition that arrives later.
struct PlaylistItem {
    std::string pos;  // fractional position key; entries show in byte order of it
    std::string tkey;
    bool removed = false;
    std::string h;  // stamp of the entry's last change; empty when the library holds none
    bool operator==(const PlaylistItem&) const = default;
};

constexpr auto json_record(json::tag<PlaylistItem>) {
    namespace j = quorvel::json;
    return j::record<PlaylistItem>("PlaylistItem", j::required("pos", &PlaylistItem::pos),
                                   j::required("tkey", &PlaylistItem::tkey),
                                   j::defaulted("removed", &PlaylistItem::removed), j::required("h", &PlaylistItem::h));
}

struct PlaylistDoc {
    std::optional<PlaylistMetaReg> meta;  // written as null when absent
    std::map<std::string, PlaylistItem> items;
    bool operator==(const PlaylistDoc&) const = default;
};

constexpr auto json_record(json::tag<PlaylistDoc>) {
    namespace j = quorvel::json;
    return j::record<PlaylistDoc>("PlaylistDoc", j::optional("meta", &PlaylistDoc::meta),
                                  j::required("items", &PlaylistDoc::items));
}

// The four kinds of document.
struct TracksDoc {
    std::map<std::string, TrackState> t;  // by track key
    bool operator==(const TracksDoc&) const = default;
};
struct CorrectionsDoc {
    std::map<std::string, CorrectionReg> c;  // by "<target>|<field>"
    bool operator==(const CorrectionsDoc&) const = default;
};
struct PlaylistDocument {
    std::string id;
    PlaylistDoc p;
    bool operator==(const PlaylistDocument&) const = default;
};
struct NowPlayingDoc {
    NowPlaying np;
    bool operator==(const NowPlayingDoc&) const = default;
};

using Doc = std::variant<TracksDoc, CorrectionsDoc, PlaylistDocument, NowPlayingDoc>;
// Documents by document key, in byte order of the keys.
using DocMap = std::map<std::string, Doc>;

// The tag values of "k", in the order of Doc's alternatives.
inline constexpr std::array<std::string_view, 4> kDocKinds = {"tracks", "corrections", "playlist", "now_playing"};
std::string_view doc_kind(const Doc& d);

// The document as a JSON object value (members in byte order when printed). Never fails.
json::Value write_doc(const Doc& d);
json::ReadResult<Doc> read_doc(const json::Value& v);
json::Value now_playing_value(const NowPlaying& np);

}  // namespace quorvel::sync

namespace quorvel::json::detail {

// Read from text, the tag may stand anywhere among the members: the members that belong to a
// kind are skipped first, and read once "k" has named the kind. A member of the kind given twice,
// a missing or unknown "k", or "k" twice rejects the document.
template <>
struct Codec<sync::Doc> {
    static bool read(TextReader& r, sync::Doc& out);
    static bool from(const Value& v, sync::Doc& out, ReadError& err);
    static void write(Writer& w, const sync::Doc& d) { w.value(sync::write_doc(d)); }
    static Value to(const sync::Doc& d) { return sync::write_doc(d); }
    static bool empty(const sync::Doc&) { return false; }
};

}  // namespace quorvel::json::detail
