// A shared library opened on first use instead of at the process's start: the loader then
// relocates it (and everything it pulls in) only when a feature needs it, not before the
// window shows. The library's own header still declares the functions; each one is looked
// up once into a table its user owns.
#pragma once

#include "base/core.hpp"

#include <memory>
#include <string>

namespace lumexa {

class LoadedLibrary {
public:
    // soname: the runtime name, e.g. "libcurl.so.4". The error names the library.
    static Result<LoadedLibrary> open(const char* soname);

    // Fills slot with the function name, typed as the library's header declares it, or
    // remembers the first name the library lacks; bound() tells.
    template <class Function>
    void bind(Function*& slot, const char* name) {
        slot = reinterpret_cast<Function*>(find(name));
    }
    // Whether every bind found its function.
    Result<void> bound() const;

    const std::string& soname() const { return soname_; }

private:
    struct Close {
        void operator()(void* handle) const noexcept;
    };
    LoadedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
    void* find(const char* name);

    std::string soname_;
    std::unique_ptr<void, Close> handle_;
    std::string missing_;
};

// A table of a library's functions, declared from one list so that each member is typed and
// bound from the same name: LIST(X, P) writes X(P, name) for each function, and the member
// `name` gets the type the library's header declares for P##name and is bound to the symbol
// of that very name. Two functions of one type cannot be swapped, and no member can be left
// out of the binding.
#define LUMEXA_LIBRARY_MEMBER(prefix, name) decltype(&::prefix##name) name = nullptr;
#define LUMEXA_LIBRARY_BIND(prefix, name) library.bind(name, #prefix #name);
#define LUMEXA_LIBRARY_TABLE(Table, prefix, LIST)             \
    struct Table {                                            \
        LoadedLibrary library;                                \
        LIST(LUMEXA_LIBRARY_MEMBER, prefix)                   \
        void bind_all() { LIST(LUMEXA_LIBRARY_BIND, prefix) } \
    }

// Opens the library and binds a table declared with LUMEXA_LIBRARY_TABLE; fails when the
// library or any of its functions is missing. Never freed: code the library runs (threads,
// handles given up at exit) may outlive every owner.
template <class Api>
Result<const Api*> load_table(const char* soname) {
    auto library = LoadedLibrary::open(soname);
    if (!library) return std::unexpected(library.error());
    auto api = std::make_unique<Api>(Api{.library = std::move(*library)});
    api->bind_all();
    if (auto complete = api->library.bound(); !complete) return std::unexpected(complete.error());
    return api.release();
}

}  // namespace lumexa
