/*
 * Tests the table-driven JSON record reader. A fixed array of fields, each a key, a kind and an
 * optional required flag, drives read_record. It accepts either an object keyed by name or an
 * array by position and yields a Record whose slots take<T> reads by index in table order.
 * Failures carry a message, line and column, which text() joins. quote is checked against exact
 * strings and by feeding its output back through the reader.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/json.hpp"

namespace lumexa {
namespace {

using JsonKind = json::Kind;
using json::TextMap;

// One field of every kind, one of them required, so each rule shows on its own.
constexpr std::array<json::Field, 4> sample_fields{{
    {"name", JsonKind::text, true},
    {"tags", JsonKind::text_map},
    {"port", JsonKind::u16},
    {"size", JsonKind::u64},
}};

// The record name given here appears in top-level type errors as "expected struct Sample".
std::expected<json::Record, json::Error> read(std::string_view input) {
    return json::read_record(input, "Sample", sample_fields);
}

// Mirrors sample_fields slot by slot; a missing or null field stays empty.
struct Sample {
    std::optional<std::string> name = {};
    std::optional<TextMap> tags = {};
    std::optional<std::uint16_t> port = {};
    std::optional<std::uint64_t> size = {};
    bool operator==(const Sample&) const = default;
};

// On a refused input it records a non-fatal failure and returns an empty Sample. The indices 0 to
// 3 must follow the order of sample_fields.
Sample read_sample(std::string_view input) {
    auto record = read(input);
    EXPECT_TRUE(record.has_value()) << input << " -> " << record.error().text();
    if (!record) return {};
    return {json::take<std::string>(*record, 0), json::take<TextMap>(*record, 1), json::take<std::uint16_t>(*record, 2),
            json::take<std::uint64_t>(*record, 3)};
}

TEST(JsonRecord, ObjectAndArrayFormsGiveTheSameRecord) {
    Sample full{"n", TextMap{{"a", "1"}, {"b", "2"}}, 8080, 1700000000};
    EXPECT_EQ(read_sample(R"({"name": "n", "tags": {"a": "1", "b": "2"}, "port": 8080, "size": 1700000000})"), full);
    // The array form is positional, and the reordered keys inside tags still compare equal as a
    // map.
    EXPECT_EQ(read_sample(R"(["n", {"b": "2", "a": "1"}, 8080, 1700000000])"), full);
    // Key order in an object is free.
    EXPECT_EQ(read_sample(R"({"size": 1700000000, "port": 8080, "tags": {"a": "1", "b": "2"}, "name": "n"})"), full);
}

struct GoodCase {
    const char* what;
    const char* input;
    Sample expected;
};

// Highlights: an unknown key is skipped whole, so a known name nested inside it is never read as
// that field. Unknown keys may repeat, but a repeated key inside a map keeps its last value. Both
// integer kinds accept 0 and their maximum, and a surrogate-pair escape decodes to four UTF-8
// bytes.
TEST(JsonRecord, AcceptedInputs) {
    const GoodCase cases[] = {
        {"null and missing leave optional fields absent", R"({"name": "n", "tags": null, "port": null})", {"n"}},
        {"a short array leaves trailing fields absent", R"(["n", null, 1])", {"n", {}, 1}},
        {"JSON whitespace around the value", " \t\r\n{\"name\": \"n\"}\r\n\t ", {"n"}},
        {"unknown keys are skipped whatever their value",
         R"({"x": [1, {"y": [true, null, -2.5e3]}, "s"], "name": "n", "z": {}, "w": -7})",
         {"n"}},
        {"a known name inside a skipped value is not that field",
         R"({"x": {"port": "not a port", "name": [1]}, "name": "n", "port": 1})",
         {"n", {}, 1}},
        {"an unknown key may repeat", R"({"x": 1, "x": 2, "name": "n"})", {"n"}},
        {"a map keeps the last value of a repeated key",
         R"({"name": "n", "tags": {"a": "1", "a": "2"}})",
         {"n", TextMap{{"a", "2"}}}},
        {"an empty map", R"({"name": "n", "tags": {}})", {"n", TextMap{}}},
        {"the ends of the integer ranges",
         R"({"name": "n", "port": 65535, "size": 18446744073709551615})",
         {"n", {}, 65535, 18446744073709551615ull}},
        {"zero", R"({"name": "n", "port": 0, "size": 0})", {"n", {}, 0, 0}},
        {"escapes and UTF-8 in texts",
         R"({"name": "a\"b\\c\n\u00e9\ud83d\ude00 é"})",
         {"a\"b\\c\n\xc3\xa9\xf0\x9f\x98\x80 \xc3\xa9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_sample(c.input), c.expected) << c.what;
}

// An object field is checked as JSON and kept as its own text, for a reader of its own.
TEST(JsonRecord, AnObjectFieldIsKeptAsItsText) {
    // An object-kind field is checked as JSON and handed back as its raw text.
    constexpr std::array<json::Field, 2> fields{{{"entry", JsonKind::object}, {"name", JsonKind::text}}};
    // The quoted "}" inside a string shows the kept text spans the whole value, not up to the
    // first closing brace.
    const std::string inner = R"({"a": [1, {"b": "}"}], "c": {"d": null}})";
    // Object form, array form, and an object whose unknown key holds a nested "entry" that must
    // not count.
    for (const std::string& input : {R"({"entry": )" + inner + R"(, "name": "n"})", "[" + inner + R"(, "n"])",
                                     R"({"name": "n", "x": {"entry": 1}, "entry": )" + inner + "}"}) {
        SCOPED_TRACE(input);
        auto record = json::read_record(input, "Holder", fields);
        ASSERT_TRUE(record.has_value()) << record.error().text();
        EXPECT_EQ(json::take<std::string>(*record, 0), inner);
        EXPECT_EQ(json::take<std::string>(*record, 1), "n");
    }
    // A non-object value is refused with its position, and a second "entry" is refused as a
    // duplicate.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"entry": "x"})", "invalid type: string \"x\", expected an object at line 1 column 13"},
        {R"({"entry": [1]})", "invalid type: sequence, expected an object at line 1 column 11"},
        {R"({"entry": {}, "entry": {}})", "duplicate field `entry` at line 1 column 21"},
    };
    for (const auto& [input, text] : refused) {
        auto record = json::read_record(input, "Holder", fields);
        ASSERT_FALSE(record.has_value()) << input;
        EXPECT_EQ(record.error().text(), text);
    }
    // Broken JSON inside the object field is refused too.
    EXPECT_FALSE(json::read_record(R"({"entry": {"a": }})", "Holder", fields).has_value());
}

struct BadCase {
    const char* input;
    std::string message;  // the whole message, or its start for the parser's own texts
    std::size_t line;
    std::size_t column;
};

// Columns are 1-based and point at the last character read. For {"port": 65536} column 14 is the
// final digit; for a duplicate "port" column 18 is the closing quote of the second key; empty
// input gives column 0. -0 and floats are refused for u16. 18446744073709551616 is read as
// floating point, and a null required field is a type error, not a missing one.
TEST(JsonRecord, RefusedInputsSayWhyAndWhere) {
    const BadCase cases[] = {
        // The top-level value names the record.
        {R"("x")", "invalid type: string \"x\", expected struct Sample", 1, 3},
        {"null", "invalid type: null, expected struct Sample", 1, 4},
        {"7", "invalid type: integer `7`, expected struct Sample", 1, 1},
        {" false", "invalid type: boolean `false`, expected struct Sample", 1, 6},
        // Known keys once only.
        {R"({"port": 1, "port": 2})", "duplicate field `port`", 1, 18},
        {R"({"name": "n", "tags": {}, "tags": {}})", "duplicate field `tags`", 1, 32},
        // Integers by kind and range.
        {R"({"port": 65536})", "invalid value: integer `65536`, expected u16", 1, 14},
        {R"({"port": -1})", "invalid value: integer `-1`, expected u16", 1, 11},
        {R"({"port": -0})", "invalid value: integer `-0`, expected u16", 1, 11},
        {R"({"port": 8080.0})", "invalid type: floating point `8080.0`, expected u16", 1, 15},
        {R"({"port": 1e3})", "invalid type: floating point `1e3`, expected u16", 1, 12},
        {R"({"port": "8080"})", "invalid type: string \"8080\", expected u16", 1, 15},
        {R"({"size": -5})", "invalid value: integer `-5`, expected u64", 1, 11},
        {R"({"size": 18446744073709551616})", "invalid type: floating point `18446744073709551616`, expected u64", 1,
         29},
        // Texts and maps.
        {R"({"name": 5})", "invalid type: integer `5`, expected a string", 1, 10},
        {R"({"name": ["n"]})", "invalid type: sequence, expected a string", 1, 10},
        {R"({"name": "n", "tags": []})", "invalid type: sequence, expected a map", 1, 23},
        {R"({"name": "n", "tags": "a"})", "invalid type: string \"a\", expected a map", 1, 25},
        {R"({"name": "n", "tags": {"a": 1}})", "invalid type: integer `1`, expected a string", 1, 29},
        {R"({"name": "n", "tags": {"a": {}}})", "invalid type: map, expected a string", 1, 29},
        {R"({"name": "n", "tags": {"a": null}})", "invalid type: null, expected a string", 1, 32},
        // Required fields.
        {"{}", "missing field `name`", 1, 2},
        {"[]", "missing field `name`", 1, 2},
        {R"({"name": null})", "invalid type: null, expected a string", 1, 13},
        // Shape.
        {R"(["n", null, null, null, 1])", "too many elements, expected struct Sample with 4 elements", 1, 25},
        // Positions count lines.
        {"{\n  \"name\": \"n\",\n  \"port\": true\n}", "invalid type: boolean `true`, expected u16", 3, 14},
        // Syntax, from the parser.
        {"", "syntax error", 1, 0},
        {"   ", "syntax error", 1, 3},
        {R"({"name": "n"} x)", "syntax error", 1, 15},
        {R"({"name": "n"}{})", "syntax error", 1, 14},
        {R"({"name": "n",})", "syntax error", 1, 14},
        {R"({"x": [1, {"y": tru}], "name": "n"})", "syntax error", 1, 20},
        {"{\"name\": \"\xff\"}", "syntax error", 1, 11},
        {"{\"name\": \"a\nb\"}", "syntax error", 2, 0},
        {R"({"name": "n", "size": 1e999})", "number overflow", 1, 27},
        {"\xEF\xBB\xBF{\"name\": \"n\"}", "syntax error", 1, 1},
        {"{\"name\": \"n\"} // note", "syntax error", 1, 15},
    };
    for (const auto& c : cases) {
        auto record = read(c.input);
        ASSERT_FALSE(record.has_value()) << c.input;
        const auto& error = record.error();
        // Parser messages may go on past the expected words, so only the start is compared.
        EXPECT_TRUE(error.message.starts_with(c.message)) << c.input << " -> " << error.message;
        EXPECT_EQ(std::pair(error.line, error.column), std::pair(c.line, c.column))
            << c.input << " -> " << error.text();
    }
}

// The parser underneath takes a NUL byte for the end of the text; the reader does not.
TEST(JsonRecord, ANulByteAfterTheValueIsRefusedWhereItIs) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL in each std::string; a plain literal would end at it.
    const std::string inputs[] = {
        "{\"name\": \"n\", \"port\": 8765}\0trailing garbage {]"s,
        "{\"name\": \"n\", \"port\": 8765}\0"s,
        "[\"n\", null, 1]  \0"s,
        "{\"name\": \"n\"}\n\0\n"s,
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(::testing::PrintToString(input));
        auto record = read(input);
        ASSERT_FALSE(record.has_value());
        EXPECT_TRUE(record.error().message.starts_with("syntax error")) << record.error().message;
        const auto nul = input.find('\0');
        const auto line_start = input.rfind('\n', nul);
        // Expected column of the NUL: index plus one on the first line, otherwise its distance
        // from the previous line feed. In "{\"name\": \"n\"}\n\0\n" the NUL sits at index 14 and
        // the line feed at 13, giving column 1.
        EXPECT_EQ(record.error().column, line_start == std::string::npos ? nul + 1 : nul - line_start);
    }
    // Inside a string a NUL byte was always an error.
    EXPECT_FALSE(read("{\"name\": \"a\0b\"}"s).has_value());
}

TEST(JsonRecord, ErrorTextCarriesThePosition) {
    auto record = read(R"({"port": 1, "port": 2})");
    ASSERT_FALSE(record.has_value());
    // text() appends " at line L column C" to the message.
    EXPECT_EQ(record.error().text(), "duplicate field `port` at line 1 column 18");
}

TEST(JsonRecord, DeepNestingInsideASkippedValue) {
    std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // 10000 nested arrays under an unknown key are still skipped, and the record reads normally.
    EXPECT_EQ(read_sample(R"({"name": "n", "x": )" + deep + "}"), Sample{"n"});
}

TEST(JsonQuote, EscapesOnlyWhatJsonRequires) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/\x7f", "\"/\x7f\""},
        {"\xc3\xa9\xe4\xb8\xad", "\"\xc3\xa9\xe4\xb8\xad\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(json::quote(text), quoted);
}

TEST(JsonQuote, EveryByteBelowSpaceRoundTrips) {
    std::string text;
    for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
    text += "\"\\ \xc3\xa9";
    // Wrapping in brackets uses the array form, so the quoted text lands in slot 0, the name
    // field.
    auto record = read(fmt::format("[{}]", json::quote(text)));
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(json::take<std::string>(*record, 0), text);
}

}  // namespace
}  // namespace lumexa
