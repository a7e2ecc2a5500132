#!/usr/bin/env bash
# Frames of the shell's own page that the service's page adds without pause while the service
# is killed, with the real GTK backend, the real core and its real start-up, ten times: the
# window is left on the splash page with its retry, which brings the service back.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform

run_bridge_scenario service-page-frames
note "ok"
