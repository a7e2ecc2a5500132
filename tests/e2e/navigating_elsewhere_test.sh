#!/usr/bin/env bash
# A service page that sets location.href to another site every 100 ms, with the real GTK
# backend, the real core and its real start-up, its service killed twenty times: each time the
# window goes back to the splash page with its retry, nothing reaches the system opener and the
# other site sees no request.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform

run_bridge_scenario navigating-elsewhere
note "ok"
