#!/usr/bin/env bash
# Addresses the service's page gives the window, with the real GTK backend, the real core and
# its real start-up: a blank one (about:blank, about:srcdoc) is refused and the service's page
# stays, ten times each; a navigation elsewhere its script starts by itself is refused, sends
# nothing there and opens nothing.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform

run_bridge_scenario service-page-addresses
note "ok"
