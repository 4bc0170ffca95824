// The JSON reader, writer and outline, in-process: what is accepted, how values come back
// out, and the outline's length bound against the text actually written.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_serialization.h"

namespace kestrive::platform {
namespace {

using Json = nlohmann::json;

// A depth of 2 gives [[]].
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReading, AcceptsAndRefusesExactlyWhatTheLibraryParserDoes) {
    // The library parser is the reference for these texts. Despite its name, jsonObject also reads
    // a top-level array. The last text is 512 levels deep, the object included, which is the
    // deepest that is accepted.
    const std::vector<std::string> valid = {
        "{}",
        " [ ] ",
        "\xEF\xBB\xBF{\"after a byte-order mark\":true}",
        R"({"escapes":"\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\","nul":"\u0000"})",
        "{\"raw\":\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\"}",
        R"({"a":1,"a":{"b":2}})",
        R"({"a":{"x":1},"a":[2],"b":{"c":1,"c":null}})",
        R"([0,-0,-1,1.5,-2.5e-3,1E2,1e+2,18446744073709551615,-9223372036854775808,1e-400,0.1,123456789012345678])",
        R"({"":"","n":null,"t":true,"f":false,"nested":[[[]],{}]})",
        "{\"a\"\t:\r\n[1 ,2]\n}",
        "{\"deep\":" + nestedArrays(511) + "}",
    };
    for (const auto& text : valid) {
        SCOPED_TRACE(text);
        const auto read = jsonObject(text);
        ASSERT_TRUE(read);
        // The library's equality converts between number types, so 1 equals 1.0; comparing the
        // dumps as well catches a value stored under the wrong type.
        EXPECT_EQ(*read, Json::parse(text));
        EXPECT_EQ(read->dump(), Json::parse(text).dump());  // unsigned and signed integers kept apart
        // The outline must accept whatever the reader accepts, whether or not the text has a
        // member "a".
        EXPECT_TRUE(jsonOutline(text, "a"));
    }

    struct Refused {
        std::string text;
        // Top-level scalars are JSON, but no request; the library reads to a NUL byte only
        // and has no depth limit of its own.
        bool libraryAccepts;
    };
    // 0x7F is legal inside a JSON string, so in that case it is the 0x01 after it that must be
    // refused. The 512 arrays inside one more make 513 levels, one past the limit.
    const std::vector<Refused> refused = {
        {"", false},           {" ", false},          {"{", false},           {"}", false},
        {"[1,]", false},       {"{\"a\":1,}", false}, {"{\"a\"}", false},     {"{a:1}", false},
        {"[01]", false},       {"[1.]", false},       {"[.5]", false},        {"[-]", false},
        {"[1e]", false},       {"[+1]", false},       {"[tru]", false},       {"[nulll]", false},
        {"[1 2]", false},      {"{\"a\" 1}", false},  {"[\"open]", false},    {"[\"\\x\"]", false},
        {"[\"\\u12\"]", false},                       {"[\"\\ud800\"]", false},
        {"[\"\\udc00\"]", false},                     {"[\"\\ud800\\u0041\"]", false},
        {"[\"a\nb\"]", false},                        {"[\"\x7f\x01\"]", false},
        {"[\"\xff\"]", false}, {"[\"\xc0\xaf\"]", false},                     {"[\"\xed\xa0\x80\"]", false},
        {"[\"\xf4\x90\x80\x80\"]", false},            {"[\"\xe2\x80\"]", false},
        {"\xEF\xBB{}", false}, {"{}{}", false},       {"{} x", false},        {std::string("{}\0", 3), true},
        {std::string("{\"a\":\"x\0y\"}", 11), false}, {"[" + nestedArrays(512) + "]", true},
        {"42", true},          {"\"s\"", true},       {"null", true},
    };
    for (const auto& [text, libraryAccepts] : refused) {
        SCOPED_TRACE(text);
        // Checks the table itself, so that a difference between this reader and the library stays
        // a deliberate one.
        EXPECT_EQ(Json::accept(text), libraryAccepts);
        EXPECT_FALSE(jsonObject(text));
        EXPECT_FALSE(jsonOutline(text, "a"));
    }
}

TEST(JsonReading, NumbersBeyondEveryNumberTypeAreKeptAsWritten) {
    const std::string longInteger(400, '7');
    // The last two are one above the largest unsigned and one below the smallest signed 64-bit
    // integer. 1E+999 shows that the spelling is kept too, not just the value.
    const std::vector<std::string> numbers = {"1e400", "-1e400", "1E+999", "0.5e309", longInteger, "-" + longInteger,
                                              "18446744073709551616", "-9223372036854775809"};
    for (const auto& number : numbers) {
        SCOPED_TRACE(number);
        // The number stands both as a member and as an array element, since both places must keep
        // it.
        const auto read = jsonObject("{\"n\":" + number + ",\"m\":[" + number + "]}");
        ASSERT_TRUE(read);
        EXPECT_TRUE(isNumberText((*read)["n"]));
        EXPECT_FALSE((*read)["n"].is_number());
        // The text comes back without quotes, as a number. Members are written in key order, so m
        // precedes n although it was read second.
        EXPECT_EQ(jsonData(*read), "{\"m\":[" + number + "],\"n\":" + number + "}");
    }
    // Within range they are numbers, the nearest double where no integer type holds them.
    const auto edges = jsonObject("[18446744073709551615,-9223372036854775808,1e308,1e-400,-1e-400]");
    ASSERT_TRUE(edges);
    EXPECT_TRUE((*edges)[0].is_number_unsigned());
    EXPECT_TRUE((*edges)[1].is_number_integer());
    // Numbers too small for a double are not kept as text: they become zero, and the sign survives
    // as -0.
    EXPECT_EQ(jsonData(*edges), "[18446744073709551615,-9223372036854775808,1e+308,0,-0]");
}

TEST(JsonWriting, DoublesAreWrittenAsTheHostsWriterShowsThem) {
    struct Case {
        double value;
        const char* text;
    };
    // The texts are the shortest digits that read back to the same double. Whole numbers are
    // written out up to 2^54 here, while 2^55 already takes an exponent; small values change form
    // between 0.0001 and 1e-05, and an exponent has at least two digits. Infinity has no JSON form
    // and becomes null.
    const Case cases[] = {
        {100000.0, "100000"},
        {0.0001, "0.0001"},
        {1.5, "1.5"},
        {3.0, "3"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {123456.789, "123456.789"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e16, "10000000000000000"},
        {0x1p54, "18014398509481984"},
        {0x1p55, "3.602879701896397e+16"},
        {1e20, "1e+20"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {-0.000123, "-0.000123"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonData(Json::array({c.value})), std::string("[") + c.text + "]") << c.text;
        // Infinity is left out because null does not convert to a double. Zero and -0 compare
        // equal here, so only the text check above sees the sign.
        if (std::isfinite(c.value)) EXPECT_EQ(Json::parse(c.text).get<double>(), c.value) << c.text;
    }
}

TEST(JsonWriting, NestingToTheDepthLimitIsWrittenBack) {
    // The members are already in key order and without spaces, so the output can be compared with
    // the input itself. The object and its 511 arrays reach the limit of 512.
    const auto text = "{\"a\":" + nestedArrays(511) + ",\"b\":[{\"c\":[1,{}]}]}";
    const auto read = jsonObject(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(jsonData(*read), text);
}

TEST(JsonWriting, StringIntoAFixedBufferFitsOrGivesNothing) {
    // Twelve bytes hold ten plain characters and two quotes, with no room set aside for a
    // terminator. Eleven characters would need 13 bytes, and the lone lead byte is refused as
    // invalid UTF-8.
    char room[12];
    EXPECT_EQ(jsonStringInto(room, "a/b\"\n"), R"("a\/b\"\n")");
    EXPECT_EQ(jsonStringInto(room, "exactly10c"), "\"exactly10c\"");
    EXPECT_EQ(jsonStringInto(room, "eleven char"), "");
    EXPECT_EQ(jsonStringInto(room, "\xc3"), "");
}

TEST(JsonOutline, LengthIsTheWrittenTextsAndTheMemberIsTheLastString) {
    std::string wide = "{";
    // Names repeat after 25 members, so k0 first holds an empty string and later 25 letters; only
    // the later value may count towards the length.
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i % 25) + "\":\"" + std::string(i, 'v') + "\",";
    wide += "\"task\":\"wide\"}";
    // Wide enough for the index to grow several times, with repeats late and early.
    std::string wider = "{\"o\":{";
    // k0 to k1999 come twice and k0 a third time below, which leaves 3000 distinct members, with
    // [1,2] as the value that counts for k0.
    for (int i = 0; i < 5000; ++i) wider += "\"k" + std::to_string(i % 3000) + "\":" + std::to_string(i) + ",";
    wider += "\"k0\":[1,2]}}";
    struct Case {
        std::string text;
        std::optional<std::string> task;
    };
    // Only a member of the top-level object counts as the task, and only its last value: a number
    // or an object after a string leaves none.
    const std::vector<Case> cases = {
        {R"({"task":"answer"})", "answer"},
        {R"({"task":"\u0061nswer\/"})", "answer/"},
        {R"({"task":"answer","task":"segment"})", "segment"},
        {R"({"task":"answer","task":1})", std::nullopt},
        {R"({"task":"answer","task":{"task":"x"}})", std::nullopt},
        {R"({"task":["answer"],"task":"day-summary"})", "day-summary"},
        {R"({"x":{"task":"answer"}})", std::nullopt},
        {R"([{"task":"answer"}])", std::nullopt},
        // A shadowed member does not count, whatever it held.
        {R"({"log":")" + std::string(5000, 'x') + R"(","log":"short","log2":[1,2],"log2":{}})", std::nullopt},
        {R"({"a":{"b":[1,{"c":1,"c":[2,3],"d":"\u0041\u00e9\/\n\u0001"}],"b":0.5},"a":{"b":[1e400,-0.0,1e20]}})",
         std::nullopt},
        {R"({"n":[0,-0,-1,18446744073709551615,12.5,1e-5,100000.0,0.0001,1E2],"s":"\"\\\b\f\r\t"})", std::nullopt},
        {"{\"deep\":" + nestedArrays(511) + "}", std::nullopt},
        {wide, "wide"},
        {wider, std::nullopt},
    };
    for (const auto& c : cases) {
        // Some of these texts run to many kilobytes, so the trace is cut short.
        SCOPED_TRACE(c.text.substr(0, 120));
        const auto outline = jsonOutline(c.text, "task");
        ASSERT_TRUE(outline);
        // The length must match the written text exactly, not merely stay below it. Rewritten
        // numbers count too: 1e-5 grows to 1e-05, and 100000.0 shrinks to 100000.
        EXPECT_EQ(outline->compactBytesAtLeast, jsonData(*jsonObject(c.text))->size());
        EXPECT_EQ(outline->stringMember, c.task);
        // Works because no text in the table starts with white space.
        EXPECT_EQ(outline->isObject, c.text[0] == '{');
    }
}

}  // namespace
}  // namespace kestrive::platform
