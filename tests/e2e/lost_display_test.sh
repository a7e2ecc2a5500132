#!/usr/bin/env bash
# The X server goes away under the real shell while its service runs with a helper in the
# service's process group and a helper in a session of its own: losing the display is an
# exit request like the system's. The exit steps run (the children are stopped, the log
# is flushed with its shutdown lines) and no process of the platform is left.
source "$(dirname "$0")/lib/common.bash"
: "${LUMEXA_TRIAL_BIN:?}" "${LUMEXA_ORVANE_FAKE_BIN:?}"
e2e_enter_session "$@"
e2e_fresh_home
LUMEXA_BIN=$LUMEXA_TRIAL_BIN

e2e_demo_dist


# An X server of this test's own, to be killed under the shell.
display_number=$((3200 + RANDOM % 3000))
Xvfb ":$display_number" -screen 0 1024x768x24 -nolisten tcp >"$E2E_TMP/xvfb.log" 2>&1 &
xvfb=$!
E2E_PIDS+=("$xvfb")
x_up() { [ -S "/tmp/.X11-unix/X$display_number" ]; }
wait_until 20 "the test's own X server" x_up

start_lumexa lost DISPLAY=":$display_number" ORVANE_HOME="$E2E_TMP/platform" ORVANE_DIST="$ORVANE_DIST" \
  SSL_CERT_FILE="$SSL_CERT_FILE" LUMEXA_TRIAL_UPDATER_ENDPOINT="${ORVANE_DIST}desktop/latest.json" \
  ORVANE_FAKE_HELPER=1 ORVANE_FAKE_GRANDCHILD=1
shell=$LUMEXA_PID
wait_until 90 "the service's page in main" service_shown
serving() { [ "$(fake_processes | wc -l)" -ge 3 ]; }
wait_until 20 "the service with its two helpers" serving
note "platform processes before: $(fake_processes | tr '\n' ' ')"
[ "$(log_count "shutdown.start")" -eq 0 ] || fail "a shutdown was logged before the display went away"

kill -KILL "$xvfb"
wait "$xvfb" 2>/dev/null || true
wait_until 30 "the end of the shell after its display went away" gone "$shell"
status=0
wait "$shell" || status=$?
note "the shell ended with status $status"

log_has "shutdown.start children=" || fail "no shutdown.start in the log after the display went away"
log_has "shutdown.done" || fail "no shutdown.done in the log after the display went away"
wait_until 10 "no process of the platform left (left: $(fake_processes | tr '\n' ' '))" no_fake_process
note "log: $(grep -F 'shutdown.' "$LOG_FILE" | tr '\n' '|')"
note "ok"
