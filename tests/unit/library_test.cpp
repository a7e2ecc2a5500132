/*
 * Tests loading shared libraries by soname and binding their functions. LoadedLibrary::open
 * returns a result whose error names the library it could not load. bind() writes either the
 * symbol or nullptr into a function pointer and keeps the first name it failed on, which bound()
 * then reports. load_table fills a LUMEXA_LIBRARY_TABLE struct by looking up each member as the
 * table's prefix joined with the member name, and fails as a whole if any one is missing.
 * libc.so.6 serves as the library known to be present.
 */
#include "base/library.hpp"

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Declared only: a function no library has, for a table that lacks one.
extern "C" int lumexa_test_absent(int);

namespace lumexa {
namespace {

using namespace testing;

// Two functions of one type, each bound by its own name: swapping them is impossible.
#define LUMEXA_TEST_CASE_FUNCTIONS(X, P) \
    X(P, upper)                          \
    X(P, lower)
// With the prefix "to", the members upper and lower are looked up as toupper and tolower, both of
// which libc has.
LUMEXA_LIBRARY_TABLE(CaseApi, to, LUMEXA_TEST_CASE_FUNCTIONS);

#define LUMEXA_TEST_ABSENT_FUNCTIONS(X, P) X(P, absent)
// The prefix plus "absent" spells lumexa_test_absent, the symbol declared above that no library
// defines.
LUMEXA_LIBRARY_TABLE(AbsentApi, lumexa_test_, LUMEXA_TEST_ABSENT_FUNCTIONS);

TEST(LoadedLibrary, AMissingLibraryIsNamedInTheError) {
    // Each soname must fail to open, and the error must quote it in full, including its version
    // suffix.
    for (const char* soname : {"liblumexa-absent.so.0", "libcurl.so.999"}) {
        SCOPED_TRACE(soname);
        auto opened = LoadedLibrary::open(soname);
        ASSERT_FALSE(opened);
        EXPECT_THAT(opened.error(), HasSubstr(std::string("无法加载 ") + soname));
        EXPECT_THAT(opened.error(), HasSubstr("请安装提供它的系统软件包"));
    }
}

TEST(LoadedLibrary, BindsTheFunctionsItHasAndNamesTheFirstItLacks) {
    auto opened = LoadedLibrary::open("libc.so.6");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->soname(), "libc.so.6");

    decltype(&::strlen) length = nullptr;
    opened->bind(length, "strlen");
    ASSERT_TRUE(opened->bound()) << opened->bound().error();
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("abc"), 3u);

    // Both pointers start non-null, so the checks show that a failed bind overwrites them with
    // nullptr rather than leaving them as they were.
    decltype(&::strlen) absent = &::strlen;
    decltype(&::strlen) later = &::strlen;
    opened->bind(absent, "lumexa_no_such_function");
    opened->bind(later, "lumexa_nor_this_one");
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(later, nullptr);
    // Two lookups failed, and the error is checked for the first of them.
    auto bound = opened->bound();
    ASSERT_FALSE(bound);
    EXPECT_THAT(bound.error(), HasSubstr("libc.so.6 里没有函数 lumexa_no_such_function"));
}

TEST(LoadTable, BindsEachMemberToTheFunctionOfItsName) {
    auto api = load_table<CaseApi>("libc.so.6");
    ASSERT_TRUE(api) << api.error();
    // The shell keeps its tables for good; a test's own goes with it.
    const std::unique_ptr<const CaseApi> table(*api);
    EXPECT_EQ(table->upper('a'), 'A');
    EXPECT_EQ(table->lower('A'), 'a');
}

TEST(LoadTable, ATableWithAFunctionTheLibraryLacksIsNotLoaded) {
    auto api = load_table<AbsentApi>("libc.so.6");
    ASSERT_FALSE(api);
    // One missing member fails the whole table, and the error spells the symbol with its prefix.
    EXPECT_THAT(api.error(), HasSubstr("libc.so.6 里没有函数 lumexa_test_absent"));
}

}  // namespace
}  // namespace lumexa
