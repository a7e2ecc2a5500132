/*
 * Tests the logging facade. A record below log::max_level is dropped before its format arguments
 * are evaluated, records that pass reach testing::logged() through the recording sink, and
 * some_or_none renders an optional.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/recording_sink.hpp"

namespace lumexa {
namespace {

TEST(LogFacade, RecordsBelowTheMaximumAreNotEvenFormatted) {
    testing::clear_logs();
    int formatted = 0;
    auto count = [&] { return ++formatted; };
    log::set_max_level(log::Level::Info);
    // count() is a macro argument; formatted staying at 1 shows that the debug call never
    // evaluated it.
    LOG_DEBUG("lumexa::test", "n={}", count());
    LOG_INFO("lumexa::test", "n={}", count());
    // Restores Trace before the checks, so a failed assertion does not leave later tests filtered.
    log::set_max_level(log::Level::Trace);
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(testing::logged().size(), 1u);
    EXPECT_EQ(testing::logged()[0].message, "n=1");
}

TEST(LogFacade, SomeOrNone) {
    EXPECT_EQ(log::some_or_none(std::optional<int>(42)), "Some(42)");
    EXPECT_EQ(log::some_or_none(std::optional<int>()), "None");
}

}  // namespace
}  // namespace lumexa
