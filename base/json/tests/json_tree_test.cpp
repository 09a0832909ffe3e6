// The tree a text is read into: members in byte order with the last of equal keys kept, nested
// containers built while others are open, strings scanned several bytes at a time, and the
// object type's own map-like operations.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"

namespace qj = quorvel::json;

TEST(JsonTree, ObjectsComeOutInByteOrderWithTheLastDuplicate) {
    struct Case {
        std::string text, printed;
    } cases[] = {
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"({"k":[1,2],"k":{"y":1,"x":[{"b":0,"a":0}]}})", R"({"k":{"x":[{"a":0,"b":0}],"y":1}})"},
        {R"({"ab":1,"a":2,"":3,"a":4})", R"({"":3,"a":4,"ab":1})"},
        {R"({"z":{"y":[1,{"x":2,"a":[]}],"b":"s"},"a":[[],[{}],{"q":null}]})",
         R"({"a":[[],[{}],{"q":null}],"z":{"b":"s","y":[1,{"a":[],"x":2}]}})"},
        // A key decoded into the scratch buffer, then a value decoded there too.
        {R"({"\u0063":"\u0064","\u0061":"\u0062"})", R"({"a":"b","c":"d"})"},
        {R"([{"b":1,"a":1},{"d":1,"c":1},[{"f":1,"e":1}]])", R"([{"a":1,"b":1},{"c":1,"d":1},[{"e":1,"f":1}]])"},
    };
    for (const auto& c : cases) {
        auto v = qj::parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().message;
        EXPECT_EQ(qj::print(*v), c.printed) << c.text;
    }
    // Many keys in falling order, each given twice: one member each, the second value.
    std::string text = "{";
    for (int i = 99; i >= 0; --i) text += "\"k" + std::to_string(1000 + i) + "\":" + std::to_string(i) + ",";
    for (int i = 99; i >= 0; --i)
        text += "\"k" + std::to_string(1000 + i) + "\":" + std::to_string(i + 500) + (i ? "," : "}");
    auto v = qj::parse(text);
    ASSERT_TRUE(v);
    const auto& o = v->as_object();
    ASSERT_EQ(o.size(), 100u);
    int expect = 1000;
    for (const auto& [k, x] : o) {
        EXPECT_EQ(k, "k" + std::to_string(expect));
        EXPECT_EQ(x.as_unsigned(), static_cast<uint64_t>(expect - 1000 + 500));
        ++expect;
    }
}

TEST(JsonTree, NestingLimitAndErrorsInsideContainers) {
    std::string deep_objects;
    for (int i = 0; i < 127; ++i) deep_objects += "{\"a\":";
    EXPECT_TRUE(qj::parse(deep_objects + "1" + std::string(127, '}')));
    auto r = qj::parse("{\"a\":" + deep_objects + "1" + std::string(128, '}'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 636");
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"a":[1,{"b":[true,]}]})", "trailing comma at line 1 column 20"},
        {R"([{"a":1},{"b":2,}])", "trailing comma at line 1 column 17"},
        {R"([[[1,2],[3,4]],[5,)", "EOF while parsing a value at line 1 column 18"},
        {"{\"a\":{\"b\":[\"x\xff\"]}}", "invalid unicode code point at line 1 column 14"},
        {R"({"a":{"b":1}"c":2})", "expected `,` or `}` at line 1 column 13"},
        {R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto e = qj::parse(c.text);
        ASSERT_FALSE(e) << c.text;
        EXPECT_EQ(e.error().message, c.message) << c.text;
    }
}

