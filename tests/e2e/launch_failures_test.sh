#!/usr/bin/env bash
# A launch that must end before any window: no display at all (the application cannot be
# built); and one whose work folder's first place is taken, which goes on with the next.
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

# --- the work folder's first place taken --------------------------------------------
# A file in the way of the work folder under TMPDIR: the launch goes on with the next place,
# the user's runtime folder, and leaves the file alone. (When no place at all can be made,
# the set-up fails before any window; that is checked without a window system.)
export XDG_RUNTIME_DIR="$HOME/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
blocker="$TMPDIR/$LUMEXA_ID-$(id -u)"
printf 'not a folder\n' >"$blocker"
start_lumexa blocked
blocked=$LUMEXA_PID
wait_for_window
work="$XDG_RUNTIME_DIR/$LUMEXA_ID"
[ -d "$work" ] && [ "$(stat -c %a "$work")" = 700 ] || fail "no private work folder in the runtime folder"
[ -f "$blocker" ] || fail "the file in the way of the work folder was removed"
stop_lumexa "$blocked"
note "blocked work folder place: the work folder went to $work"

note "ok"
