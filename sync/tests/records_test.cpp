/*
 * Pins the exact JSON text that the sync records are written as, and what their readers accept or
 * refuse. Most tests first compare a written record with a literal string and read it back, then
 * run a table of inputs whose expected outcome is a failure text, a status or a plain yes or no.
 * The literals fix member order as well as content: some records keep their declaration order and
 * others are sorted by key, so reordering a struct or a writer shows up here. No state passes
 * between the tests. Two helpers turn a read result into text, so one table can hold both accepted
 * and refused inputs.
 */
#include <gtest/gtest.h>

#include "sync/records/account.hpp"
#include "sync/records/catalog.hpp"
#include "sync/records/doc.hpp"
#include "sync/records/hello.hpp"
#include "sync/records/plan.hpp"
#include "sync/records/sealed.hpp"

using namespace quorvel;
using namespace quorvel::sync;

namespace {

// The failure text of a read that must fail, or a note that it read.
template <class R>
std::string error_of(const R& r) {
    // error() is reached only when the read failed. This full message serves as extra output
    // beside a failed expectation, so no test depends on its wording.
    return r ? std::string("(read)") : r.error().message;
}
template <class R>
std::string reason_of(const R& r) {
    // The reason is the bare cause without the member path or the line and column, which lets the
    // tables below stay short. Tests that care about the path look at error().path, and the
    // positions are checked through the plan rejections. An accepted input yields "(read)", so
    // success and failure compare as plain strings.
    return r ? std::string("(read)") : r.error().reason;
}

// Some readers take a parsed json::Value instead of text, and this feeds them. It unwraps the
// result without a check, so pass only well-formed JSON; a malformed literal would break the test
// itself and not exercise the reader.
json::Value parsed(std::string_view text) { return json::parse(text).value(); }

}  // namespace

TEST(HelloRecords, ExactTextAndReaders) {
    Hello h{"quorvel", "0.3.9", "0123456789abcdef", "Sala \"grande\"", "a1b2c3d4e5f6", 3, "linux"};
    // The members follow the struct's declaration order and are not sorted, and the quotes inside
    // the name are escaped. Reading this same text must give an equal record, so writer and reader
    // are held to one format.
    const std::string text =
        R"({"app":"quorvel","v":"0.3.9","device":"0123456789abcdef","name":"Sala \"grande\"","group":"a1b2c3d4e5f6","proto":3,"platform":"linux"})";
    EXPECT_EQ(serialize_hello(h), text);
    EXPECT_EQ(read_hello(text).value(), h);

    // `proto` may be absent but not null, and it must be an integer from 0 to 4294967295: 3.0 is
    // refused although it is whole, and 4294967296 is one too many. A record may also come as an
    // array in declaration order. Five elements are enough because the last two have defaults,
    // while four leave `group` without a value. An extra element is reported as trailing
    // characters, not as a wrong length.
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"({"app":"a","v":"1","device":"d","name":"n","group":"g"})", "(read)"},
        {R"({"app":"a","v":"1","device":"d","name":"n"})", "missing field `group`"},
        {R"({"app":"a","v":"1","device":"d","name":"n","group":"g","proto":4294967295})", "(read)"},
        {R"({"app":"a","v":"1","device":"d","name":"n","group":"g","proto":3.0})",
         "invalid type: floating point `3.0`, expected u32"},
        {R"({"app":"a","v":"1","device":"d","name":"n","group":"g","proto":-1})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"app":"a","v":"1","device":"d","name":"n","group":"g","proto":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"app":"a","v":"1","device":"d","name":"n","group":"g","proto":null})", "invalid type: null, expected u32"},
        {R"({"app":"a","v":"1","device":"d","name":"n","group":"g","x":{"y":[1,{"z":null}]}})", "(read)"},
        {R"(["a","1","d","n","g"])", "(read)"},
        {R"(["a","1","d","n"])", "invalid length 4, expected struct Hello with 7 elements"},
        {R"(["a","1","d","n","g",3,"linux","more"])", "trailing characters"},
        {R"({"app":"a","v":"1","device":"d","name":"n","group":"g"} x)", "trailing characters"},
        {R"("hello")", "invalid type: string \"hello\", expected struct Hello"},
        {R"({"app":5,"v":"1","device":"d","name":"n","group":"g"})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_of(read_hello(c.text)), c.reason) << c.text;
    // Reading succeeded in the table above; this checks what the two omitted trailing members
    // become, which is zero and an empty string.
    auto five = read_hello(R"(["a","1","d","n","g"])").value();
    EXPECT_EQ(five.proto, 0u);
    EXPECT_EQ(five.platform, "");
}

