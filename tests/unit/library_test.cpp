#include "base/library.hpp"

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumexa {
namespace {

using namespace testing;

TEST(LoadedLibrary, AMissingLibraryIsNamedInTheError) {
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

    decltype(&::strlen) absent = &::strlen;
    decltype(&::strlen) later = &::strlen;
    opened->bind(absent, "lumexa_no_such_function");
    opened->bind(later, "lumexa_nor_this_one");
    EXPECT_EQ(absent, nullptr);
    EXPECT_EQ(later, nullptr);
    auto bound = opened->bound();
    ASSERT_FALSE(bound);
    EXPECT_THAT(bound.error(), HasSubstr("libc.so.6 里没有函数 lumexa_no_such_function"));
}

}  // namespace
}  // namespace lumexa
