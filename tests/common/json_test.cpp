#include <gtest/gtest.h>

#include "common/json.hpp"

namespace zelmorant::json {
namespace {

TEST(JsonParse, StrictRules) {
    struct Case {
        std::string text;
        bool ok;
        std::string error_part;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"b":{"c":[1,2]}})", true, ""},
        {R"({"a":1,"a":2})", false, "duplicate field `a`"},
        {R"({"x":{"a":1,"a":1}})", false, "duplicate field `a`"},
        // the same key in sibling objects is fine
        {R"([{"a":1},{"a":2}])", true, ""},
        {R"({"a":{"k":1},"b":{"k":2}})", true, ""},
        {R"({"a":1,})", false, "invalid JSON"},
        {R"({"a":1} x)", false, "invalid JSON"},
        {"{\"a\":\"\xff\"}", false, "invalid JSON"},
        {"", false, "invalid JSON"},
        // a repeat deep inside arrays and objects, after many siblings
        {R"([{"a":[{},{},{"z":{"b":1,"c":2,"b":3}}]}])", false, "duplicate field `b`"},
        {R"({"a":[1,2],"b":null,"a":true})", false, "duplicate field `a`"},
        {"7", true, ""},
        {R"("text")", true, ""},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok && !r) {
            EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
        }
    }
}

// A NUL byte is no end of the text: before, between and after values and
// inside strings it fails with the parser's own error, naming its place.
TEST(JsonParse, ANulByteIsInvalidWhereverItStands) {
    using namespace std::string_literals;
    const std::string long_value(std::size_t{70} << 10, 'Q');
    struct Case {
        std::string text;
        std::string place;
    };
    const std::vector<Case> cases = {
        {"\0[1]"s, "line 1, column 1"},
        {"[1,\0 2]"s, "line 1, column 4"},
        {"{\"a\":\0 1}"s, "line 1, column 6"},
        {"[1]\0"s, "line 1, column 4"},
        {"[1]\0garbage"s, "line 1, column 4"},
        {"{\"a\":1}\0{\"a\":2}"s, "line 1, column 8"},
        {"[1]\n \0"s, "line 2, column 2"},
        {"[\"a\0b\"]"s, "line 1, column 4"},
        {"{\"k\0\":1}"s, "line 1, column 4"},
        // after a long literal, which is read apart from the parser
        {"[\"" + long_value + "\"]\0[2]"s, "column " + std::to_string(long_value.size() + 5)},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.text.substr(0, 40));
        const std::string& message = r.error().message();
        EXPECT_TRUE(message.starts_with("invalid JSON: ")) << message;
        EXPECT_NE(message.find(c.place), std::string::npos) << message;
        EXPECT_EQ(message.find("U+0001"), std::string::npos) << message;
        EXPECT_EQ(message.find("end of input;"), std::string::npos) << message;
    }
    // The same documents without the NUL and what follows it still read.
    EXPECT_EQ(parse("[1]").value(), Json::array({1}));
    EXPECT_EQ(parse("[\"a\\u0000b\"]").value()[0], "a\0b"s);
}

TEST(JsonParse, LargeContainersKeepEveryMember) {
    // One array of a million members and one object of 100k keys: the
    // reader's work grows with the text, so this ends well inside the
    // test's time-out.
    std::string array = "[";
    for (int i = 0; i < 1'000'000; ++i) array += i ? ",{}" : "{}";
    array += "]";
    auto a = parse(array);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 1'000'000u);

    std::string object = "{";
    for (int i = 0; i < 100'000; ++i)
        object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
    auto o = parse(object + "}");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->size(), 100'000u);
    EXPECT_EQ((*o)["k99999"][0], 99999);
    EXPECT_EQ(parse(object + ",\"k5\":0}").error().message(), "duplicate field `k5`");
}

TEST(JsonParse, DepthLimit) {
    std::string deep = std::string(64, '[') + std::string(64, ']');
    EXPECT_TRUE(parse(deep, 64).has_value());
    std::string deeper = std::string(65, '[') + std::string(65, ']');
    auto r = parse(deeper, 64);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "recursion limit exceeded");
    // far past the limit does not exhaust the stack
    std::string huge = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(parse(huge).has_value());
}

