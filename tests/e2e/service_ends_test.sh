#!/usr/bin/env bash
# A service that ends after its ready line, ten times, with the real GTK backend, the real core
# and its real start-up: the window ends every time on the splash page with "服务停了：点重试"
# and a retry button that brings the service back. Each retry is the next round, so one shell
# run holds them all; the last retry keeps a service that stays.
#
# One case a run, named by the argument: how long after its ready line the service ends, and
# the limit of the whole run (ten rounds of a service that lives a second take ten more).
# cases: at_once soon later
case "${1:-}" in
  at_once) end_after_ms=0 limit=150 ;;
  soon) end_after_ms=100 limit=150 ;;
  later) end_after_ms=1000 limit=180 ;;
  *) echo "usage: $0 at_once|soon|later" >&2; exit 2 ;;
esac
source "$(dirname "$0")/lib/common.bash"
E2E_NAME="service_ends_$1_test"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform
export ORVANE_FAKE_END_AFTER_READY_FILE="$E2E_TMP/end-after-ready"
echo "$end_after_ms" >"$ORVANE_FAKE_END_AFTER_READY_FILE"

run_bridge_scenario service-ends "$limit"
note "ok"
