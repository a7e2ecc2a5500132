// Reading the process lister's output and finding a process's descendants in it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "children/monitor.hpp"

namespace lumexa {
namespace {

using Kind = PsField::Kind;

TEST(PsFieldTest, AcceptsOnlyUnsignedThirtyTwoBitNumbers) {
    struct Case {
        std::optional<std::string_view> token;
        PsField expected;
    };
    const Case cases[] = {
        {std::nullopt, {Kind::absent, 0}},  {"0", {Kind::number, 0}},
        {"4242", {Kind::number, 4242}},     {"+17", {Kind::number, 17}},
        {"007", {Kind::number, 7}},         {"4294967295", {Kind::number, 4294967295u}},
        {"4294967296", {Kind::invalid, 0}}, {"99999999999999999999999", {Kind::invalid, 0}},
        {"-1", {Kind::invalid, 0}},         {"+", {Kind::invalid, 0}},
        {"-", {Kind::invalid, 0}},          {"++1", {Kind::invalid, 0}},
        {"12a", {Kind::invalid, 0}},        {"PID", {Kind::invalid, 0}},
        {"", {Kind::invalid, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ps_field(c.token), c.expected) << (c.token ? std::string(*c.token) : "<none>");
}

TEST(PsLinesTest, KeepsLinesThatStartWithTwoNumbers) {
    const std::string listing =
        "  PID  PPID\n"  // a header
        "    1     0\n"
        "  200     1 extra columns\n"  // extra columns are ignored
        "\t300\t200\r\n"               // tabs, and a carriage return before the newline
        "  -5     1\n"                 // negative
        "  400  4294967296\n"          // too large
        "  +500    +1\n"               // leading "+"
        "  600\n"                      // only one column
        "\n"
        "  700\u00a0 1";  // a no-break space, and a last line without newline
    EXPECT_EQ(parse_ps_lines(listing), (std::vector<PsPair>{{1, 0}, {200, 1}, {300, 200}, {500, 1}, {700, 1}}));
    EXPECT_TRUE(parse_ps_lines("").empty());
}

std::vector<std::uint32_t> descendants(const std::vector<PsPair>& pairs, std::uint32_t root) {
    std::vector<std::uint32_t> out;
    collect_descendants(pairs, root, out, 0);
    return out;
}

TEST(DescendantsTest, ChildrenComeBeforeTheirParentsAndSiblingsKeepListingOrder) {
    const std::vector<PsPair> pairs{{10, 1}, {20, 10}, {30, 10}, {21, 20}, {40, 1}, {31, 30}, {99, 2}};
    EXPECT_EQ(descendants(pairs, 10), (std::vector<std::uint32_t>{21, 20, 31, 30}));
    EXPECT_EQ(descendants(pairs, 1), (std::vector<std::uint32_t>{21, 20, 31, 30, 10, 40}));
    EXPECT_TRUE(descendants(pairs, 21).empty());
    EXPECT_TRUE(descendants({}, 1).empty());
}

TEST(DescendantsTest, AProcessListedAsItsOwnParentIsNotFollowed) {
    EXPECT_EQ(descendants({{5, 5}, {6, 5}}, 5), std::vector<std::uint32_t>{6});
}

TEST(DescendantsTest, DepthIsLimitedToSixtyFiveGenerations) {
    // A chain of 70 generations below the root 1000: 1001 is the child of 1000, and so on.
    std::vector<PsPair> chain;
    for (std::uint32_t g = 1; g <= 70; ++g) chain.emplace_back(1000 + g, 1000 + g - 1);
    auto out = descendants(chain, 1000);
    ASSERT_EQ(out.size(), 65u);
    for (std::uint32_t i = 0; i < 65; ++i) EXPECT_EQ(out[i], 1065 - i);  // deepest first
}

TEST(DescendantsTest, ALoopInTheListingEnds) {
    auto out = descendants({{2, 1}, {1, 2}}, 1);
    EXPECT_FALSE(out.empty());
    EXPECT_LE(out.size(), 65u);
}

}  // namespace
}  // namespace lumexa