TEST(PairRecords, ExactTextAndReaders) {
    // The initializer follows declaration order: device, name, platform, proof, port, hosts. The
    // written object is sorted by key instead, so `hosts` comes second and `proof` last. The array
    // form accepted by the reader uses declaration order, so the two orders must not be mixed up.
    PairRequest req{"0123456789abcdef", "Portátil", "linux", "p", 47821, {"192.168.1.2", "10.0.0.9"}};
    EXPECT_EQ(
        write_pair_request(req),
        R"({"device":"0123456789abcdef","hosts":["192.168.1.2","10.0.0.9"],"name":"Portátil","platform":"linux","port":47821,"proof":"p"})");
    // With a port set, an empty host list is still written as `[]`. It is the missing port in the
    // next step that makes `hosts` disappear along with `port`.
    req.hosts.clear();
    EXPECT_EQ(
        write_pair_request(req),
        R"({"device":"0123456789abcdef","hosts":[],"name":"Portátil","platform":"linux","port":47821,"proof":"p"})");
    req.port.reset();  // not announcing: exactly these four members
    EXPECT_EQ(write_pair_request(req),
              R"({"device":"0123456789abcdef","name":"Portátil","platform":"linux","proof":"p"})");

    auto only = read_pair_request(R"({"proof":"x","device":"d"})").value();
    EXPECT_EQ(only, (PairRequest{"d", "", "", "x", std::nullopt, {}}));
    // A null is accepted for `port`, which is optional, but not for `hosts` or `name`, which may
    // only be left out. The 3 in the `["d"]` case is not the array's length: after `device`, the
    // absent name and platform take their defaults, and reading stops at index 3, where `proof` is
    // required. `["d","n","p","x"]` therefore reads, with port and hosts defaulted.
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"({"device":"d","proof":"x","port":null})", "(read)"},
        {R"({"device":"d","proof":"x","port":65535})", "(read)"},
        {R"({"device":"d","proof":"x","port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"device":"d","proof":"x","hosts":null})", "invalid type: null, expected a sequence"},
        {R"({"device":"d","proof":"x","name":null})", "invalid type: null, expected a string"},
        {R"({"device":"d"})", "missing field `proof`"},
        {R"({"proof":"x"})", "missing field `device`"},
        {R"(["d"])", "invalid length 3, expected struct PairRequest with 6 elements"},
        {R"(["d","n","p","x"])", "(read)"},
        {R"(["d","n","p","x",null,["h"]])", "(read)"},
        {R"({"device":"d","device":"e","proof":"x"})", "duplicate field `device`"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_of(read_pair_request(c.text)), c.reason) << c.text;
    // The path of the failing member is kept for the server's rejection.
    auto bad = read_pair_request(R"({"device":"d","proof":"x","hosts":["a",7]})");
    // An ASSERT, because the next line takes error() from the result and that is meaningful only
    // after a failure.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().path, "hosts[1]");

    // Unlike the request, the response is written in declaration order, with `mode` and `key`
    // between `name` and `proof`. All five members are required, in object and in array form.
    PairResponse resp{"0123456789abcdef", "Salón", "account", "K", "P"};
    const std::string text = R"({"device":"0123456789abcdef","name":"Salón","mode":"account","key":"K","proof":"P"})";
    EXPECT_EQ(write_pair_response(resp), text);
    EXPECT_EQ(read_pair_response(text).value(), resp);
    EXPECT_EQ(reason_of(read_pair_response(R"({"device":"d","name":"n","key":"k","proof":"p"})")),
              "missing field `mode`");
    EXPECT_EQ(reason_of(read_pair_response(R"(["d","n","m"])")),
              "invalid length 3, expected struct PairResponse with 5 elements");
    EXPECT_EQ(reason_of(read_pair_response(text + "}")), "trailing characters");
}

TEST(SealedRecords, ExactTextAndReaders) {
    EXPECT_EQ(serialize_sealed({"mAbc", "xyz"}), R"({"l":"mAbc","data":"xyz"})");
    EXPECT_EQ(serialize_sealed_list({}), "[]");
    EXPECT_EQ(serialize_sealed_list({{"a", "b"}, {"c", "d"}}), R"([{"l":"a","data":"b"},{"l":"c","data":"d"}])");
    // Member order in the input is free and unknown members are skipped whatever they hold, but a
    // repeated known member is refused. With both members absent, the one declared first is named,
    // so `{}` complains about `l`.
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"({"data":"y","l":"x"})", "(read)"},
        {R"({"l":"x","data":"y","other":[{"a":1},{"b":[]}]})", "(read)"},
        {R"({"l":"x"})", "missing field `data`"},
        {R"({})", "missing field `l`"},
        {R"({"l":"x","l":"z","data":"y"})", "duplicate field `l`"},
        {R"(["x","y"])", "(read)"},
        {R"(["x"])", "invalid length 1, expected struct Sealed with 2 elements"},
        {R"(["x","y","z"])", "trailing characters"},
        {R"({"l":"x","data":5})", "invalid type: integer `5`, expected a string"},
        {R"(7)", "invalid type: integer `7`, expected struct Sealed"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_of(read_sealed(c.text)), c.reason) << c.text;
    EXPECT_EQ(read_sealed(R"(["x","y"])").value(), (Sealed{"x", "y"}));
    auto list = read_sealed_list(R"([{"l":"a","data":"b"},{"l":"c"}])");
    ASSERT_FALSE(list);
    // The path stops at the list element, since the member that failed is absent and has no path
    // of its own.
    EXPECT_EQ(list.error().path, "[1]");
}

