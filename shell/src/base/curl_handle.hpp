// Owners for curl handles, so that a handle given up on any path is freed on that path.
//
// curl's easy handle type is void, so the owner is declared without curl's header: headers
// that only hold a handle keep curl's names out of everything that includes them.
#pragma once

#include "base/core.hpp"

#include <memory>

namespace lumexa {

struct CurlEasyCleanup {
    void operator()(void* easy) const noexcept;
};

// An easy handle, cleaned up when discarded. Take a transfer's handle out of its multi
// handle first.
using CurlEasy = std::unique_ptr<void, CurlEasyCleanup>;

}  // namespace lumexa