// A quote, an escape, a control character or a byte above 0x7F at every place in the first
// eight-byte blocks of a string ends the plain run there.
TEST(JsonTree, StringsStopAtEverySpecialByte) {
    for (size_t n = 0; n < 20; ++n) {
        const std::string run(n, 'a');
        const std::string tail(n % 3, 'b');
        auto escaped = qj::parse("\"" + run + "\\n" + tail + "\"");
        ASSERT_TRUE(escaped) << n;
        EXPECT_EQ(escaped->as_string(), run + "\n" + tail);
        auto accented = qj::parse("\"" + run + "\xc3\xa9" + tail + "\"");
        ASSERT_TRUE(accented) << n;
        EXPECT_EQ(accented->as_string(), run + "\xc3\xa9" + tail);
        auto del = qj::parse("\"" + run + "\x7f" + tail + "\"");
        ASSERT_TRUE(del) << n;
        EXPECT_EQ(del->as_string(), run + "\x7f" + tail);
        const std::string column = std::to_string(n + 2);
        auto control = qj::parse("\"" + run + "\x1f" + tail + "\"");
        ASSERT_FALSE(control) << n;
        EXPECT_EQ(control.error().message,
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
        auto invalid = qj::parse("\"" + run + "\x80" + tail + "\"");
        ASSERT_FALSE(invalid) << n;
        EXPECT_EQ(invalid.error().message, "invalid unicode code point at line 1 column " + column);
        auto unterminated = qj::parse("\"" + run);
        ASSERT_FALSE(unterminated) << n;
        EXPECT_EQ(unterminated.error().message, "EOF while parsing a string at line 1 column " + std::to_string(n + 1));
    }
}

TEST(JsonTree, ObjectReadsLikeAMap) {
    qj::Value::Object o{{"b", 1}, {"a", 2}, {"b", 3}};  // as a map's: the first "b" is kept
    EXPECT_EQ(qj::print(qj::Value(o)), R"({"a":2,"b":1})");
    EXPECT_FALSE(o.emplace("a", 9).second);
    EXPECT_EQ(o.at("a"), qj::Value(2));
    EXPECT_TRUE(o.emplace("c", "x").second);
    EXPECT_FALSE(o.insert_or_assign("c", o.at("a")).second);  // a value taken from the object itself
    EXPECT_TRUE(o.insert_or_assign("0", o.at("b")).second);
    o["ab"] = true;
    EXPECT_EQ(qj::print(qj::Value(o)), R"({"0":1,"a":2,"ab":true,"b":1,"c":2})");
    EXPECT_TRUE(o.contains("ab"));
    EXPECT_EQ(o.count("zz"), 0u);
    EXPECT_EQ(o.erase("ab"), 1u);
    EXPECT_EQ(o.erase("ab"), 0u);
    EXPECT_TRUE(o.find("ab") == o.end());
    EXPECT_THROW((void)o.at("ab"), std::out_of_range);
    EXPECT_EQ(o.size(), 4u);
    qj::Value v;
    v["z"]["y"] = 1;
    v["a"] = qj::Value::array();
    v["a"].push_back("s");
    EXPECT_EQ(qj::print(v), R"({"a":["s"],"z":{"y":1}})");
    EXPECT_EQ(v, *qj::parse(R"({"z":{"y":1},"a":["s"]})"));
    EXPECT_NE(v, *qj::parse(R"({"z":{"y":1},"a":["t"]})"));
}

// Decimals take a short way when one rounding gives their value: every such text, and the
// ones just past its limits (20 digits, 2^53 + 1, powers beyond 1e22, four exponent digits),
// reads as the full conversion reads it, bit for bit.
TEST(JsonTree, DecimalsReadAsTheFullConversion) {
    std::vector<std::string> texts = {
        "0.0",
        "-0.0",
        "0.1",
        "-6.48",
        "1e22",
        "1e23",
        "9007199254740992.0",
        "9007199254740993.0",
        "9007199254740993e-5",
        "1.7976931348623157e308",
        "5e-324",
        "2.2250738585072014e-308",
        "1234567890123456789.0",
        "12345678901234567890.0",
        "0.30000000000000004",
        "1E+2",
        "1e-22",
        "1e-23",
        "123456789e-22",
        "4.9e-1000",
        "1.5e0300",
        "-0.000123",
        "0e999",
        "3.14159265358979323846",
        "2e00000000000000000000005",
        "7.25e-4000000000000000000000",
        "1e-99999999999",
    };
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string t = rng() % 2 ? "-" : "";
        t += std::to_string(rng() % 10'000'000'000'000'000'000ull >> (rng() % 64));
        if (rng() % 2) t += "." + std::to_string(rng() % 1'000'000'000ull);
        if (rng() % 3 == 0) t += std::string(rng() % 2 ? "e" : "E-") + std::to_string(rng() % 40);
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        auto v = qj::parse(t);
        ASSERT_TRUE(v) << t << ": " << v.error().message;
        if (!v->is_number() || v->kind() != qj::Value::Kind::Float) continue;  // integers keep their kind
        double want = 0;
        std::from_chars(t.data(), t.data() + t.size(), want);
        EXPECT_EQ(std::bit_cast<uint64_t>(v->as_float()), std::bit_cast<uint64_t>(want)) << t;
    }
}

// A parsed tree's object blocks share chunks: parts moved out of it, copied, changed or left
// alone outlive the tree they came from, each on its own, and may be let go on another thread.
TEST(JsonTree, PartsOutliveTheTreeTheyCameFrom) {
    std::string text = "{\"items\":[";
    for (int i = 0; i < 3000; ++i)
        text += std::string(i ? "," : "") + "{\"n\":" + std::to_string(i) + ",\"name\":\"item number " +
                std::to_string(i) + "\",\"sub\":{\"b\":[" + std::to_string(i) + "],\"a\":true}}";
    text += "],\"z\":{\"k\":1}}";
    std::vector<qj::Value> kept;
    qj::Value copy, grown;
    {
        auto v = qj::parse(text);
        ASSERT_TRUE(v);
        auto& items = v->as_object().at("items").as_array();
        kept.push_back(std::move(items[0]));  // moved out
        kept.push_back(items[2999]);          // copied
        grown = std::move(items[1500]);
        for (int i = 0; i < 40; ++i) grown["k" + std::to_string(i)] = i;  // grows out of its block
        grown.as_object().erase("name");
        copy = *v;
    }
    EXPECT_EQ(qj::print(kept[0]), R"({"n":0,"name":"item number 0","sub":{"a":true,"b":[0]}})");
    EXPECT_EQ(qj::print(kept[1]), R"({"n":2999,"name":"item number 2999","sub":{"a":true,"b":[2999]}})");
    EXPECT_EQ(grown.as_object().size(), 42u);
    EXPECT_EQ(qj::print(grown["sub"]), R"({"a":true,"b":[1500]})");
    EXPECT_EQ(copy.as_object().at("items").as_array().size(), 3000u);
    std::thread([moved = std::move(copy)]() mutable { moved = qj::Value(); }).join();
    // Parts of one tree, their blocks in the same chunks, let go on several threads at once.
    auto v = qj::parse(text);
    ASSERT_TRUE(v);
    std::vector<std::vector<qj::Value>> parts(4);
    auto& items = v->as_object().at("items").as_array();
    for (size_t i = 0; i < items.size(); ++i) parts[i % 4].push_back(std::move(items[i]));
    v = qj::Value();
    std::vector<std::thread> threads;
    for (size_t p = 0; p < parts.size(); ++p)
        threads.emplace_back([&parts, p] {
            for (size_t i = 0; i < parts[p].size(); ++i) EXPECT_EQ(parts[p][i].find("n")->as_unsigned(), i * 4 + p);
            parts[p].clear();
        });
    for (auto& t : threads) t.join();
}
