#!/usr/bin/env bash
# A splash page that reloads every 20 ms while the retry starts the service, twenty times,
# with the real GTK backend and start-up: each time the window goes to the service's page.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform

run_bridge_scenario splash-reloads
note "ok"
