# The shell is C++23 and uses the standard library's <expected> and coroutines. GCC 12 (Debian
# 12's g++) has both; clang 14 with Debian's libstdc++ 12 has an empty <expected> (it needs
# concepts clang 14 does not announce) and fails with hundreds of errors deep in the sources.
# Say so at configure time instead.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#include <coroutine>
#include <expected>
#include <string>
std::expected<int, std::string> half(int n) {
    if (n % 2 != 0) return std::unexpected(std::string("odd"));
    return n / 2;
}
int main() { return half(4).value_or(1) == 2 ? 0 : 1; }
]] LUMEXA_CXX23_LIBRARY_OK)
unset(CMAKE_REQUIRED_QUIET)
if(NOT LUMEXA_CXX23_LIBRARY_OK)
  unset(LUMEXA_CXX23_LIBRARY_OK CACHE)
  message(FATAL_ERROR
    "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}) cannot build LUMEXA: it needs "
    "C++23 with the standard library's std::expected and coroutines, as GCC 12 or later has them "
    "(on Debian 12: apt install g++, then configure a fresh build folder with -DCMAKE_CXX_COMPILER=g++). "
    "clang 14 with Debian's libstdc++ 12 has no usable <expected>.")
endif()
