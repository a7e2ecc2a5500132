#!/usr/bin/env bash
# Redirects of the service's page to data: and about:blank, with the real GTK backend and
# start-up: each is refused with its scheme logged, and the window keeps the service's page.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform

run_bridge_scenario service-page-redirects
note "ok"