// Long string literals (an image's base64 text) are read apart from the
// parser; documents and errors are those of the parser reading them whole.
TEST(JsonParse, LongLiteralsReadAsTheParserReads) {
    auto run = [](char first, std::size_t size) {
        std::string s(size, 'A');
        s.front() = first;
        for (std::size_t i = 1; i < size; i += 61) s[i] = "+/=9z"[i % 5];
        return s;
    };
    const std::string a = run('a', 70'000), b = run('b', 200'000), edge = run('e', 64 * 1024);
    const std::string valid[] = {
        "{\"logo\":\"" + a + "\"}",
        "\"" + a + "\"",
        // long keys, two long values in a row, a long literal with an escape
        // or a non-ASCII character (the parser reads those), numbers after
        "[\"" + a + "\",\"" + b + "\",{\"" + b + "\":\"" + a + "\",\"k\":[1,2.5,null]},\"x\\n" + a + "\",\"\xc3\xa9" +
            b + "\",\"" + edge + "\",\"" + edge.substr(1) + "\",7]",
        " \t{\"a\":{\"b\":[\"" + b + "\"]},\"c\":\"\\\"" + a + "\"} \n",
    };
    for (const auto& text : valid) {
        auto r = parse(text);
        ASSERT_TRUE(r) << r.error().message().substr(0, 200);
        EXPECT_EQ(*r, Json::parse(text)) << text.substr(0, 40);
    }

    auto parser_error = [](const std::string& text) {
        try {
            (void)Json::parse(text);
        } catch (const Json::exception& e) {
            return std::string("invalid JSON: ") + e.what();
        }
        return std::string("no error");
    };
    // Faults after, inside and around a long literal tell their place in the
    // whole text.
    const std::string faulty[] = {
        "{\"a\":\"" + a + "\" x}",   "{\"a\":\"" + a + "\"} 1",       "{\"a\":\"" + a + "\",\"b\":\"" + b,
        "{\"a\":\"" + a + "\x01\"}", "[\"" + a + "\" \"" + b + "\"]", "{\"" + a + "\"}",
    };
    for (const auto& text : faulty) {
        auto r = parse(text);
        ASSERT_FALSE(r) << text.substr(text.size() - 20);
        EXPECT_EQ(r.error().message(), parser_error(text));
    }
    auto repeated = parse("{\"" + a + "\":1,\"k\":2,\"" + a + "\":3}");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(), "duplicate field `" + a + "`");
    auto deep = parse(std::string(65, '[') + "\"" + a + "\"" + std::string(65, ']'), 64);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(JsonIntegers, TypeAndRange) {
    auto v = [](const char* t) { return parse(t).value(); };
    EXPECT_EQ(as_integer<std::uint16_t>(v("80"), "u16").value(), 80);
    EXPECT_FALSE(as_integer<std::uint16_t>(v("80.0"), "u16").has_value());
    EXPECT_FALSE(as_integer<std::uint16_t>(v("\"80\""), "u16").has_value());
    EXPECT_FALSE(as_integer<std::uint16_t>(v("-1"), "u16").has_value());
    EXPECT_FALSE(as_integer<std::uint16_t>(v("70000"), "u16").has_value());
    EXPECT_FALSE(as_integer<std::uint16_t>(v("true"), "u16").has_value());
    EXPECT_EQ(as_integer<std::int64_t>(v("-9223372036854775808"), "i64").value(), INT64_MIN);
    EXPECT_FALSE(as_integer<std::int64_t>(v("9223372036854775808"), "i64").has_value());
    EXPECT_EQ(as_integer<std::uint64_t>(v("18446744073709551615"), "u64").value(), UINT64_MAX);
    auto e = as_integer<std::uint8_t>(v("1.5"), "u8");
    EXPECT_EQ(e.error().message(), "invalid type: floating point `1.5`, expected u8");
}

TEST(JsonRecord, ObjectAndArrayForms) {
    const std::initializer_list<std::string_view> fields = {"id", "name", "count", "note"};
    auto obj = parse(R"({"id":"a","name":"N","count":3,"extra":true})").value();
    auto arr = parse(R"(["a","N",3])").value();
    for (const auto* value : {&obj, &arr}) {
        auto r = Record::of(*value, "Thing", fields);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->string("id").value(), "a");
        EXPECT_EQ(r->integer<int>("count").value(), 3);
        EXPECT_FALSE(r->optional_string("note").value().has_value());
        EXPECT_FALSE(r->string("note").has_value());
    }
    auto too_long = parse(R"(["a","N",3,null,5])").value();
    EXPECT_FALSE(Record::of(too_long, "Thing", fields).has_value());
    auto scalar = parse("5").value();
    EXPECT_EQ(Record::of(scalar, "Thing", fields).error().message(),
              "invalid type: integer `5`, expected struct Thing");
}

TEST(JsonRecord, NullOnlyWhereOptional) {
    auto v = parse(R"({"id":null,"note":null,"count":"3"})").value();
    auto r = Record::of(v, "Thing", {"id", "note", "count"}).value();
    EXPECT_FALSE(r.string("id").has_value());
    EXPECT_TRUE(r.optional_string("note").has_value());
    auto c = r.integer<int>("count");
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "invalid type: string \"3\", expected i32 for field `count`");
    EXPECT_EQ(r.string("missing").error().message(), "missing field `missing`");
}

TEST(JsonDump, SortedAndFixedOrderCompact) {
    Json sorted = {{"b", 1}, {"a", {{"z", "é"}, {"y", nullptr}}}};
    EXPECT_EQ(dump(sorted), R"({"a":{"y":null,"z":"é"},"b":1})");
    OrderedJson fixed;
    fixed["nombre"] = "x";
    fixed["plataforma"] = "macos";
    fixed["a"] = 1;
    EXPECT_EQ(dump(fixed), R"({"nombre":"x","plataforma":"macos","a":1})");
    EXPECT_EQ(dump(Json("line\n\"q\"\x01")), R"("line\n\"q\"\u0001")");
}

}  // namespace
}  // namespace zelmorant::json