// Covers the writer for each document kind, then sends all of them through one round trip. Keys
// are sorted at every level, which is why the envelope shows `d` before `l` and the fixtures
// insert entries out of order on purpose: `t1b` is added before `t1a` and `i2` before `i1`, yet
// both come out ascending.
TEST(DocRecords, ExactTextOfEveryKind) {
    TracksDoc tracks;
    TrackState full;
    full.rating = RatingReg{4, "1700000000000.0001.aaaaaaaa"};
    full.fav = FavoriteReg{true, "1700000000000.0002.aaaaaaaa"};
    full.plays = {{"bbbbbbbbbbbbbbbb", 2}, {"aaaaaaaaaaaaaaaa", 7}};
    full.skips = {{"aaaaaaaaaaaaaaaa", 4294967295u}};
    full.last = -5;
    tracks.t["t1b"] = full;
    TrackState cleared;
    // A rating without a value is different from no rating. This one is written as `"v":null` and
    // keeps its `h`, whereas the empty TrackState under `t1c` leaves out every member and becomes
    // `{}`.
    cleared.rating = RatingReg{std::nullopt, "h"};
    tracks.t["t1a"] = cleared;
    tracks.t["t1c"] = TrackState{};
    EXPECT_EQ(
        write_env("ut-05", tracks),
        R"({"d":{"k":"tracks","t":{"t1a":{"rating":{"h":"h","v":null}},"t1b":{"fav":{"h":"1700000000000.0002.aaaaaaaa","v":true},"last":-5,"plays":{"aaaaaaaaaaaaaaaa":7,"bbbbbbbbbbbbbbbb":2},"rating":{"h":"1700000000000.0001.aaaaaaaa","v":4},"skips":{"aaaaaaaaaaaaaaaa":4294967295}},"t1c":{}}},"l":"ut-05"})");

    CorrectionsDoc corr;
    corr.c["t:t1a|title"] = CorrectionReg{"Título", "h1"};
    corr.c["a:a1x|year"] = CorrectionReg{std::nullopt, "h2"};
    EXPECT_EQ(
        write_env("co-3", corr),
        R"({"d":{"c":{"a:a1x|year":{"h":"h2","v":null},"t:t1a|title":{"h":"h1","v":"Título"}},"k":"corrections"},"l":"co-3"})");

    PlaylistDocument pl;
    pl.id = "p-1";
    // `rules` is a string that happens to contain JSON, so it is written with escaped quotes and
    // not as a nested object. The reader holds to the same rule and refuses an object in that
    // place.
    pl.p.meta = PlaylistMetaReg{PlaylistMeta{"Mix", "smart", R"({"all":[]})", false}, "hm"};
    pl.p.items["i2"] = PlaylistItem{"V", "t1a", false, "hi"};
    // A removed item stays in the map with its `h` and empty `pos` and `tkey`, and all of its
    // members are still written.
    pl.p.items["i1"] = PlaylistItem{"", "", true, "hr"};
    EXPECT_EQ(
        write_env("pl-p-1", pl),
        R"({"d":{"id":"p-1","k":"playlist","p":{"items":{"i1":{"h":"hr","pos":"","removed":true,"tkey":""},"i2":{"h":"hi","pos":"V","removed":false,"tkey":"t1a"}},"meta":{"h":"hm","v":{"deleted":false,"kind":"smart","name":"Mix","rules":"{\"all\":[]}"}}}},"l":"pl-p-1"})");
    PlaylistDocument bare;
    bare.id = "q";
    bare.p.meta = PlaylistMetaReg{PlaylistMeta{"L", "static", std::nullopt, true}, "h"};
    EXPECT_EQ(
        write_env("pl-q", bare),
        R"({"d":{"id":"q","k":"playlist","p":{"items":{},"meta":{"h":"h","v":{"deleted":true,"kind":"static","name":"L","rules":null}}}},"l":"pl-q"})");
    // Missing metadata is written as an explicit `null`, unlike the absent members of a track
    // state, which are left out. `items` also stays, as an empty object, and it has to: the reader
    // refuses a playlist without it.
    bare.p.meta.reset();
    EXPECT_EQ(write_env("pl-q", bare), R"({"d":{"id":"q","k":"playlist","p":{"items":{},"meta":null}},"l":"pl-q"})");

    NowPlayingDoc np;
    // The initializer is positional and has neighbours of the same type, such as title and artist,
    // so a swap in the struct would still compile. The distinct values in the expected text are
    // what would reveal it.
    np.np =
        NowPlaying{"aaaaaaaaaaaaaaaa", "Cocina",     "linux", {"t1a"}, 0, 1500, true, 1700000000000, "Tema", "Autor",
                   "bbbbbbbbbbbbbbbb", 1700000000001};
    EXPECT_EQ(
        write_env("np-aaaaaaaaaaaaaaaa", np),
        R"({"d":{"k":"now_playing","np":{"artist":"Autor","at":1700000000000,"device":"aaaaaaaaaaaaaaaa","device_name":"Cocina","handoff_at":1700000000001,"handoff_from":"bbbbbbbbbbbbbbbb","index":0,"platform":"linux","playing":true,"position_ms":1500,"queue":["t1a"],"title":"Tema"}},"l":"np-aaaaaaaaaaaaaaaa"})");

    // Every kind reads back equal, and re-writing what was read gives the same text.
    for (const Doc& d : {Doc(tracks), Doc(corr), Doc(pl), Doc(bare), Doc(np)}) {
        std::string t = write_env("key", d);
        auto env = read_env(t);
        ASSERT_TRUE(env) << env.error().message;
        EXPECT_EQ(env->l, "key");
        EXPECT_EQ(env->d, d) << t;
        EXPECT_EQ(write_env(env->l, env->d), t);
        EXPECT_EQ(read_doc(write_doc(d)).value(), d);
    }
}

