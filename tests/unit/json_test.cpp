/*
 * Checks the JSON helpers: writing values as text, parsing a first value or a whole text, and
 * reading object members by name. Each test hands over literal input and compares the text or the
 * success flag; the tests share no state.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace velkar::util;

// A plain object keeps the order of insertion, so z stays before a. The sorting helpers go by byte
// value, which puts B before a, and sortKeysDeep reaches nested objects too.
TEST(Json, WriterEscapesAndOrders) {
    json::object o;
    o.emplace("z", "<a & b>\n\"q\"");
    o.emplace("a", 1);
    EXPECT_EQ(toJson(o), R"({"z":"\u003ca \u0026 b\u003e\n\"q\"","a":1})");
    EXPECT_EQ(toJson(sortedObject({{"b", 1}, {"a", 2}, {"B", 3}})), R"({"B":3,"a":2,"b":1})");
    EXPECT_EQ(toJson(sortKeysDeep(json::value{{"y", json::value{{"d", 1}, {"c", 2}}}, {"x", nullptr}})),
              R"({"x":null,"y":{"c":2,"d":1}})");
    // Invalid UTF-8 never reaches a browser as is.
    EXPECT_EQ(toJson(json::string("a\xff")), R"("a\ufffd")");
}

// Whole numbers get no decimal point, and an exponent has a sign but no padding: 1e-7, not 1e-07.
TEST(Json, NumbersInShortestPlainForm) {
    struct Case {
        double in;
        const char* out;
    };
    for (auto c : std::vector<Case>{{0, "0"},
                                    {1.5, "1.5"},
                                    {1700000000, "1700000000"},
                                    {59.9, "59.9"},
                                    {1e21, "1e+21"},
                                    {1e-7, "1e-7"},
                                    {0.1, "0.1"}}) {
        EXPECT_EQ(toJson(json::value(c.in)), c.out) << c.in;
    }
}

TEST(Json, IndentedLayout) {
    json::object o;
    o.emplace("list", json::array{"a", "b"});
    o.emplace("empty", json::array{});
    o.emplace("obj", json::object{});
    EXPECT_EQ(toJsonIndented(o), "{\n  \"list\": [\n    \"a\",\n    \"b\"\n  ],\n  \"empty\": [],\n  \"obj\": {}\n}");
}

TEST(Json, FirstValueOnly) {
    struct Case {
        const char* text;
        bool ok;
        const char* value;
    };
    for (auto c : std::vector<Case>{
             {"{\"a\":1} trailing garbage", true, R"({"a":1})"},
             {"[1,2][3]", true, "[1,2]"},
             {"  null  ", true, "null"},
             {"12 34", true, "12"},
             {"", false, ""},
             {"   ", false, ""},
             {"{\"a\":", false, ""},
             {"nope", false, ""},
         }) {
        auto v = parseFirstValue(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        // A refused text has no value to compare.
        if (v && c.ok) {
            EXPECT_EQ(toJson(*v), c.value) << c.text;
        }
    }
    EXPECT_EQ(parseFirstValue("").error().text(), "unexpected end of JSON input");
    // Deep nesting is refused, not a crash.
    EXPECT_FALSE(parseFirstValue(std::string(100000, '[')));
    // parseFirstValue would stop after the first {}; parseWhole refuses what follows it.
    EXPECT_FALSE(parseWhole("{} {}"));
}

TEST(Json, MemberLookupExactThenCaseInsensitive) {
    auto v = parseWhole(R"({"Enabled": false, "enabled": true, "SERIES": ["x"]})");
    ASSERT_TRUE(v);
    const auto& o = v->get_object();
    bool b = false;
    // "Enabled" comes first and is false, so true proves that the exact name wins.
    EXPECT_TRUE(readBool(o, "enabled", b));
    EXPECT_TRUE(b);
    std::vector<std::string> s;
    EXPECT_TRUE(readStringList(o, "series", s));
    EXPECT_EQ(s, std::vector<std::string>{"x"});
    std::string str;
    EXPECT_FALSE(readString(o, "enabled", str));  // wrong type
    // A missing member is no failure; false is kept for a wrong type.
    EXPECT_TRUE(readString(o, "missing", str));
}
