#!/usr/bin/env bash
# A service page that reloads once, a second after its fetches fail, its service killed twenty
# times with the real GTK backend and start-up: each time the window goes back to the splash page
# with its retry.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform

run_bridge_scenario navigating-reloads-once
note "ok"
