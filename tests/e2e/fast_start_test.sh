#!/usr/bin/env bash
# A fast start with the real GTK backend and the real core: the service is ready, and the
# start-up has given the window to it, before the window's first load of the splash page is
# decided. That first load still passes, nothing is refused, no page load names an origin it
# does not have, and the window ends on the service.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
: "${LUMEXA_E2E_BRIDGE:?LUMEXA_E2E_BRIDGE must name the built lumexa_e2e_bridge}"

# Nothing here may reach the system's opener or file manager.
e2e_recording_opener
export LUMEXA_E2E_FILE_MANAGER=/bin/false
export LUMEXA_E2E_DOWNLOAD_DIR="$HOME/Downloads"

run_bridge_scenario fast-start
grep -qF 'origin=://-' "$LOG_FILE" && fail "a page load named an origin it does not have: $(grep -F 'origin=://-' "$LOG_FILE")"
grep -qF 'nav.denied scheme=lumexa' "$LOG_FILE" && fail "the splash page's first load was refused"
note "ok"
