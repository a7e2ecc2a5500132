#!/usr/bin/env bash
# Launches that must end before any window: no display at all (the application cannot be
# built) and a work folder that cannot be created (the set-up fails).
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home

# lumexa_lines FILE: the lines the shell itself wrote to standard error.
lumexa_lines() { grep -c '^lumexa: ' "$1" || true; }

# --- no display: the build fails ---------------------------------------------------
status=0
env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$LUMEXA_BIN" >"$E2E_TMP/run-nodisplay.out" 2>"$E2E_TMP/run-nodisplay.err" </dev/null ||
  status=$?
[ "$status" -eq 1 ] || fail "without a display the shell ended with status $status, expected 1"
[ "$(lumexa_lines "$E2E_TMP/run-nodisplay.err")" -eq 1 ] ||
  fail "without a display, expected one 'lumexa: ' line on standard error: $(cat "$E2E_TMP/run-nodisplay.err")"
grep -Eq '^lumexa: .+' "$E2E_TMP/run-nodisplay.err" || fail "the build failure names no error"
[ ! -e "$LOG_FILE" ] || fail "a failed build created $LOG_FILE"
note "no display: $(grep '^lumexa: ' "$E2E_TMP/run-nodisplay.err")"

# --- the work folder cannot be created -----------------------------------------------
# Without a runtime folder of the system's, the work folder is the user's own under TMPDIR.
unset XDG_RUNTIME_DIR
blocker="$TMPDIR/$LUMEXA_ID-$(id -u)"
printf 'not a folder\n' >"$blocker"
start_lumexa blocked
blocked=$LUMEXA_PID
# Watched for the whole life of the process: no window may appear at any moment.
no_window_while_running() {
  no_visible_window || fail "a window appeared although the work folder cannot be created"
  gone "$blocked"
}
wait_until 60 "end of the launch with a blocked work folder" no_window_while_running
status=0
wait "$blocked" || status=$?
[ "$status" -ne 0 ] || fail "the launch with a blocked work folder ended with status 0"
[ "$(lumexa_lines "$E2E_TMP/run-blocked.err")" -eq 1 ] ||
  fail "expected one 'lumexa: ' line on standard error: $(cat "$E2E_TMP/run-blocked.err")"
grep -Eq '^lumexa: .+' "$E2E_TMP/run-blocked.err" || fail "the set-up failure names no error"
[ -f "$blocker" ] || fail "the file in the way of the work folder was removed"
[ -f "$LOG_FILE" ] || fail "the log, opened before the work folder, is missing"
! grep -qF 'shell.start' "$LOG_FILE" || fail "shell.start was logged although the set-up failed before it"
no_visible_window || fail "a window is mapped after the failed launch"
note "blocked work folder: status $status, $(grep '^lumexa: ' "$E2E_TMP/run-blocked.err")"

note "ok"
