/*
 * Tests the version handling used by the app. The covered pieces are parse_version's grammar,
 * ordering through cmp_version and operator<, release_below, and the display and folder forms and
 * how they read back. They also cover the minimum platform in the app context, reading the shell's
 * version in two grammars, plan_platform's install decisions and the debug text forms. The helpers
 * v and parsed build the expected and actual values the tables compare.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/version.hpp"
#include "lifecycle/plan.hpp"
#include "record/config.hpp"

namespace lumexa {
namespace {

// Builds an expected Version from a release triple, with the stage defaulting to Final and the
// number to 0, so v(1, 9, 0) equals what "1.9.0" parses to.
Version v(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, Stage stage = Stage::Final,
          std::uint64_t number = 0) {
    return Version{{major, minor, patch}, stage, number};
}

// On text that fails to parse, it records a non-fatal failure and returns v(0, 0, 0). The test
// then fails at its own comparison instead of reading a missing value.
Version parsed(std::string_view text) {
    auto r = parse_version(text);
    if (!r) ADD_FAILURE() << "does not parse: " << text;
    return r.value_or(v(0, 0, 0));
}

// Pairs an input text with the Version it must parse to.
struct Accepted {
    std::string text;
    Version want;
};

TEST(ParseVersion, AcceptsEveryFormOfTheGrammar) {
    // The table marks out the grammar. Surrounding ASCII and Unicode whitespace is trimmed, and
    // any number of lowercase leading v's is skipped. The stage may follow with '-', '.', repeated
    // separators or nothing, with short (a, b, rc) or long (alpha, beta) names. Anything after '+'
    // is dropped, even "+rc1". Leading zeros are read as plain numbers, and each field takes the
    // full 64-bit range.
    const std::vector<Accepted> cases = {
        {"1.9.0", v(1, 9, 0)},
        {"  1.9.0\n ", v(1, 9, 0)},
        {"\t\r\n\v\f1.9.0 ", v(1, 9, 0)},
        // Unicode spaces: no-break, next line, ogham, en quad, hair, line and paragraph
        // separators, narrow no-break, medium mathematical, ideographic.
        {"\xC2\xA0"
         "1.9.0"
         "\xC2\x85",
         v(1, 9, 0)},
        {"\xE1\x9A\x80\xE2\x80\x80"
         "1.9.0"
         "\xE2\x80\x8A",
         v(1, 9, 0)},
        {"\xE2\x80\xA8\xE2\x80\xA9"
         "1.9.0"
         "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
         v(1, 9, 0)},
        {"v1.2.3.dev4", v(1, 2, 3, Stage::Dev, 4)},
        {"vv1.2.3", v(1, 2, 3)},
        {" v1.2.3 ", v(1, 2, 3)},
        {"1.2.3-rc.1", v(1, 2, 3, Stage::Rc, 1)},
        {"1.2.3rc1", v(1, 2, 3, Stage::Rc, 1)},
        {"1.2.3.rc.1", v(1, 2, 3, Stage::Rc, 1)},
        {"1.2.3--rc1", v(1, 2, 3, Stage::Rc, 1)},
        {"1.2.3-.rc1", v(1, 2, 3, Stage::Rc, 1)},
        {"1.2.3a1", v(1, 2, 3, Stage::Alpha, 1)},
        {"1.2.3-alpha1", v(1, 2, 3, Stage::Alpha, 1)},
        {"1.2.3-alpha..1", v(1, 2, 3, Stage::Alpha, 1)},
        {"1.2.3b2", v(1, 2, 3, Stage::Beta, 2)},
        {"1.2.3-beta.2", v(1, 2, 3, Stage::Beta, 2)},
        {"1.2.3.post1", v(1, 2, 3, Stage::Post, 1)},
        {"1.2.3-post.1", v(1, 2, 3, Stage::Post, 1)},
        {"1.2.3-dev.0", v(1, 2, 3, Stage::Dev, 0)},
        {"1.2.3+build.7", v(1, 2, 3)},
        {"1.2.3-rc1+abc", v(1, 2, 3, Stage::Rc, 1)},
        {"1.2.3+rc1", v(1, 2, 3)},
        {"01.002.3", v(1, 2, 3)},
        {"1.2.3-rc01", v(1, 2, 3, Stage::Rc, 1)},
        {"18446744073709551615.0.18446744073709551615", v(UINT64_MAX, 0, UINT64_MAX)},
        {"0000000000000000000000001.2.3", v(1, 2, 3)},
        {"1.2.3-post.18446744073709551615", v(1, 2, 3, Stage::Post, UINT64_MAX)},
    };
    // SCOPED_TRACE tags any failure inside the loop with the input text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_version(c.text);
        // ASSERT rather than EXPECT, because the next line dereferences r and must not run when
        // parsing failed. It ends the whole test at the first such case.
        ASSERT_TRUE(r.has_value()) << debug_version_error(r.error());
        EXPECT_EQ(*r, c.want) << debug_version(*r);
    }
}

TEST(ParseVersion, RefusesAndKeepsTheInputUnchanged) {
    // Refused forms: a release count other than three, empty or trailing parts, a stage without a
    // number or a number without a stage, uppercase names or V, a space before the stage, a
    // leading '+', empty or whitespace-only text, and any field one past the 64-bit maximum.
    const std::vector<std::string> cases = {
        "1.2",
        "1.2.3.4",
        "1..3",
        "1.2.3.",
        "1.2.3-",
        "1.2.3-beta",
        "1.2.3-rc",
        "1.2.3-1",
        "1.2.3-x1",
        "1.2.3-RC1",
        "1.2.3-rc-1",
        "1.2.3-rc.1.2",
        "1.2.3-rc.x1",
        "1.2.3 rc1",
        "V1.2.3",
        "+1.2.3",
        "",
        "   ",
        " \n\xE3\x80\x80",
        "18446744073709551616.0.0",
        "1.18446744073709551616.0",
        "1.2.3-rc.18446744073709551616",
        " 1.2 ",
        "\t1.2.3-RC1\n",
        "v",
        ".1.2.3",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        auto r = parse_version(text);
        // The streamed message is evaluated only when the assertion fails, that is when r holds a
        // value, so *r is valid there.
        ASSERT_FALSE(r.has_value()) << debug_version(*r);
        // The error carries the input exactly as passed, untrimmed, so " 1.2 " is reported with
        // its spaces.
        EXPECT_EQ(r.error().input, text);
    }
}

TEST(VersionErrorText, NamesTheTextAsGiven) {
    auto bad = version_error_text(parse_version(" 1.2 "));
    ASSERT_FALSE(bad.has_value());
    // The message is a fixed prefix followed by the raw input, leading space included.
    EXPECT_EQ(bad.error(), "看不懂的版本号： 1.2 ");

    // A successful parse passes through version_error_text unchanged.
    auto good = version_error_text(parse_version("1.2.3-rc.1"));
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, v(1, 2, 3, Stage::Rc, 1));
}

TEST(VersionOrder, FollowsReleaseThenStageThenNumber) {
    // Listed in ascending order. Within one release the stages run dev < alpha < beta < rc < final
    // < post, and any stage of a higher release sorts above all of a lower one.
    const std::vector<std::string> chain = {
        "1.9.0-dev.5", "1.9.0-alpha.1", "1.9.0-beta.1", "1.9.0-rc.1", "1.9.0", "1.9.0-post.1", "1.10.0-dev.0",
    };
    // Checks each adjacent pair in both directions and through both cmp_version and operator<.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        SCOPED_TRACE(chain[i] + " < " + chain[i + 1]);
        const Version lo = parsed(chain[i]);
        const Version hi = parsed(chain[i + 1]);
        EXPECT_EQ(cmp_version(lo, hi), std::strong_ordering::less);
        EXPECT_EQ(cmp_version(hi, lo), std::strong_ordering::greater);
        EXPECT_TRUE(lo < hi);
        EXPECT_FALSE(hi < lo);
    }
    // The v prefix, leading zeros and '+' metadata do not affect order, so both compare equal.
    EXPECT_EQ(cmp_version(parsed("1.9.0"), parsed("v01.09.00+meta")), std::strong_ordering::equal);
}

TEST(VersionOrder, ComparesNumbersNotText) {
    // Numeric, not lexical: 10 > 9 although "10" sorts before "9" as text.
    EXPECT_EQ(cmp_version(v(1, 10, 0), v(1, 9, 0)), std::strong_ordering::greater);
    EXPECT_EQ(cmp_version(v(1, 9, 0, Stage::Rc, 10), v(1, 9, 0, Stage::Rc, 9)), std::strong_ordering::greater);
    // The release decides before the stage: 2.0.0-dev.0 is above 1.99.99-post.9.
    EXPECT_EQ(cmp_version(v(2, 0, 0, Stage::Dev, 0), v(1, 99, 99, Stage::Post, 9)), std::strong_ordering::greater);
    EXPECT_EQ(cmp_version(v(UINT64_MAX, 0, 0), v(1, 0, 0)), std::strong_ordering::greater);
}

TEST(ReleaseBelow, IgnoresStageAndNumber) {
    struct Case {
        Version a, b;
        bool below;
    };
    // Only the release triple counts. 1.9.0-rc.1 orders before 1.9.0 yet is not below it, and
    // 1.8.99-post.5 is below 1.9.0-dev.0.
    const std::vector<Case> cases = {
        {v(1, 9, 0, Stage::Rc, 1), v(1, 9, 0), false},
        {v(1, 9, 0), v(1, 9, 0, Stage::Dev, 0), false},
        {v(1, 8, 9), v(1, 9, 0), true},
        {v(1, 8, 99, Stage::Post, 5), v(1, 9, 0, Stage::Dev, 0), true},
        {v(1, 9, 1), v(1, 9, 0), false},
        {v(0, 99, 99), v(1, 0, 0), true},
        {v(1, 10, 0), v(1, 9, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt_version(c.a) + " vs " + fmt_version(c.b));
        EXPECT_EQ(release_below(c.a, c.b), c.below);
    }
}

TEST(VersionForms, WriteEachStageAndParseBack) {
    struct Case {
        Version value;
        std::string display;
        std::string folder;
    };
    // The display form writes "-stage.N". The folder form appends a, b and rc directly and puts a
    // dot before dev and post. Final has no suffix in either form.
    const std::vector<Case> cases = {
        {v(1, 2, 3, Stage::Dev, 4), "1.2.3-dev.4", "1.2.3.dev4"},
        {v(1, 2, 3, Stage::Alpha, 1), "1.2.3-alpha.1", "1.2.3a1"},
        {v(1, 2, 3, Stage::Beta, 2), "1.2.3-beta.2", "1.2.3b2"},
        {v(1, 10, 0, Stage::Rc, 2), "1.10.0-rc.2", "1.10.0rc2"},
        {v(1, 9, 0), "1.9.0", "1.9.0"},
        {v(1, 2, 3, Stage::Post, 1), "1.2.3-post.1", "1.2.3.post1"},
        {v(0, 0, 0, Stage::Dev, 0), "0.0.0-dev.0", "0.0.0.dev0"},
        {v(UINT64_MAX, 0, 7, Stage::Rc, UINT64_MAX), "18446744073709551615.0.7-rc.18446744073709551615",
         "18446744073709551615.0.7rc18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(fmt_version(c.value), c.display);
        EXPECT_EQ(version_dir(c.value), c.folder);
        // Both written forms must parse back to the same value.
        EXPECT_EQ(parsed(c.display), c.value);
        EXPECT_EQ(parsed(c.folder), c.value);
    }
    // Leading zeros read in are not written back.
    EXPECT_EQ(fmt_version(parsed("01.002.3-rc01")), "1.2.3-rc.1");
}

TEST(MinPlatform, IsTheOldestSupportedRelease) {
    // The minimum comes from the context built from the embedded asset table. The MIN_PLATFORM
    // text must parse to that same 1.9.0.
    const AppContext context = build_app_context(embedded_asset_table());
    EXPECT_EQ(context.min_platform, v(1, 9, 0));
    EXPECT_EQ(parsed(MIN_PLATFORM), context.min_platform);
}

TEST(DesktopVersion, NoneForADevelopmentBuildOrAnUnreadableText) {
    // Only the exact text "0.0.0" counts as a development build and gives no desktop version, as
    // does text that does not parse.
    EXPECT_EQ(read_shell_version("0.0.0").desktop, std::nullopt);
    EXPECT_EQ(read_shell_version("not a version").desktop, std::nullopt);
    EXPECT_EQ(read_shell_version("").desktop, std::nullopt);
    EXPECT_EQ(read_shell_version("1.9.0-beta.2").desktop, v(1, 9, 0, Stage::Beta, 2));
    // Only the exact development marker means none; an equal value in another spelling is a
    // real version.
    EXPECT_EQ(read_shell_version("v0.0.0").desktop, v(0, 0, 0));
}

// Read once where it enters, in both grammars: the platform's reads texts the semantic one
// refuses, and the other way round.
TEST(DesktopVersion, IsThisBuildsPackageVersionInBothGrammars) {
    // The context holds the package version parsed twice: desktop through parse_version and semver
    // through parse_semver.
    const AppContext context = build_app_context(embedded_asset_table());
    EXPECT_EQ(context.version.desktop, v(1, 9, 0));
    EXPECT_EQ(context.version.semver, parse_semver("1.9.0"));
    // "v1.9.1" is readable only by the desktop grammar and "1.9.1-beta.x.7" only by the semantic
    // one, so each field can be empty on its own.
    EXPECT_EQ(read_shell_version("v1.9.1").semver, std::nullopt);
    EXPECT_EQ(read_shell_version("v1.9.1").desktop, v(1, 9, 1));
    EXPECT_EQ(read_shell_version("1.9.1-beta.x.7").desktop, std::nullopt);
    EXPECT_TRUE(read_shell_version("1.9.1-beta.x.7").semver.has_value());

    // A separate context, so that setting the version does not touch the one checked above.
    AppContext trial = build_app_context(embedded_asset_table());
    // set_shell_version stores the text in both the package and config records and refreshes both
    // parsed forms.
    set_shell_version(trial, "1.9.1");
    EXPECT_EQ(trial.package.version, "1.9.1");
    EXPECT_EQ(trial.config.version, "1.9.1");
    EXPECT_EQ(trial.version.desktop, v(1, 9, 1));
    EXPECT_EQ(trial.version.semver, parse_semver("1.9.1"));
}

struct PlanCase {
    // Each of the three inputs may be absent, and want is the expected plan.
    std::optional<Version> installed, latest, desktop;
    PlatformPlan want;
};

TEST(PlanPlatform, DecidesFromInstalledLatestAndDesktop) {
    // The cases show how the plan is chosen. An installed release at or above the minimum gives
    // Ready, unless latest orders strictly above it; then the install is not required. Otherwise
    // the install is required, targeting a pre-release desktop (dev, alpha, beta or rc) first,
    // else latest. With neither, the plan is NoTarget.
    const std::vector<PlanCase> cases = {
        // A release equal to the minimum counts as usable, whatever its stage.
        {v(1, 9, 0, Stage::Rc, 1), std::nullopt, v(1, 9, 0), PlanReady{}},
        {v(1, 10, 0), v(1, 10, 0), v(1, 9, 0), PlanReady{}},
        // No downgrade.
        {v(1, 10, 0), v(1, 9, 5), v(1, 9, 0), PlanReady{}},
        {v(1, 10, 0), v(1, 10, 0, Stage::Post, 1), v(1, 9, 0), PlanInstall{v(1, 10, 0, Stage::Post, 1), false}},
        // The desktop version plays no part while the installed platform is usable.
        {v(1, 10, 0), v(1, 11, 0), v(1, 9, 0, Stage::Beta, 1), PlanInstall{v(1, 11, 0), false}},
        {v(1, 8, 9), v(1, 10, 0), v(1, 9, 0), PlanInstall{v(1, 10, 0), true}},
        // A pre-release shell targets its own version even when a latest is known.
        {std::nullopt, v(1, 10, 0), v(1, 9, 0, Stage::Beta, 2), PlanInstall{v(1, 9, 0, Stage::Beta, 2), true}},
        {std::nullopt, std::nullopt, v(1, 9, 0, Stage::Rc, 1), PlanInstall{v(1, 9, 0, Stage::Rc, 1), true}},
        // A post release is not a pre-release.
        {std::nullopt, std::nullopt, v(1, 9, 0, Stage::Post, 1), PlanNoTarget{}},
        {v(1, 8, 9), std::nullopt, std::nullopt, PlanNoTarget{}},
        // Below the minimum, a pre-release desktop still wins over latest.
        {v(1, 8, 9), v(1, 10, 0), v(1, 9, 0, Stage::Dev, 3), PlanInstall{v(1, 9, 0, Stage::Dev, 3), true}},
        {std::nullopt, v(1, 10, 0), std::nullopt, PlanInstall{v(1, 10, 0), true}},
    };
    // Uses the real minimum (1.9.0), so the table's boundary cases sit at 1.8.9 and 1.9.0.
    const Version minimum = build_app_context(embedded_asset_table()).min_platform;
    for (const auto& c : cases) {
        // debug_version on an optional prints None or Some(...), so absent inputs still show in
        // the trace.
        SCOPED_TRACE("installed=" + debug_version(c.installed) + " latest=" + debug_version(c.latest) +
                     " desktop=" + debug_version(c.desktop));
        const auto got = plan_platform(c.installed, c.latest, c.desktop, minimum);
        EXPECT_EQ(got, c.want) << debug_plan(got);
    }
}

TEST(DebugForms, MatchTheLoggedShapes) {
    // Fixed log shapes: the type name, then braces with "field: value" pairs, and the release as a
    // bracketed list.
    EXPECT_EQ(debug_version(v(1, 9, 0)), "Version { release: [1, 9, 0], stage: Final, number: 0 }");
    EXPECT_EQ(debug_version(std::optional<Version>(v(1, 10, 0, Stage::Rc, 2))),
              "Some(Version { release: [1, 10, 0], stage: Rc, number: 2 })");
    EXPECT_EQ(debug_version(std::optional<Version>()), "None");

    const std::vector<std::pair<Stage, std::string>> stages = {
        {Stage::Dev, "Dev"}, {Stage::Alpha, "Alpha"}, {Stage::Beta, "Beta"},
        {Stage::Rc, "Rc"},   {Stage::Final, "Final"}, {Stage::Post, "Post"},
    };
    // Every Stage enumerator is printed by its bare name.
    for (const auto& [stage, name] : stages)
        EXPECT_EQ(debug_version(v(0, 0, 1, stage, 7)),
                  "Version { release: [0, 0, 1], stage: " + name + ", number: 7 }");

    // The plan variants without data print as their names alone, and Install prints its version
    // and required flag.
    EXPECT_EQ(debug_plan(PlanReady{}), "Ready");
    EXPECT_EQ(debug_plan(PlanNoTarget{}), "NoTarget");
    EXPECT_EQ(debug_plan(PlanInstall{v(1, 10, 0), false}),
              "Install { version: Version { release: [1, 10, 0], stage: Final, number: 0 }, "
              "required: false }");
    EXPECT_EQ(debug_plan(PlanInstall{v(1, 9, 0, Stage::Beta, 2), true}),
              "Install { version: Version { release: [1, 9, 0], stage: Beta, number: 2 }, "
              "required: true }");
}

TEST(DebugForms, VersionErrorEscapesItsText) {
    struct Case {
        std::string input, want;
    };
    const std::vector<Case> cases = {
        {"1.2", R"(VersionError("1.2"))"},
        {"", R"(VersionError(""))"},
        {"a\"b\\c", R"(VersionError("a\"b\\c"))"},
        {" 1.2\n\t\r", R"(VersionError(" 1.2\n\t\r"))"},
        {std::string("x\0y", 3), R"(VersionError("x\0y"))"},
        {"\x1b[1m\x7f", R"(VersionError("\u{1b}[1m\u{7f}"))"},
        {"\xC2\x85", R"(VersionError("\u{85}"))"},
        {"版本\xC2\xA0'1'", "VersionError(\"版本\xC2\xA0'1'\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // The VersionError is built directly from the input, with no parse involved.
        EXPECT_EQ(debug_version_error(VersionError{c.input}), c.want);
    }
}

}  // namespace
}  // namespace lumexa