TEST(DocRecords, ReaderRules) {
    // Wraps a document body in a valid envelope, so each row below varies only the `d` part and a
    // refusal must come from there.
    auto doc = [](std::string_view d) { return read_env(std::string(R"({"l":"x","d":)") + std::string(d) + "}"); };
    // Whether a repeated or odd member matters depends on the kind: two `t` members are refused in
    // a tracks document but ignored in a corrections one. Absent and null are not the same either:
    // `last` and `plays` may be missing but not null, while `rating`, `fav` and `meta` may be
    // null. Ratings stop at the signed 32-bit limits, so 2147483647 reads and 2147483648 does not;
    // play counts run from 0 to 4294967295. A playlist's `kind` may be any string, but the
    // document's `k` must match exactly, including case.
    struct Case {
        const char* d;
        bool ok;
    } cases[] = {
        {R"({"t":{},"k":"tracks"})", true},  // "k" last
        {R"({"k":"tracks","t":{},"extra":[1,{"a":null}]})", true},
        {R"({"k":"Tracks","t":{}})", false},
        {R"({"k":"track","t":{}})", false},
        {R"({"k":1,"t":{}})", false},
        {R"({"t":{}})", false},
        {R"({"k":"tracks","k":"tracks","t":{}})", false},
        {R"({"k":"tracks","t":{},"t":{}})", false},
        {R"({"k":"corrections"})", false},
        {R"({"k":"corrections","c":{},"t":{},"t":{}})", true},  // another kind's member is ignored
        {R"({"k":"playlist","p":{"items":{}}})", false},
        {R"({"k":"playlist","id":"x"})", false},
        {R"({"k":"playlist","id":5,"p":{"items":{}}})", false},
        {R"({"k":"playlist","id":"x","p":{"items":{}}})", true},
        {R"({"k":"playlist","id":"x","p":{"items":null}})", false},
        {R"({"k":"playlist","id":"x","p":{}})", false},
        {R"({"k":"playlist","id":"x","p":{"meta":null,"meta":null,"items":{}}})", false},
        {R"({"k":"playlist","id":"x","p":{"meta":{"v":{"name":"n","kind":"k","deleted":false}},"items":{}}})", false},
        {R"({"k":"playlist","id":"x","p":{"meta":{"h":"h"},"items":{}}})", false},
        {R"({"k":"playlist","id":"x","p":{"meta":{"h":"h","v":null},"items":{}}})", false},
        {R"({"k":"playlist","id":"x","p":{"meta":{"h":"h","v":{"name":"n","kind":"odd"}},"items":{}}})", false},
        {R"({"k":"playlist","id":"x","p":{"meta":{"h":"h","v":{"name":"n","kind":"odd","deleted":false,"z":1}},"items":{}}})",
         true},
        {R"({"k":"playlist","id":"x","p":{"meta":{"h":"h","v":{"name":"n","kind":"k","deleted":false,"rules":{}}},"items":{}}})",
         false},
        {R"({"k":"playlist","id":"x","p":{"items":{"i":{"pos":"V","tkey":"t","h":""}}}})", true},
        {R"({"k":"playlist","id":"x","p":{"items":{"i":{"pos":"V","tkey":"t"}}}})", false},
        {R"({"k":"playlist","id":"x","p":{"items":{"i":{"pos":"V","tkey":"t","h":"","removed":null}}}})", false},
        {R"({"k":"now_playing","np":{"device":"d"}})", false},
        {R"({"k":"tracks","t":{"a":{"rating":null,"fav":null}}})", true},
        {R"({"k":"tracks","t":{"a":{"fav":{"h":"h"}}}})", false},
        {R"({"k":"tracks","t":{"a":{"fav":{"h":"h","v":1}}}})", false},
        {R"({"k":"tracks","t":{"a":{"rating":{"v":3}}}})", false},
        {R"({"k":"tracks","t":{"a":{"rating":{"h":3}}}})", false},
        {R"({"k":"tracks","t":{"a":{"rating":{"h":"h","v":2147483647}}}})", true},
        {R"({"k":"tracks","t":{"a":{"rating":{"h":"h","v":2147483648}}}})", false},
        {R"({"k":"tracks","t":{"a":{"rating":{"h":"h","v":-2147483649}}}})", false},
        {R"({"k":"tracks","t":{"a":{"plays":{"d":4294967295}}}})", true},
        {R"({"k":"tracks","t":{"a":{"plays":{"d":4294967296}}}})", false},
        {R"({"k":"tracks","t":{"a":{"plays":{"d":-1}}}})", false},
        {R"({"k":"tracks","t":{"a":{"skips":{"d":3.0}}}})", false},
        {R"({"k":"tracks","t":{"a":{"plays":null}}})", false},
        {R"({"k":"tracks","t":{"a":{"last":null}}})", false},
        {R"({"k":"tracks","t":{"a":{"last":-9}}})", true},
        {R"({"k":"tracks","t":{"a":{"last":1,"last":2}}})", false},
        {R"({"k":"tracks","t":{"a":{"new":{"deep":[1]},"rating":{"h":"h","x":0}}}})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(doc(c.d).has_value(), c.ok) << c.d << ": " << error_of(doc(c.d));

    // Within a map a key given twice keeps the later entry.
    auto t = doc(R"({"k":"tracks","t":{"a":{"last":1},"a":{"last":2}}})").value();
    // This is the opposite of the rule for record members, where `"last":1,"last":2` inside one
    // track state is refused. The second entry replaces the first as a whole.
    EXPECT_EQ(std::get<TracksDoc>(t.d).t.at("a").last, 2);
    auto p =
        doc(R"({"k":"playlist","id":"x","p":{"items":{"i":{"pos":"A","tkey":"t","h":""},"i":{"pos":"B","tkey":"t","h":""},"j":{"pos":"C","tkey":"t","h":""}}}})")
            .value();
    const auto& items = std::get<PlaylistDocument>(p.d).p.items;
    // Three entries are given but `i` appears twice, so two remain. The survivor has the later
    // position, and `removed` is false when it is left out.
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(items.at("i").pos, "B");
    EXPECT_FALSE(items.at("j").removed);
    auto r = doc(R"({"k":"tracks","t":{"a":{"rating":{"h":"h"}}}})").value();
    // A rating with no `v` reads the same as one with `"v":null`. That leniency does not extend to
    // `fav`, whose value is required once the register is present.
    EXPECT_EQ(std::get<TracksDoc>(r.d).t.at("a").rating, (RatingReg{std::nullopt, "h"}));
    // The envelope follows the record rules too.
    EXPECT_TRUE(read_env(R"( { "l" : "x" , "d" : { "k" : "tracks" , "t" : { } } } )"));
    // In array form the label comes first and the document second, following the declaration and
    // not the sorted order in which the object is written.
    EXPECT_TRUE(read_env(R"(["x",{"k":"tracks","t":{}}])"));
    EXPECT_FALSE(read_env(R"({"l":"x","d":{"k":"tracks","t":{}}} !)"));
    EXPECT_FALSE(read_env(R"({"l":"x","l":"y","d":{"k":"tracks","t":{}}})"));
    // An envelope's nesting is bounded wherever it lies: a member of no interest counts like one
    // that is read (the envelope is the first level), and it must still be well formed.
    auto nest = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
    struct Deep {
        std::string env;
        bool ok;
    } deep[] = {
        {R"({"l":"x","d":{"k":"tracks","t":{},"x":)" + nest(125) + "}}", true},
        {R"({"l":"x","d":{"k":"tracks","t":{},"x":)" + nest(126) + "}}", false},
        {R"({"l":"x","d":{"k":"tracks","t":{},"x":)" + nest(200) + "}}", false},
        {R"({"l":"x","d":{"k":"tracks","t":{"a":{"new":)" + nest(200) + "}}}}", false},
        {R"({"l":"x","d":{"k":"tracks","t":{}},"z":)" + nest(126) + "}", true},
        {R"({"l":"x","d":{"k":"tracks","t":{}},"z":)" + nest(200) + "}", false},
        {R"({"l":"x","d":{"k":"tracks","t":{},"x":)" + nest(20).substr(1) + "}}", false},
    };
    for (const auto& c : deep) {
        auto r = read_env(c.env);
        EXPECT_EQ(r.has_value(), c.ok) << c.env.size() << ": " << error_of(r);
    }
    // Index 2 is the row with 200 arrays under `d`. Adding a row before it would point this check
    // at another input, so keep the position in step with the table.
    EXPECT_EQ(read_env(deep[2].env).error().reason, "recursion limit exceeded");
    // The same member in a record read by the general rule is skipped at any depth.
    EXPECT_TRUE(read_sealed(R"({"l":"x","data":"y","z":)" + nest(200) + "}"));
}

TEST(CatalogRecord, ExactTextAndReaders) {
    // The two optional numbers are written as `null` when unset, not left out, and empty strings
    // and a negative size are written as they stand.
    CatalogItem item{"t1a", "Canción", "Artista", "", "", 0, -1, "FLAC", std::nullopt, std::nullopt};
    const std::string text =
        R"({"tkey":"t1a","title":"Canción","artist":"Artista","album":"","akey":"","duration_ms":0,"size":-1,"codec":"FLAC","track":null,"year":null})";
    EXPECT_EQ(serialize_catalog_item(item), text);
    EXPECT_EQ(read_catalog_item(text).value(), item);
    EXPECT_EQ(serialize_catalog({}), "[]");
    // The first round trip had both optionals empty. This one fills them, with the largest signed
    // 32-bit value for the track, so the other branch of writer and reader is covered too.
    item.track = 2147483647;
    item.year = 1999;
    EXPECT_EQ(read_catalog_item(serialize_catalog_item(item)).value(), item);

    // `track` and `year` may be missing from an object, but the array form needs all ten
    // positions: nine elements fail even though the tenth would be an optional year. This differs
    // from the hello and pairing records, whose defaulted trailing elements can be dropped. In the
    // row without `tkey` and `title`, only the first in declaration order is reported.
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"({"tkey":"t","title":"a","artist":"","album":"","akey":"","duration_ms":0,"size":0,"codec":"MP3"})",
         "(read)"},
        {R"({"tkey":"t","title":"a","artist":"","album":"","akey":"","duration_ms":0,"size":0})",
         "missing field `codec`"},
        {R"({"artist":"","album":"","akey":"","duration_ms":0,"size":0,"codec":"MP3"})", "missing field `tkey`"},
        {R"({"tkey":"t","title":"a","artist":"","album":"","akey":"","duration_ms":0,"size":0,"codec":"MP3","bitrate":320})",
         "(read)"},
        {R"({"tkey":"t","title":"a","artist":"","album":"","akey":"","duration_ms":0,"size":0,"codec":"MP3","year":1,"year":2})",
         "duplicate field `year`"},
        {R"({"tkey":"t","title":"a","artist":"","album":"","akey":"","duration_ms":0,"size":9223372036854775808,"codec":"MP3"})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"tkey":"t","title":"a","artist":"","album":"","akey":"","duration_ms":1.5,"size":0,"codec":"MP3"})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"tkey":"t","title":"a","artist":"","album":"","akey":"","duration_ms":0,"size":0,"codec":"MP3","track":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"tkey":"t","title":7,"artist":"","album":"","akey":"","duration_ms":0,"size":0,"codec":"MP3"})",
         "invalid type: integer `7`, expected a string"},
        {R"(["t","a","","","",0,0,"MP3",null,null])", "(read)"},
        {R"(["t","a","","","",0,0,"MP3",null])", "invalid length 9, expected struct CatalogItem with 10 elements"},
        {R"(["t","a","","","",0,0,"MP3",null,null,0])", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_of(read_catalog_item(c.text)), c.reason) << c.text;
}

TEST(AccountRecords, ExactTextAndReaders) {
    SyncMeta m{"pbkdf2-sha256", 600000, "c2FsdA", "Y2hlY2s", std::nullopt};
    EXPECT_EQ(write_sync_meta(m),
              R"({"kdf":"pbkdf2-sha256","iterations":600000,"salt":"c2FsdA","keyCheck":"Y2hlY2s","createdAt":null})");
    EXPECT_EQ(read_meta_answer(parsed(R"({"meta":)" + write_sync_meta(m) + "}")), m);
    // The reader gives an empty result, not an error, whether `meta` is null, absent or of the
    // wrong shape, and also when the answer is not an object. Callers therefore can't tell these
    // cases apart from its result.
    for (const char* none : {R"({"meta":null})", R"({})", R"([])", R"({"meta":{"kdf":"pbkdf2-sha256"}})",
                             R"({"meta":{"kdf":"k","iterations":600000.0,"salt":"s","keyCheck":"c"}})"})
        EXPECT_FALSE(read_meta_answer(parsed(none))) << none;
    EXPECT_TRUE(read_meta_answer(parsed(R"({"meta":["k",1,"s","c"]})")));
    // Goes straight to json::from_value because read_meta_answer returns no reason. The iteration
    // count is one above the largest unsigned 32-bit value.
    EXPECT_EQ(reason_of(json::from_value<SyncMeta>(
                  parsed(R"({"kdf":"k","iterations":4294967296,"salt":"s","keyCheck":"c"})"))),
              "invalid value: integer `4294967296`, expected u32");

    // The sequence numbers 3, 9, 5 are deliberately out of order. next_since must give the
    // largest, 9, and not that of the last record, 5, or the next request would start too early. A
    // missing `data` and a null one both read as empty.
    auto page = read_records_page(parsed(
        R"({"records":[{"id":"a","seq":3},{"id":"b","seq":9,"data":null},{"id":"c","seq":5,"data":"x","deleted":true}],"more":true})"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->records[0], (Record{"a", 3, std::nullopt, false}));
    EXPECT_EQ(page->records[1], (Record{"b", 9, std::nullopt, false}));
    EXPECT_EQ(page->records[2], (Record{"c", 5, "x", true}));
    EXPECT_TRUE(page->more);
    EXPECT_EQ(next_since(*page, 0), 9);
    auto empty = read_records_page(parsed(R"({"records":[]})")).value();
    EXPECT_FALSE(empty.more);
    // With no records there is no number to take, so the given position is returned unchanged and
    // an empty page can't move the caller back to zero.
    EXPECT_EQ(next_since(empty, 12), 12);
    // A `more` that is not a boolean counts as false and does not fail the page. Inside a record
    // the rule is stricter: a null `deleted` is refused.
    EXPECT_FALSE(read_records_page(parsed(R"({"records":[],"more":"true"})"))->more);
    // Here the input is already a parsed value, so a repeated key has been settled before the
    // reader sees it and the later, empty list wins. The readers that work on text refuse such
    // repeats.
    EXPECT_EQ(read_records_page(parsed(R"({"records":[{"id":"a","seq":1}],"records":[]})"))->records.size(), 0u);
    // A page without `records` is treated as if it held null, hence the type error instead of a
    // missing field. Surplus array elements also get another wording than in the text readers: a
    // length error, not trailing characters.
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"({"more":true})", "invalid type: null, expected a sequence"},
        {R"({"records":{}})", "invalid type: map, expected a sequence"},
        {R"({"records":[{"id":"a"}]})", "missing field `seq`"},
        {R"({"records":[{"id":"a","seq":2.5}]})", "invalid type: floating point `2.5`, expected i64"},
        {R"({"records":[{"id":null,"seq":1}]})", "invalid type: null, expected a string"},
        {R"({"records":[{"id":"a","seq":1,"deleted":null}]})", "invalid type: null, expected a boolean"},
        {R"({"records":[["a",1]]})", "(read)"},
        {R"({"records":[["a",1,null,false,7]]})", "invalid length 5, expected fewer elements in array"},
        {R"({"records":[5]})", "invalid type: integer `5`, expected struct Record"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason_of(read_records_page(parsed(c.text))), c.reason) << c.text;

    auto results = read_put_results(parsed(R"({"results":[{"id":"a","seq":1,"conflict":true,"v":2}]})"));
    EXPECT_EQ(results.value(), (std::vector<PutResult>{{"a", 1, true}}));
    EXPECT_EQ(reason_of(read_put_results(parsed(R"({"results":[{"id":"a","seq":1}]})"))), "missing field `conflict`");

    // `baseSeq` is written even when it is 0, but `deleted` appears only when true and `data` only
    // when there is some. A deletion thus carries no data member at all.
    EXPECT_EQ(json::print(push_item_value({0, "DATA", false, "mId"})), R"({"baseSeq":0,"data":"DATA","id":"mId"})");
    EXPECT_EQ(json::print(push_item_value({7, std::nullopt, true, "mId"})),
              R"({"baseSeq":7,"deleted":true,"id":"mId"})");
    // 120 items must split into bodies of at most 50, giving 50, 50 and 20. Each body is parsed
    // again to count its records, so the check does not depend on the length of the text.
    std::vector<PushItem> items(120, PushItem{1, "d", false, "i"});
    auto bodies = push_bodies(items);
    ASSERT_EQ(bodies.size(), 3u);
    std::vector<size_t> sizes;
    for (const auto& b : bodies) sizes.push_back(parsed(b).find("records")->as_array().size());
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
    EXPECT_EQ(push_bodies(std::span<const PushItem>(items.data(), 1)).front(),
              R"({"records":[{"baseSeq":1,"data":"d","id":"i"}]})");
    // Nothing to push gives no bodies at all, not one body with an empty list, so a caller looping
    // over the result sends nothing.
    EXPECT_TRUE(push_bodies({}).empty());
}

TEST(PlanRecords, RequestReaderAndRejections) {
    auto ok = read_plan_request(R"({"device":"0123456789abcdef","items":[]})").value();
    EXPECT_TRUE(ok.known.empty());
    EXPECT_TRUE(ok.received.empty());
    auto item = read_remote_item(R"({"id":"f1","rel":"a/b.flac"})").value();
    // Only `id` and `rel` are required; comparing with an item that sets just these two checks the
    // defaults of all the others at once.
    EXPECT_EQ(item, (RemoteItem{.id = "f1", .rel = "a/b.flac"}));
    EXPECT_EQ(read_remote_item(R"(["f1","a/b.flac"])").value(), item);
    EXPECT_EQ(read_received_item(R"(["t1a"])").value(), (ReceivedItem{"t1a", 0}));

    // The column is where the reader stood when it gave up. In `{"items":[]}` the missing `device`
    // is noticed at the closing brace, the 12th character, while a repeated `id` is noticed at the
    // end of the second key, column 37. Well-formed JSON of the wrong shape gives 422 and broken
    // syntax gives 400. The path, when there is one, comes before the reason.
    struct Case {
        const char* body;
        int status;
        const char* text;
    } cases[] = {
        {R"({"items":[]})", 422, "missing field `device` at line 1 column 12"},
        {R"({})", 422, "missing field `device` at line 1 column 2"},
        {R"({"device":"d"})", 422, "missing field `items` at line 1 column 14"},
        {R"({"device":"d","items":[{"id":"a","rel":"r"},{"id":"b"}]})", 422,
         "items[1]: missing field `rel` at line 1 column 54"},
        {R"({"device":"d","items":[{"ID":"a","rel":"r"}]})", 422, "items[0]: missing field `id` at line 1 column 43"},
        {R"({"device":"d","items":[{"id":"a","id":"b","rel":"r"}]})", 422,
         "items[0]: duplicate field `id` at line 1 column 37"},
        {R"({"device":"d","items":[{"id":"a","rel":"r","size":"123"}]})", 422,
         "items[0].size: invalid type: string \"123\", expected i64 at line 1 column 55"},
        {R"({"device":"d","items":[{"id":"a","rel":"r","size":9223372036854775808}]})", 422,
         "items[0].size: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 69"},
        {R"({"device":"d","items":[{"id":"a","rel":"r","track":1.0}]})", 422,
         "items[0].track: invalid type: floating point `1.0`, expected i32 at line 1 column 54"},
        {R"({"device":"d","items":[{"id":"a","rel":"r","track":3000000000}]})", 422,
         "items[0].track: invalid value: integer `3000000000`, expected i32 at line 1 column 61"},
        {R"({"device":"d","items":[{"id":"a","rel":"r","title":null}]})", 422,
         "items[0].title: invalid type: null, expected a string at line 1 column 55"},
        {R"({"device":"d","known":null,"items":[]})", 422,
         "known: invalid type: null, expected a sequence at line 1 column 26"},
        {R"({"device":"d","items":[]} x)", 400, "trailing characters at line 1 column 27"},
        {R"({"device":"d","items":[)", 400, "items: EOF while parsing a list at line 1 column 23"},
        {R"(["d"])", 422, "invalid length 3, expected struct PlanRequest with 4 elements at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = read_plan_request(c.body);
        ASSERT_FALSE(r) << c.body;
        Rejection rej = json_body_rejection(r.error());
        EXPECT_EQ(rej.status, c.status) << c.body;
        // The opening sentence depends only on the status, so the table stores just the part after
        // it.
        EXPECT_EQ(rej.body, std::string(c.status == 422 ? "Failed to deserialize the JSON body into the target type: "
                                                        : "Failed to parse the request body as JSON: ") +
                                c.text)
            << c.body;
    }
    auto neg = read_remote_item(R"({"id":"a","rel":"r","size":-1,"year":-5,"track":null,"x":{"y":[]}})").value();
    EXPECT_EQ(neg.size, -1);
    EXPECT_EQ(neg.year, -5);
    // A null `track` reads as unset, while the table above refuses a null `title`: only the
    // optional numbers take null. Negative sizes and years pass through unchanged.
    EXPECT_FALSE(neg.track);
    EXPECT_EQ(reason_of(read_remote_item(R"(["a"])")), "invalid length 1, expected struct RemoteItem with 18 elements");
    EXPECT_EQ(not_json_rejection(), (Rejection{415, "Expected request with `Content-Type: application/json`"}));
    EXPECT_EQ(body_too_large_rejection(), (Rejection{413, "Failed to buffer the request body: length limit exceeded"}));
}

TEST(PlanRecords, UploadQuery) {
    EXPECT_EQ(read_upload_query("id=a1&r=eA&size=100").value(),
              (UploadQuery{"a1", 100, "eA", std::nullopt, std::nullopt}));
    // A plus sign in a query stands for a space, so `%2B100` arrives as `+100` and parses to 100,
    // while a literal `+100` arrives with a leading space and is refused in the table below.
    EXPECT_EQ(read_upload_query("size=%2B100&id=a1&r=eA").value().size, 100u);
    // A parameter that is present but empty is kept as an empty string for `sha`, distinct from
    // being absent. For the numbers `size` and `offset` an empty value is an error.
    EXPECT_EQ(read_upload_query("id=a1&r=eA&size=1&sha=&offset=0").value(), (UploadQuery{"a1", 1, "eA", 0, ""}));
    EXPECT_EQ(read_upload_query("id=a1&r=a+b&size=1").value().r, "a b");
    // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD instead of failing the query. The
    // unknown parameter is ignored.
    EXPECT_EQ(read_upload_query("id=a1&r=%FF&size=1&unknown=1").value().r, "\uFFFD");
    EXPECT_EQ(read_upload_query("id=a1&r=eA&size=18446744073709551615").value().size, UINT64_MAX);
    struct Case {
        const char* query;
        const char* body;
    } cases[] = {
        {"id=a1&r=eA&size=+100", "size: invalid digit found in string"},
        {"id=a1&r=eA&size=-1", "size: invalid digit found in string"},
        {"id=a1&r=eA&size=", "size: cannot parse integer from empty string"},
        {"id=a1&r=eA&size=1&offset=", "offset: cannot parse integer from empty string"},
        {"id=a1&r=eA&size=18446744073709551616", "size: number too large to fit in target type"},
        {"id=a1&r=eA&size=5&size=5", "duplicate field `size`"},
        {"id=a1&size=5", "missing field `r`"},
        {"r=eA&size=5", "missing field `id`"},
        {"id=a&r=eA", "missing field `size`"},
        {"", "missing field `id`"},
    };
    for (const auto& c : cases) {
        auto r = read_upload_query(c.query);
        ASSERT_FALSE(r) << c.query;
        EXPECT_EQ(query_rejection(r.error()),
                  (Rejection{400, std::string("Failed to deserialize query string: ") + c.body}))
            << c.query;
    }
}

TEST(PlanRecords, PlanWriter) {
    // The last two values are the codec and the qhash, both empty. The codec is still written, but
    // an empty qhash is left out. Quotes and the tab are escaped, while accented and Cyrillic
    // letters stay as UTF-8.
    PlanEntry e{12, "t1a", "Álbum/01 \"uno\".flac", -3, -1, "Tab\there", "Артист", "Album", "", ""};
    std::string out;
    write_plan_entry(out, e);
    EXPECT_EQ(
        out,
        R"({"fid":12,"tkey":"t1a","rel":"Álbum/01 \"uno\".flac","size":-3,"duration_ms":-1,"title":"Tab\there","artist":"Артист","album":"Album","codec":""})");
    e.qhash = "q1" + std::string(32, 'a');
    e.title = std::string("\x01\\", 2);
    // The writers append to the string they are given, so it must be emptied between checks. The
    // `prefix:` below confirms that existing text is kept.
    out.clear();
    write_plan_entry(out, e);
    EXPECT_EQ(
        out,
        R"({"fid":12,"tkey":"t1a","rel":"Álbum/01 \"uno\".flac","size":-3,"duration_ms":-1,"title":"\u0001\\","artist":"Артист","album":"Album","codec":"","qhash":"q1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");
    out = "prefix:";
    write_file_plan(out, FilePlan{{}, {}, 3, ""});
    EXPECT_EQ(out, R"(prefix:{"upload":[],"download":[],"matched":3,"folder":""})");
    out.clear();
    write_file_plan(out, FilePlan{{"f1", "f2"}, {e}, 0, "Música"});
    // Only the first 36 characters and the end are compared, as the entry in between has already
    // been checked in full. They show the two ids in order and that `matched` is written even when
    // it is 0.
    EXPECT_EQ(out.substr(0, 36), R"({"upload":["f1","f2"],"download":[{")");
    EXPECT_TRUE(out.ends_with(R"(}],"matched":0,"folder":"Música"})")) << out;
}
