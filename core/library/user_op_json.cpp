// The compact JSON form of user operations: {"op":<tag>, then the fields in their fixed order}.
#include "base/json/json.hpp"
#include "core/library/user_ops.hpp"

namespace quorvel::core {

namespace j = quorvel::json;

// Field order here is the wire order.
constexpr auto json_record(j::tag<RatingOp>) {
    return j::record<RatingOp>("RatingOp", j::required("tkey", &RatingOp::tkey),
                               j::optional("value", &RatingOp::value));
}
// Every alternative of UserOp needs an overload like these, since the writer and the reader below
// are both instantiated for each alternative. A member name given here is part of the stored and
// sent text, so renaming one makes older text unreadable.
constexpr auto json_record(j::tag<FavoriteOp>) {
    return j::record<FavoriteOp>("FavoriteOp", j::required("tkey", &FavoriteOp::tkey),
                                 j::required("value", &FavoriteOp::value));
}
constexpr auto json_record(j::tag<PlayOp>) {
    return j::record<PlayOp>("PlayOp", j::required("id", &PlayOp::id), j::required("tkey", &PlayOp::tkey),
                             j::required("at", &PlayOp::at), j::required("ms", &PlayOp::ms),
                             j::required("completed", &PlayOp::completed), j::required("device", &PlayOp::device));
}
constexpr auto json_record(j::tag<SkipOp>) {
    return j::record<SkipOp>("SkipOp", j::required("id", &SkipOp::id), j::required("tkey", &SkipOp::tkey),
                             j::required("at", &SkipOp::at));
}
constexpr auto json_record(j::tag<CorrectionOp>) {
    return j::record<CorrectionOp>("CorrectionOp", j::required("target", &CorrectionOp::target),
                                   j::required("field", &CorrectionOp::field),
                                   j::optional("value", &CorrectionOp::value));
}
constexpr auto json_record(j::tag<PlaylistUpsertOp>) {
    return j::record<PlaylistUpsertOp>(
        "PlaylistUpsertOp", j::required("id", &PlaylistUpsertOp::id), j::required("name", &PlaylistUpsertOp::name),
        j::required("kind", &PlaylistUpsertOp::kind), j::optional("rules", &PlaylistUpsertOp::rules));
}
constexpr auto json_record(j::tag<PlaylistDeleteOp>) {
    return j::record<PlaylistDeleteOp>("PlaylistDeleteOp", j::required("id", &PlaylistDeleteOp::id));
}
constexpr auto json_record(j::tag<PlaylistItemAddOp>) {
    return j::record<PlaylistItemAddOp>("PlaylistItemAddOp", j::required("playlist", &PlaylistItemAddOp::playlist),
                                        j::required("item", &PlaylistItemAddOp::item),
                                        j::required("pos", &PlaylistItemAddOp::pos),
                                        j::required("tkey", &PlaylistItemAddOp::tkey));
}
constexpr auto json_record(j::tag<PlaylistItemMoveOp>) {
    return j::record<PlaylistItemMoveOp>("PlaylistItemMoveOp", j::required("playlist", &PlaylistItemMoveOp::playlist),
                                         j::required("item", &PlaylistItemMoveOp::item),
                                         j::required("pos", &PlaylistItemMoveOp::pos));
}
constexpr auto json_record(j::tag<PlaylistItemRemoveOp>) {
    return j::record<PlaylistItemRemoveOp>("PlaylistItemRemoveOp",
                                           j::required("playlist", &PlaylistItemRemoveOp::playlist),
                                           j::required("item", &PlaylistItemRemoveOp::item));
}
constexpr auto json_record(j::tag<NowPlayingOp>) {
    return j::record<NowPlayingOp>(
        "NowPlayingOp", j::required("device", &NowPlayingOp::device),
        j::required("device_name", &NowPlayingOp::device_name), j::required("queue", &NowPlayingOp::queue),
        j::required("index", &NowPlayingOp::index), j::required("position_ms", &NowPlayingOp::position_ms),
        j::required("playing", &NowPlayingOp::playing), j::required("at", &NowPlayingOp::at));
}

// Writes the tag and the fields into one object. SkipOp{"00000000002a", "t1x", 5} becomes
// {"op":"skip","id":"00000000002a","tkey":"t1x","at":5}.
std::string user_op_json(const UserOp& op) {
    j::Writer w;
    w.begin_object();
    w.key("op");
    w.string(user_op_tag(op));
    // The generic lambda is instantiated for each alternative, so the record of the type held
    // picks the fields. They go into the object opened above, next to "op".
    std::visit([&](const auto& o) { j::write_fields(w, o); }, op);
    w.end_object();
    return w.take();
}

namespace {

// Only the tag, read as a record of its own because the type of the full record is unknown until
// the tag is. The operation's other members are unknown to this record and are skipped.
struct OpTag {
    std::string op;
};
constexpr auto json_record(j::tag<OpTag>) { return j::record<OpTag>("OpTag", j::required("op", &OpTag::op)); }

// Tries the alternatives of UserOp one after another, by a recursion unrolled at compile time. For
// the tag "play", I = 0 ("rating") and I = 1 ("favorite") pass it on, and I = 2 reads the text as
// a PlayOp. A new alternative is picked up without a change here.
template <size_t I = 0>
Result<UserOp> read_as(std::string_view tag, std::string_view json) {
    // This has to be `if constexpr`: past the last alternative, variant_alternative_t<I, UserOp>
    // in the other branch would not compile.
    if constexpr (I == std::variant_size_v<UserOp>) {
        return fail("unknown operation `" + std::string(tag) + "`");
    } else {
        using T = std::variant_alternative_t<I, UserOp>;
        // An empty operation is built just to ask for its tag, which keeps the list of tags in one
        // place, user_op_tag. Each alternative must therefore be default-constructible.
        if (user_op_tag(UserOp(std::in_place_index<I>)) != tag) return read_as<I + 1>(tag, json);
        auto r = j::read<T>(json);
        if (!r) return fail(r.error().message);
        // Built by index, so the alternative is the one whose tag matched and not one chosen by
        // conversion.
        return UserOp(std::in_place_index<I>, std::move(*r));
    }
}

}  // namespace

Result<UserOp> parse_user_op(std::string_view json) {
    // The tag is read first (strictly, so a repeated "op" is refused); it picks the record,
    // which is then read from the same text and skips "op" as a member it does not know.
    // Only the object form: the array form of a record has no place for the tag.
    size_t first = json.find_first_not_of(" \t\r\n");
    // Empty or blank text gives npos, so that test has to come before json[first].
    if (first == std::string_view::npos || json[first] != '{') return fail("expected an object with \"op\"");
    auto tag = j::read<OpTag>(json);
    if (!tag) return fail(tag.error().message);
    // `tag` owns the string that read_as sees as a view, and it lives until the whole recursion
    // has returned.
    return read_as(tag->op, json);
}

}  // namespace quorvel::core
