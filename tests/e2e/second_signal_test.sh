#!/usr/bin/env bash
# A second request to end while the exit steps run (a session manager at logout, a second
# Ctrl+C) does not cut them short: the service that takes its time to wind down is still
# waited for, shutdown.done is logged, the shell ends with status 0 and no process of the
# platform is left.
source "$(dirname "$0")/lib/common.bash"
: "${LUMEXA_TRIAL_BIN:?}" "${LUMEXA_ORVANE_FAKE_BIN:?}"
e2e_enter_session "$@"
e2e_fresh_home
LUMEXA_BIN=$LUMEXA_TRIAL_BIN

e2e_demo_dist


start_lumexa twice ORVANE_HOME="$E2E_TMP/platform" ORVANE_DIST="$ORVANE_DIST" SSL_CERT_FILE="$SSL_CERT_FILE" \
  LUMEXA_TRIAL_UPDATER_ENDPOINT="${ORVANE_DIST}desktop/latest.json" ORVANE_FAKE_GRANDCHILD=1 ORVANE_FAKE_STOP_DELAY_MS=3000
shell=$LUMEXA_PID
wait_until 120 "the service's page in main" service_shown

kill -TERM "$shell"
wait_until 30 "the exit steps under way" log_has "shutdown.start children="
for signal in TERM INT HUP; do kill "-$signal" "$shell" 2>/dev/null || true; done
wait_until 30 "the end of the shell" gone "$shell"
status=0
wait "$shell" || status=$?
[ "$status" -eq 0 ] || fail "the shell ended with status $status after a second request to end, expected 0"
log_has "shutdown.done" || fail "no shutdown.done: the second request cut the exit steps short"
log_has "child.exit kind=serve" || fail "the service's end was not waited for"
# The service stops 3 s after its input closes, within the exit's 5-second grace: it is never
# killed for being late.
! log_has "shutdown.grace_over" || fail "the grace ran out before a service that stops in 3 s (shorter than 5 s?)"
! log_has "child.kill_tree kind=serve" || fail "a service that stops within the grace was killed"
wait_until 10 "no process of the platform left (left: $(fake_processes | tr '\n' ' '))" no_fake_process
note "log: $(grep -F 'shutdown.' "$LOG_FILE" | tr '\n' '|')"
note "ok"
