// Errors are values: a result, or the text that says why there is none. Exceptions stop at
// the main loop's boundary.
#pragma once

#include <expected>
#include <string>

namespace lumexa {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace lumexa
