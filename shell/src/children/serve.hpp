// The local service's record, once its ready line was read.
#pragma once

#include "base/core.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lumexa {

struct ServiceRecord {
    std::string url;
    std::optional<std::uint32_t> pid;
    std::uint64_t id = 0;
};

}  // namespace lumexa
