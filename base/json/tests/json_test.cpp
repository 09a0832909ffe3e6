/*
 * Pins the JSON library's behaviour through its public calls: texts read into records, enums and
 * values, the same data written back, and errors down to the column. The structs in jtest describe
 * themselves through json_record or json_enum, and those descriptions drive qj::read,
 * qj::from_value, qj::write and qj::to_value. Data goes either straight between text and struct or
 * through a qj::Value tree, and several tests hold the two ways against each other. Expected
 * strings are compared whole, so a changed message, column, field order or number format fails
 * here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/json/json.hpp"

namespace qj = quorvel::json;

namespace jtest {

struct Item {
    std::string id;
    uint32_t size = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    bool flag = false;
};
// Sits in the same namespace as Item so that argument-dependent lookup finds it from a tag<Item>.
// The order of the fields is the order in which they are written, and also their positions in the
// array form, so moving one changes both.
constexpr auto json_record(qj::tag<Item>) {
    return qj::record<Item>("Item", qj::required("id", &Item::id), qj::defaulted("size", &Item::size),
                            qj::optional("note", &Item::note), qj::defaulted("tags", &Item::tags),
                            qj::defaulted("flag", &Item::flag));
}

enum class Mode { Off, Track, Album, Auto };
// Names pair with enumerators by position: "off" with Off, "track" with Track, and so on. An
// enumerator added in the middle needs its name at the same place, or the later ones shift.
constexpr auto json_enum(qj::tag<Mode>) { return qj::enumeration<Mode>("Mode", "off", "track", "album", "auto"); }

struct Np {
    std::string device;
    std::vector<std::string> queue;
    uint64_t index = 0;
    int64_t position_ms = 0;
    bool playing = false;
    std::string handoff_from;
    int64_t handoff_at = 0;
};
// The two handoff fields may be missing from the text, and omit_if_empty leaves them out on
// writing when they hold "" or 0. The other five are required on reading.
constexpr auto json_record(qj::tag<Np>) {
    return qj::record<Np>("Np", qj::required("device", &Np::device), qj::required("queue", &Np::queue),
                          qj::required("index", &Np::index), qj::required("position_ms", &Np::position_ms),
                          qj::required("playing", &Np::playing),
                          qj::defaulted("handoff_from", &Np::handoff_from).omit_if_empty(),
                          qj::defaulted("handoff_at", &Np::handoff_at).omit_if_empty());
}

// One member for each kind of field the round trip covers: the integer widths, both float sizes,
// containers, an optional, an enum, a nested record and a free-form Value.
struct All {
    bool b = false;
    std::string s;
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    float f32 = 0;
    double f64 = 0;
    std::vector<int64_t> list;
    std::array<float, 3> arr{};
    std::optional<std::string> opt;
    Mode mode = Mode::Auto;
    Item nested;
    std::map<std::string, int32_t> counts;
    qj::Value any;
};
constexpr auto json_record(qj::tag<All>) {
    using namespace qj;
    return record<All>("All", required("b", &All::b), required("s", &All::s), required("i32", &All::i32),
                       required("i64", &All::i64), required("u16", &All::u16), required("u32", &All::u32),
                       required("u64", &All::u64), required("f32", &All::f32), required("f64", &All::f64),
                       required("list", &All::list), required("arr", &All::arr), optional("opt", &All::opt),
                       required("mode", &All::mode), required("nested", &All::nested),
                       defaulted("counts", &All::counts), defaulted("any", &All::any));
}

}  // namespace jtest

using namespace jtest;

TEST(JsonRead, BasicRecord) {
    // The unknown member x is skipped with everything nested in it, and the absent note leaves an
    // empty optional instead of failing.
    auto r = qj::read<Item>(R"({"id":"a","size":3,"x":{"y":[1,2,{"z":null}]},"tags":["p","q"]})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, "a");
    EXPECT_EQ(r->size, 3u);
    EXPECT_FALSE(r->note);
    EXPECT_EQ(r->tags.size(), 2u);
}

// Columns count from 1 and mostly name the last character consumed or the one that could not be
// accepted. In the first case the second "id" ends at column 14, and the duplicate is reported
// there, before its value is read. In the -1 case the number's last digit is column 19. Empty
// input reports column 0, since nothing has been consumed.
TEST(JsonRead, ErrorTexts) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"size":1})", "missing field `id` at line 1 column 10"},
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":"a","size":null})", "invalid type: null, expected u32 at line 1 column 21"},
        {R"({"id":"a","size":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {R"({"id":"a","size":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"id":"a","size":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        {R"({"id":"a","size":"12"})", "invalid type: string \"12\", expected u32 at line 1 column 21"},
        {R"({"id":"a","size":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 19"},
        {R"({"id":"a","size":2e3})", "invalid type: floating point `2000.0`, expected u32 at line 1 column 20"},
        {R"({"id":"a"} x)", "trailing characters at line 1 column 12"},
        {R"(["a",1,null,[],true,5])", "trailing characters at line 1 column 21"},
        {R"(["a",1,null,[],true,])", "trailing comma at line 1 column 21"},
        {R"(["a",1,null,[],true)", "EOF while parsing a list at line 1 column 19"},
        {R"([])", "invalid length 0, expected struct Item with 5 elements at line 1 column 2"},
        {R"(["a",1])", "invalid length 2, expected struct Item with 5 elements at line 1 column 7"},
        {R"(5)", "invalid type: integer `5`, expected struct Item at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct Item at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{\n  \"id\": \"a\",\n  \"size\": x}", "expected value at line 3 column 11"},
        {R"({"id":"a","zz":[1,}]})", "expected value at line 1 column 19"},
        {R"({"id":"a",})", "trailing comma at line 1 column 11"},
        {R"({"id" "a"})", "expected `:` at line 1 column 7"},
        {R"({"id":"a" "b"})", "expected `,` or `}` at line 1 column 11"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
        {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 14"},
        {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
        {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
        {R"({"id":"a","size":01})", "invalid number at line 1 column 19"},
        {R"({"id":"a","size":1e999})", "number out of range at line 1 column 22"},
        {R"({"id":"a","flag":tru})", "expected ident at line 1 column 21"},
        {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
    };
    // Each text must fail with exactly its message. The array forms show that a plain optional
    // field still needs its place: ["a",1] stops before note and is refused as length 2 of 5.
    for (const auto& c : cases) {
        auto r = qj::read<Item>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

// In the array form, fields are taken by position. Trailing defaulted fields may be absent, so
// five elements are enough for the seven of Np; with four, the required playing has no element and
// the read fails.
TEST(JsonRead, ArrayFormDefaults) {
    auto r = qj::read<Np>(R"(["d",["t1"],0,5,true])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->handoff_from, "");
    auto e = qj::read<Np>(R"(["d",["t1"],0,5])");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().reason, "invalid length 4, expected struct Np with 7 elements");
}

TEST(JsonRead, DepthLimit) {
    // nest(n) gives n opening and n closing brackets, so the depth equals n and the nth opening
    // bracket stands at column n. That is why nest(128) is refused at column 128, the first
    // bracket past the limit of 127.
    auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(qj::parse(nest(127)));
    auto r = qj::parse(nest(128));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 128");
    // A skipped value is not depth-limited.
    EXPECT_TRUE(qj::read<Item>("{\"id\":\"a\",\"deep\":" + nest(200) + "}"));
}

TEST(JsonRoundTrip, EveryKind) {
    All a;
    a.b = true;
    // Mixes characters with short escapes, a control character without one, 0x7F, and two- and
    // four-byte UTF-8. The space after \x7f ends the hex escape; a hex digit there would be taken
    // into it.
    a.s = "q\"\\/\b\f\n\r\t\x01\x7f é 😀";
    a.i32 = std::numeric_limits<int32_t>::min();
    a.i64 = std::numeric_limits<int64_t>::min();
    a.u16 = 65535;
    a.u32 = 4294967295u;
    a.u64 = std::numeric_limits<uint64_t>::max();
    a.f32 = 0.8f;
    // The sum is not the double nearest 0.3, so it needs 17 digits, 0.30000000000000004, and a
    // shorter text would read back as a different number.
    a.f64 = 0.1 + 0.2;
    a.list = {1, -2, 3};
    a.arr = {1.0f, -3.5f, 1e-7f};
    a.opt = "x";
    a.mode = Mode::Album;
    a.nested.id = "n";
    a.nested.tags = {"z"};
    a.counts = {{"b", 2}, {"a", -1}};
    a.any = *qj::parse(R"({"k":[1,2.5,"s",null,false,{}]})");
    std::string text = qj::write(a);
    auto back = qj::read<All>(text);
    ASSERT_TRUE(back) << back.error().message << "\n" << text;
    // Comparing the text written again covers all fields at once, without an equality operator on
    // the structs. The pretty text read back must give the same compact text, so whitespace
    // carries no data.
    EXPECT_EQ(qj::write(*back), text);
    auto pretty = qj::write(a, qj::Style::Pretty);
    auto back2 = qj::read<All>(pretty);
    ASSERT_TRUE(back2) << back2.error().message;
    EXPECT_EQ(qj::write(*back2), text);
    auto v = qj::to_value(a);
    auto back3 = qj::from_value<All>(v);
    ASSERT_TRUE(back3) << back3.error().message;
    // Exact equality is intended: the float must survive the way through a Value, and the 64-bit
    // extremes must not pass through a double, which cannot hold all of their digits.
    EXPECT_EQ(back3->f32, 0.8f);
    EXPECT_EQ(back3->u64, a.u64);
    EXPECT_EQ(back3->i64, a.i64);
    EXPECT_EQ(back3->s, a.s);
}

// A record written in key order is its value printed, field by field and kind by kind: nested
// records and lists of them in key order too, floats as their value holds them, empty fields
// left out where the record says so.
TEST(JsonWrite, KeyOrderIsThePrintedValue) {
    All a;
    a.b = true;
    a.s = "t\u00e9xt \"q\"";
    a.i32 = -7;
    a.i64 = std::numeric_limits<int64_t>::min();
    a.u16 = 65535;
    a.u32 = 4'000'000'000u;
    a.u64 = std::numeric_limits<uint64_t>::max();
    a.f32 = -6.48f;
    a.f64 = 0.1 + 0.2;
    a.list = {3, -1};
    a.arr = {0.8f, 1.0f, -0.0f};
    a.opt = "x";
    a.mode = Mode::Album;
    // Filled by position, so the order of Item's members matters here: id, size, note, tags, flag.
    // The tags stay as "b", "a", because only object keys are sorted, not list elements.
    a.nested = Item{"n", 2, std::nullopt, {"b", "a"}, true};
    a.counts = {{"z", 1}, {"a", 2}};
    a.any = *qj::parse(R"({"k":[1,{"y":2,"x":1}]})");
    // The default-made All covers the empty side: no optional, a null Value, and empty strings,
    // lists and maps.
    for (const All& v : {a, All{}}) {
        qj::Writer w;
        qj::write_in_key_order(w, v);
        EXPECT_EQ(w.take(), qj::print(qj::to_value(v)));
    }
    // The first Np has empty handoff fields that must be left out in both forms; the second has
    // them set, so they must appear in their sorted places.
    for (const Np& n : {Np{"dev", {"t1"}, 1, -5, true, "", 0}, Np{"d", {}, 0, 0, false, "p", 7}}) {
        qj::Writer w;
        qj::write_in_key_order(w, n);
        EXPECT_EQ(w.take(), qj::print(qj::to_value(n)));
    }
}

// write follows the order of the record's description, while a Value prints its keys in byte
// order. There handoff_at comes before handoff_from, because the names first differ at 'a' against
// 'f'.
TEST(JsonWrite, DeclaredAndBytewiseOrder) {
    Np n{"dev", {"t1", "t2"}, 1, -5, true, "", 0};
    EXPECT_EQ(qj::write(n), R"({"device":"dev","queue":["t1","t2"],"index":1,"position_ms":-5,"playing":true})");
    n.handoff_from = "p";
    n.handoff_at = 7;
    EXPECT_EQ(
        qj::print(qj::to_value(n)),
        R"({"device":"dev","handoff_at":7,"handoff_from":"p","index":1,"playing":true,"position_ms":-5,"queue":["t1","t2"]})");
}

// A whole number keeps its ".0", so that it reads back as a float and not an integer. Very large
// and very small values take the exponent form. NaN and infinity become null, as JSON has no
// number for them.
TEST(JsonWrite, Floats) {
    EXPECT_EQ(qj::format_float(0.8f), "0.8");
    EXPECT_EQ(qj::format_float(0.0f), "0.0");
    EXPECT_EQ(qj::format_float(-3.5f), "-3.5");
    EXPECT_EQ(qj::format_float(2.0f), "2.0");
    EXPECT_EQ(qj::format_float(-6.48f), "-6.48");
    EXPECT_EQ(qj::format_double(1e21), "1e21");
    EXPECT_EQ(qj::format_double(1.5e-7), "1.5e-7");
    EXPECT_EQ(qj::format_double(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(qj::format_double(123456.0), "123456.0");
    EXPECT_EQ(qj::format_double(NAN), "null");
    EXPECT_EQ(qj::format_double(INFINITY), "null");
}

// Keys come out sorted because the text passes through a Value. Each level adds two spaces, and
// empty containers stay on one line as [] and {}.
TEST(JsonWrite, Pretty) {
    qj::Value v = *qj::parse(R"({"b":[1,2],"a":{"x":[]},"c":{}})");
    EXPECT_EQ(qj::print(v, qj::Style::Pretty),
              "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
}

// A Value keeps the last of two equal keys, whereas reading the same text straight into a record
// fails as a duplicate. A tree has no text positions, so from_value reports only the reason and
// the path.
TEST(JsonValue, LaterDuplicateWinsAndErrorsHaveNoPosition) {
    auto v = qj::parse(R"({"id":"a","id":"b","size":-1})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("id")->as_string(), "b");
    auto r = qj::from_value<Item>(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(r.error().path, "size");
    // Six elements for five fields: the tree's length is known beforehand and can be named in the
    // error. The text reader instead stops at the extra element with "trailing characters".
    auto arr = qj::parse(R"(["a",1,null,[],true,9])");
    auto r2 = qj::from_value<Item>(*arr);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message, "invalid length 6, expected fewer elements in array");
}

TEST(JsonEnum, NamesAndMapForm) {
    EXPECT_EQ(*qj::read<Mode>(R"("album")"), Mode::Album);
    // A variant may also be given as an object with one key and a null value.
    EXPECT_EQ(*qj::read<Mode>(R"({"track":null})"), Mode::Track);
    // Names are matched with their case, so "Auto" is unknown although "auto" is a variant. The
    // message lists the names in declared order.
    auto e = qj::read<Mode>(R"("Auto")");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().reason, "unknown variant `Auto`, expected one of `off`, `track`, `album`, `auto`");
    EXPECT_EQ(qj::write(Mode::Off), "\"off\"");
}

namespace jtest {
// Holds one signed and one unsigned 64-bit field, so that both ends of each range can be tried.
// Both are defaulted, which lets every case give just one of them.
struct Wide {
    int64_t n = 0;
    uint64_t idx = 0;
};
constexpr auto json_record(qj::tag<Wide>) {
    return qj::record<Wide>("Wide", qj::defaulted("n", &Wide::n), qj::defaulted("idx", &Wide::idx));
}
struct Outer {
    std::string device;
    std::vector<Item> items;
};
constexpr auto json_record(qj::tag<Outer>) {
    return qj::record<Outer>("Outer", qj::required("device", &Outer::device), qj::required("items", &Outer::items));
}
}  // namespace jtest

// Integers beyond both 64-bit types turn into floats before the field sees them, so the reason
// speaks of a floating point. 9223372036854775808 is one past the int64_t maximum but still fits
// uint64_t, so it stays an integer and is refused for its value, not its type.
TEST(JsonRead, IntegerEdges) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"({"n":1.0})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"n":"12"})", "invalid type: string \"12\", expected i64"},
        {R"({"n":-9223372036854775809})", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {R"({"n":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"idx":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"idx":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"idx":true})", "invalid type: boolean `true`, expected u64"},
        {R"({"idx":[1]})", "invalid type: sequence, expected u64"},
        {R"({"idx":{}})", "invalid type: map, expected u64"},
    };
    for (const auto& c : cases) {
        auto r = qj::read<Wide>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().reason, c.reason) << c.text;
        // The same value read out of a JSON value gives the same reason, without position.
        auto v = qj::parse(c.text);
        ASSERT_TRUE(v) << c.text;
        // Each text is valid JSON, so parse accepts it and only the conversion to Wide fails.
        // Without a position the message is the bare reason, which lets both ways be compared with
        // one expected string.
        auto rv = qj::from_value<Wide>(*v);
        ASSERT_FALSE(rv);
        EXPECT_EQ(rv.error().message, c.reason);
    }
    auto ok = qj::read<Wide>(R"({"n":-9223372036854775808,"idx":18446744073709551615})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->n, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(ok->idx, std::numeric_limits<uint64_t>::max());
}

TEST(JsonRead, SkippedValuesAndTrailingText) {
    EXPECT_TRUE(qj::read<Item>("{\"id\":\"a\",\"x\":[{\"y\":{}},\"\\ud800\",-1.5e3]} \n\t\r"));
    // The list inside x is never closed, so "id" counts as its third element and the colon at
    // column 15 is where a comma or bracket was expected.
    auto bad = qj::read<Item>(R"({"x":[1,2,"id":"a"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "expected `,` or `]` at line 1 column 15");
    EXPECT_EQ(bad.error().category, qj::ErrorCategory::Syntax);
    auto eof = qj::read<Item>(R"({"id":"a","x":[)");
    ASSERT_FALSE(eof);
    // The category separates text that ends too early from text that is malformed, and both from
    // well-formed text that does not fit the record.
    EXPECT_EQ(eof.error().category, qj::ErrorCategory::Eof);
    auto data = qj::read<Item>(R"({"size":1})");
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().category, qj::ErrorCategory::Data);
}

// The path names the way from the outermost record to the failing value, with list indexes counted
// from 0. An error on the outermost record itself has an empty path, and with_path then gives the
// message alone.
TEST(JsonRead, ErrorPath) {
    auto r = qj::read<Outer>(R"({"device":"d","items":[{"id":"a"},{"id":"b"},{"id":"c","size":-1}]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, "items[2].size");
    EXPECT_EQ(r.error().with_path(), "items[2].size: invalid value: integer `-1`, expected u32 at line 1 column 64");
    auto top = qj::read<Outer>(R"({"device":"d"})");
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().with_path(), "missing field `items` at line 1 column 14");
    // In the array form the steps are positions instead of names: [1] is items, [0] its first
    // element, and [4] the flag, where 7 is no boolean.
    auto arr = qj::read<Outer>(R"(["d",[["a",1,"n",["t"],7]]])");
    ASSERT_FALSE(arr);
    EXPECT_EQ(arr.error().path, "[1][0][4]");
    auto v = qj::from_value<Outer>(*qj::parse(R"({"device":"d","items":[{"id":1}]})"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().with_path(), "items[0].id: invalid type: integer `1`, expected a string");
}

// An array read element by element gives what the whole read gives, and fails where it fails,
// with the same message and path; what came before the failure has been handed over.
TEST(JsonRead, EachElementOfAnArrayAsTheWholeReadGivesIt) {
    for (const char* text : {R"([{"id":"a","size":1},{"id":"b"}])", "[]", " [ {\"id\":\"a\"} ] ",
                             R"([{"id":"a"},{"id":"b","size":-1}])", R"([{"id":"a"},{"size":2}])", R"({"id":"a"})",
                             R"([{"id":"a"}] x)", R"([{"id":"a"},)", R"([{"id":"a"} {"id":"b"}])", "", "null"}) {
        // The whole read is the yardstick: whatever it gives for a text, the read by elements has
        // to match. The texts include an empty array, values that are no array, a bad element
        // after a good one, and faults after or between elements.
        const auto whole = qj::read<std::vector<Item>>(text);
        std::vector<std::string> each;
        const auto r =
            qj::read_each<Item>(text, [&](Item&& it) { each.push_back(it.id + ":" + std::to_string(it.size)); });
        // Success must agree first, because the branch below takes the error of both results, and
        // only a successful whole read has elements to compare.
        ASSERT_EQ(bool(r), bool(whole)) << text;
        if (!whole) {
            EXPECT_EQ(r.error().with_path(), whole.error().with_path()) << text;
            EXPECT_EQ(r.error().category, whole.error().category) << text;
            continue;
        }
        std::vector<std::string> expected;
        for (const Item& it : *whole) expected.push_back(it.id + ":" + std::to_string(it.size));
        EXPECT_EQ(each, expected) << text;
    }
}

TEST(JsonRead, StringsDecode) {
    auto r = qj::read<Item>(R"({"\u0069d":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->id, "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonWrite, Escapes) {
    EXPECT_EQ(qj::write(std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9")),
              "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
}

namespace {
// The escaped form one byte at a time, as the wire form has it.
std::string escaped_slowly(std::string_view s) {
    std::string out = "\"";
    // The bytes must be unsigned. As a signed char, 0xC3 would be negative, pass the test for
    // being below 0x20 and come out as an escape.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    // The escape takes six characters and the closing zero a seventh, so eight
                    // bytes are enough for any c below 0x20.
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}
}  // namespace

// Texts are scanned several bytes at a time: a byte to escape is found at every place of short
// and long texts, in strings and in keys, and the bytes beside the escaped ones stay as they are.
TEST(JsonWrite, EscapesAtEveryPlaceOfShortAndLongTexts) {
    // Besides bytes that need escaping, this holds their near neighbours that must not be escaped:
    // the space next to 0x1F, '!' and '#' around the quote, '[' and ']' around the backslash, and
    // bytes from 0x80 up.
    const unsigned char specials[] = {0x00, 0x01, 0x1f, '"', '\\', '\n', ' ', 0x7f,
                                      0x80, 0xc3, 0xff, '!', '#',  '[',  ']'};
    // The lengths lie on and around multiples of eight and around 60, so the special byte falls at
    // the start, at the end and on both sides of a block's edge.
    for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 59u, 60u, 61u, 62u, 100u}) {
        for (size_t at = 0; at < length; ++at) {
            for (unsigned char c : specials) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(c);
                // Puts a second special byte right after the first, varied by place and byte. For
                // a quote (34) at place 0 the index is 34 % 15 = 4, the backslash, so two escapes
                // stand side by side.
                if (at + 1 < length) text[at + 1] = static_cast<char>(specials[(at + c) % std::size(specials)]);
                const std::string want = escaped_slowly(text);
                ASSERT_EQ(qj::write(text), want) << length << " " << at << " " << int(c);
                // The same text as a key, placed second so that the comma before it and the colon
                // after it are checked together with the escaping.
                qj::Writer w;
                w.begin_object();
                w.key("x");
                w.integer(1);
                w.key(text);
                w.null();
                w.end_object();
                ASSERT_EQ(w.text(), "{\"x\":1," + want + ":null}") << length << " " << at << " " << int(c);
            }
        }
    }
}

// The writer makes room a piece at a time: a long list is the same text whether room was
// reserved, too little or not at all, and a look at the text midway changes nothing after it.
TEST(JsonWrite, LongTextsGrowAndStayWhole) {
    // The finished text is roughly half a megabyte: a reserve of 0 or 100 bytes must grow many
    // times, while 1 MiB holds it all from the start.
    for (size_t reserved : {0u, 100u, 1u << 20}) {
        qj::Writer w;
        w.reserve(reserved);
        std::string want = "[";
        w.begin_array();
        for (int i = 0; i < 6'000; ++i) {
            // Lengths run from 0 to 96 and repeat, so growth meets strings at changing offsets.
            // Every third string is all quotes and doubles when escaped: i = 3 gives three quotes,
            // written as six characters, while i = 4 gives "eeee".
            const std::string s(static_cast<size_t>(i % 97), static_cast<char>(i % 3 == 0 ? '"' : 'a' + i % 26));
            if (i) want += ",";
            want += "{\"n\":" + std::to_string(i) + ",\"s\":" + escaped_slowly(s) + "}";
            w.begin_object();
            w.key("n");
            w.integer(i);
            w.key("s");
            w.string(s);
            w.end_object();
            // The array is still open here, so the text has no closing bracket yet. Writing goes
            // on afterwards, and the final comparison shows that looking did not disturb the
            // writer.
            if (i == 1'777) {
                ASSERT_EQ(w.text(), want);
            }
        }
        w.end_array();
        want += "]";
        EXPECT_EQ(w.text(), want);
        EXPECT_EQ(w.take(), want);
    }
}

TEST(JsonWrite, QuotedTextsForPagesAndScripts) {
    // The writer's escaping on its own, and the script form that also escapes U+2028 and U+2029
    // (E2 80 A8, E2 80 A9) and nothing else: "</script>" and other E2 80 sequences stay.
    const std::string text = "a\"\\\n\x01</script>\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\x94\xe2\x80";
    EXPECT_EQ(qj::quoted(text), "\"a\\\"\\\\\\n\\u0001</script>\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\x94\xe2\x80\"");
    EXPECT_EQ(qj::script_quoted(text), "\"a\\\"\\\\\\n\\u0001</script>\\u2028|\\u2029|\xe2\x80\x94\xe2\x80\"");
    EXPECT_EQ(qj::quoted(""), "\"\"");
}

TEST(JsonWrite, AsciiOnlyTextsReadAsTheSameValue) {
    // Every character past ASCII as a \u escape, a pair for one past U+FFFF, U+FFFD for bytes
    // that are no UTF-8; whatever else the text holds stays as it was.
    const struct {
        std::string in, out;
    } cases[] = {
        {R"({"a":[1,2.5,null,"x\"y"]})", R"({"a":[1,2.5,null,"x\"y"]})"},
        {"[\"Caf\xc3\xa9\",\"\xe6\x9d\xb1\xe4\xba\xac\"]", R"(["Caf\u00e9","\u6771\u4eac"])"},
        {"\"\xf0\x9f\x98\x80!\"", R"("\ud83d\ude00!")"},
        {"\"a\xff\xe6\x9d\"", R"("a\ufffd\ufffd")"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string out = qj::ascii_only(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        // The empty text is no JSON and the parser refuses bytes that are not UTF-8, so these
        // cases are checked only by their output.
        if (c.in.empty() || c.in.find('\xff') != std::string::npos) continue;
        auto a = qj::parse(c.in), b = qj::parse(out);
        ASSERT_TRUE(a && b) << c.in;
        EXPECT_EQ(qj::print(*a), qj::print(*b)) << c.in;
    }
}

TEST(JsonRead, ArrayRunsCutBetweenElements) {
    // Each run read as an array of its own; together they are the whole array's elements.
    const struct {
        std::string text;
        size_t size;
        std::vector<std::string> runs;  // none: no array
    } cases[] = {
        {"[1,2,3,4]", 1, {"1", "2", "3", "4"}},
        {"[1,2,3,4]", 3, {"1,2", "3,4"}},
        {R"([{"a":"x,]\"y\\"},[1,[2,","]],"}{",3])", 1, {R"({"a":"x,]\"y\\"})", R"([1,[2,","]])", R"("}{")", "3"}},
        {" [ 1 , 2 ]\n", 100, {" 1 , 2 "}},
        {"[]", 8, {""}},
        {R"({"a":[1,2]})", 1, {}},
        {"[1,2", 1, {}},
        {R"([1,"2])", 1, {}},
        {"[1] 2", 1, {}},
    };
    for (const auto& c : cases) {
        // Each entry is the index of the comma or closing bracket that ends a run. For "[1,2,3,4]"
        // with size 3 the entries are 4 and 8: the comma at 2 comes after just one character, too
        // early to cut. Commas and brackets inside strings or nested containers do not count.
        const std::vector<size_t> ends = qj::array_runs(c.text, c.size);
        std::vector<std::string> runs;
        // The step reads the end of the run just used before moving k on, so the next run begins
        // one past its comma. With ends 4 and 8 the runs start at 1 and 5.
        for (size_t k = 0, begin = c.text.find('[') + 1; k < ends.size(); begin = ends[k++] + 1)
            runs.push_back(c.text.substr(begin, ends[k] - begin));
        EXPECT_EQ(runs, c.runs) << c.text;
        if (runs.empty()) continue;
        // Each run must parse alone once wrapped in brackets, and joining the runs with commas
        // must give back the same array. An empty array has one empty run, which makes "[]" again.
        std::string joined = "[";
        for (size_t k = 0; k < runs.size(); ++k) {
            auto one = qj::parse("[" + runs[k] + "]");
            ASSERT_TRUE(one) << runs[k];
            joined += (k ? "," : "") + runs[k];
        }
        EXPECT_EQ(qj::print(*qj::parse(joined + "]")), qj::print(*qj::parse(c.text))) << c.text;
    }
}

TEST(JsonWrite, TagFirstThenFields) {
    Item it;
    it.id = "x";
    qj::Writer w;
    w.begin_object();
    w.key("op");
    w.string("item");
    // write_fields adds only the members, with no braces, so the caller opens and closes the
    // object and can put its own keys first. The comma after "op" comes from the writer. The empty
    // note is still written as null, as its field has no omit_if_empty.
    qj::write_fields(w, it);
    w.end_object();
    EXPECT_EQ(w.text(), R"({"op":"item","id":"x","size":0,"note":null,"tags":[],"flag":false})");
}

// The spelling decides the kind: a fraction or an exponent makes a float, a minus sign an Int, and
// other integers are Uint. -0 becomes a float, since no integer can keep its sign. The kind shows
// again in print, where 1e2 comes out as 100.0.
TEST(JsonValue, NumbersKeepTheirKind) {
    auto v = qj::parse(R"([0,-0,7,-7,7.0,1e2,18446744073709551615,-9223372036854775808])");
    ASSERT_TRUE(v);
    const auto& a = v->as_array();
    EXPECT_EQ(a[0].kind(), qj::Value::Kind::Uint);
    EXPECT_EQ(a[1].kind(), qj::Value::Kind::Float);
    EXPECT_TRUE(std::signbit(a[1].as_float()));
    EXPECT_EQ(a[3].kind(), qj::Value::Kind::Int);
    EXPECT_EQ(a[4].kind(), qj::Value::Kind::Float);
    EXPECT_EQ(qj::print(*v), "[0,-0.0,7,-7,7.0,100.0,18446744073709551615,-9223372036854775808]");
}

namespace jtest {
struct Eq {
    bool enabled = false;
    float preamp_db = 0;
    std::array<float, 10> gains_db{};
};
constexpr auto json_record(qj::tag<Eq>) {
    return qj::record<Eq>("EqSettings", qj::required("enabled", &Eq::enabled),
                          qj::required("preamp_db", &Eq::preamp_db), qj::required("gains_db", &Eq::gains_db));
}
struct Prefs {
    std::string language = "system";
    uint32_t crossfade_ms = 0;
    Mode rg_mode = Mode::Auto;
    Eq eq;
    float volume = 0.8f;
    std::optional<std::string> account_token;
    std::vector<std::string> peers;
    qj::Value extra;
};
// optional_defaulted allows the array form to end before account_token, which a plain optional
// does not. All eight fields can therefore be missing from the end of an array or from an object.
constexpr auto json_record(qj::tag<Prefs>) {
    using namespace qj;
    return record<Prefs>("Prefs", defaulted("language", &Prefs::language),
                         defaulted("crossfade_ms", &Prefs::crossfade_ms), defaulted("rg_mode", &Prefs::rg_mode),
                         defaulted("eq", &Prefs::eq), defaulted("volume", &Prefs::volume),
                         optional_defaulted("account_token", &Prefs::account_token), defaulted("peers", &Prefs::peers),
                         defaulted("extra", &Prefs::extra));
}
}  // namespace jtest

// The record is written in declared order, unlike a printed Value. -3.5 and 0.8f are compared
// exactly after the round trip, so the short decimal texts must give back the very same floats.
TEST(JsonWrite, PrettyRecord) {
    Prefs p;
    p.eq.gains_db[1] = -3.5f;
    std::string text = qj::write(p, qj::Style::Pretty);
    EXPECT_EQ(text,
              "{\n  \"language\": \"system\",\n  \"crossfade_ms\": 0,\n  \"rg_mode\": \"auto\",\n"
              "  \"eq\": {\n    \"enabled\": false,\n    \"preamp_db\": 0.0,\n    \"gains_db\": [\n"
              "      0.0,\n      -3.5,\n      0.0,\n      0.0,\n      0.0,\n      0.0,\n      0.0,\n"
              "      0.0,\n      0.0,\n      0.0\n    ]\n  },\n  \"volume\": 0.8,\n"
              "  \"account_token\": null,\n  \"peers\": [],\n  \"extra\": null\n}");
    auto back = qj::read<Prefs>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->eq.gains_db[1], -3.5f);
    EXPECT_EQ(back->volume, 0.8f);
}

// A whole-valued 1500.0 is still refused for an integer field, while a float field takes an
// integer such as 0. A fixed-size array reports too few elements by their count, but an eleventh
// one only as trailing characters.
TEST(JsonRead, SettingsShapedRules) {
    struct Case {
        const char* text;
        const char* reason;
    } bad[] = {
        {R"({"eq":{"enabled":true}})", "missing field `preamp_db`"},
        {R"({"eq":{"enabled":true,"preamp_db":0,"gains_db":[1,2,3]}})",
         "invalid length 3, expected an array of length 10"},
        {R"({"eq":{"enabled":true,"preamp_db":0,"gains_db":[1,2,3,4,5,6,7,8,9,10,11]}})", "trailing characters"},
        {R"({"crossfade_ms":1500.0})", "invalid type: floating point `1500.0`, expected u32"},
        {R"({"language":null})", "invalid type: null, expected a string"},
        {R"({"language":"a","language":"b"})", "duplicate field `language`"},
        {R"({"volume":"x"})", "invalid type: string \"x\", expected f32"},
    };
    for (const auto& c : bad) {
        auto r = qj::read<Prefs>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().reason, c.reason) << c.text;
    }
    // Five of the eight fields by position, with the enum in its map form and Eq as a nested
    // array; the three left out are all defaulted. The volume is given as the integer 2 and stored
    // as 2.0f.
    auto ok = qj::read<Prefs>(R"(["fr",1500,{"album":null},[true,2,[0,1,2,3,4,5,6,7,8,9]],2])");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->language, "fr");
    EXPECT_EQ(ok->rg_mode, Mode::Album);
    EXPECT_EQ(ok->eq.gains_db[9], 9.0f);
    EXPECT_EQ(ok->volume, 2.0f);
    EXPECT_EQ(ok->peers.size(), 0u);
    // Record-level depth: the record is level 1, so 126 arrays inside a field make 127.
    auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(qj::read<Prefs>("{\"extra\":" + nest(126) + "}"));
    auto deep = qj::read<Prefs>("{\"extra\":" + nest(127) + "}");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().reason, "recursion limit exceeded");
}

namespace jtest {
// The example at the top of the header, as written there.
struct NowPlaying {
    std::string device;
    std::vector<std::string> queue;
    uint64_t index = 0;
    std::optional<std::string> title;
    std::string handoff_from;
};
constexpr auto json_record(quorvel::json::tag<NowPlaying>) {
    namespace j = quorvel::json;
    return j::record<NowPlaying>("NowPlaying", j::required("device", &NowPlaying::device),
                                 j::required("queue", &NowPlaying::queue), j::required("index", &NowPlaying::index),
                                 j::optional("title", &NowPlaying::title),
                                 j::defaulted("handoff_from", &NowPlaying::handoff_from).omit_if_empty());
}
}  // namespace jtest

// With several required fields missing, the first in declared order is reported, at the closing
// brace in column 2.
TEST(JsonRead, HeaderExample) {
    auto r = qj::read<NowPlaying>("{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "missing field `device` at line 1 column 2");
    auto ok = qj::read<NowPlaying>(R"({"device":"d","queue":[],"index":0,"title":null})");
    ASSERT_TRUE(ok);
    // The title read from null is an empty optional and is written as null again, while the empty
    // handoff_from is left out, so the text comes back unchanged.
    EXPECT_EQ(qj::write(*ok), R"({"device":"d","queue":[],"index":0,"title":null})");
}
