#!/usr/bin/env bash
# What the service's page does to the window, with the real GTK backend, the real core and
# its real start-up, ten times each: frames of the shell's own page added without pause
# while the service is killed leave the window on the splash page with its retry; a blank
# address (about:blank, about:srcdoc) the page gives the window is refused and the service's
# page stays. A navigation elsewhere it starts by itself goes to the system opener.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform

run_bridge_scenario service-page-navigations 240
note "ok"
