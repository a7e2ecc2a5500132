#include "lifecycle/recheck.hpp"

#include "app/lib.hpp"

namespace lumexa {

// The recheck needs a running service and the manifest check; until the platform lifecycle
// is in place a reopen only brings the window forward.
void start_recheck(App& /*app*/) {}

}  // namespace lumexa
