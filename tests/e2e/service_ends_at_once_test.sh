#!/usr/bin/env bash
# A service that ends at once after its ready line, ten times, with the real GTK backend, the real
# core and its real start-up: the window ends every time on the splash page with
# "服务停了：点重试" and a retry button that brings the service back. Each retry is the next
# round, so one shell run holds them all; the last retry keeps a service that stays.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform
export ORVANE_FAKE_END_AFTER_READY_FILE="$E2E_TMP/end-after-ready"
echo 0 >"$ORVANE_FAKE_END_AFTER_READY_FILE"

run_bridge_scenario service-ends
note "ok"
