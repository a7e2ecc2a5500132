// Owners for the GLib handles the backend receives with full transfer, so that every way out
// of a function, an early error return included, releases each of them exactly once.
#pragma once

#include <memory>

#include <glib-object.h>
#include <glib.h>

namespace lumexa {

// The release function is part of the type: an owner is one pointer, and a handle type of
// another library (WebKit's boxed ones) gets its owner where it is used.
template <auto Release>
struct ReleaseWith {
    template <class T>
    void operator()(T* handle) const noexcept {
        Release(handle);
    }
};

template <class T, auto Release>
using GlibPtr = std::unique_ptr<T, ReleaseWith<Release>>;

// One reference to anything derived from GObject. Never for a floating reference that a
// container sinks (a widget added to another one): that reference is the container's.
template <class T>
using GObjectPtr = GlibPtr<T, g_object_unref>;

using GCharPtr = GlibPtr<gchar, g_free>;
using GStrvPtr = GlibPtr<gchar*, g_strfreev>;
using GErrorPtr = GlibPtr<GError, g_error_free>;
using GVariantPtr = GlibPtr<GVariant, g_variant_unref>;
using GBytesPtr = GlibPtr<GBytes, g_bytes_unref>;
using GSourcePtr = GlibPtr<GSource, g_source_unref>;
// The list's links only: its elements belong to whoever handed the list out.
using GListPtr = GlibPtr<GList, g_list_free>;

// Lets a C function write a handle through its out-parameter straight into an owner:
// `call(..., out_arg(error))`. The owner takes the handle when the full expression ends.
template <class Owner>
class OutArg {
public:
    using Pointer = typename Owner::pointer;

    explicit OutArg(Owner& owner) : owner_(owner) {}
    OutArg(const OutArg&) = delete;
    OutArg& operator=(const OutArg&) = delete;
    ~OutArg() { owner_.reset(written_); }

    operator Pointer*() { return &written_; }

private:
    Owner& owner_;
    Pointer written_ = nullptr;
};

template <class Owner>
OutArg<Owner> out_arg(Owner& owner) {
    return OutArg<Owner>(owner);
}

}  // namespace lumexa
