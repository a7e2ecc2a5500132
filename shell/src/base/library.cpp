/*
 * Opens a shared library with dlopen, looks functions up with dlsym, remembers the first name that
 * could not be found for bound() to report, and closes the handle with dlclose when the owner
 * goes.
 */
#include "base/library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

namespace lumexa {

Result<LoadedLibrary> LoadedLibrary::open(const char* soname) {
    // RTLD_LOCAL: its names stay out of the lookups of everything loaded later.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return std::unexpected(
            fmt::format("无法加载 {}：{}（请安装提供它的系统软件包）", soname, why != nullptr ? why : "未知原因"));
    }
    return LoadedLibrary(soname, handle);
}

void* LoadedLibrary::find(const char* name) {
    void* found = ::dlsym(handle_.get(), name);
    // Only the first missing name is kept, so bound() reports that one however many are missing.
    if (found == nullptr && missing_.empty()) missing_ = name;
    return found;
}

Result<void> LoadedLibrary::bound() const {
    if (missing_.empty()) return {};
    return std::unexpected(fmt::format("{} 里没有函数 {}（版本太旧？）", soname_, missing_));
}

void LoadedLibrary::Close::operator()(void* handle) const noexcept { ::dlclose(handle); }

}  // namespace lumexa
