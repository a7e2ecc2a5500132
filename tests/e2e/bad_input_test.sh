#!/usr/bin/env bash
# Bad input never stops the shell: an ORVANE_DIST that is no address or not https is
# logged as its explanation, and a log folder that cannot be made costs only the log.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home

start_line_of() { grep -F 'INFO lumexa::shell shell.start ' "$LOG_FILE" | tail -n 1; }

# run_with_dist NAME VALUE: starts the shell with ORVANE_DIST=VALUE, waits for its window
# and its start line, stops it, and leaves the start line in START_LINE.
run_with_dist() {
  local before
  before=$(log_count "shell.start ")
  start_lumexa "$1" ORVANE_DIST="$2"
  local pid=$LUMEXA_PID
  wait_for_window
  started_again() { [ "$(log_count "shell.start ")" -gt "$before" ]; }
  wait_until 30 "shell.start line with ORVANE_DIST=$2" started_again
  START_LINE=$(start_line_of)
  alive "$pid" || fail "the shell ended with ORVANE_DIST=$2"
  stop_lumexa "$pid"
}

prefix="shell.start version=1.9.0 cli=$HOME/.orvane/bin/orvane from_source=false home=$HOME/.orvane"

run_with_dist bareword nonsense
case "$START_LINE" in
  *" $prefix dist=ORVANE_DIST 不是地址：nonsense（"*"）") ;;
  *) fail "a bare-word ORVANE_DIST is not logged as 'ORVANE_DIST 不是地址：nonsense（…）': $START_LINE" ;;
esac
note "bare word: $START_LINE"

run_with_dist http "http://example.test/dist///"
[[ "$START_LINE" == *" $prefix dist=ORVANE_DIST 只认 https，这里是 http：http://example.test/dist" ]] ||
  fail "an http ORVANE_DIST is not logged as 'ORVANE_DIST 只认 https，这里是 http：http://example.test/dist': $START_LINE"
note "http: $START_LINE"

# --- a log folder that cannot be made -----------------------------------------------
printf 'not a folder\n' >"$HOME/blocker"
blocked_logs="$HOME/blocker/state/$LUMEXA_ID"
start_lumexa nolog XDG_STATE_HOME="$HOME/blocker/state"
nolog=$LUMEXA_PID
wait_for_window
alive "$nolog" || fail "the shell ended when its log folder could not be made"
err="$E2E_TMP/run-nolog.err"
[ "$(grep -c '^lumexa: ' "$err" || true)" -eq 1 ] || fail "expected exactly one 'lumexa: ' line: $(cat "$err")"
[ "$(grep -cF "lumexa: 日志开不了 $blocked_logs：" "$err" || true)" -eq 1 ] ||
  fail "expected one 'lumexa: 日志开不了 $blocked_logs：…' line: $(cat "$err")"
# The shell works without its log: a second launch still reaches it and shows the window.
timeout 30 "$LUMEXA_BIN" >/dev/null 2>&1 </dev/null || fail "a second launch failed while the shell runs without a log"
one_visible_window || fail "the window is gone after a second launch without a log"
stop_lumexa "$nolog"
[ "$(grep -c '^lumexa: ' "$err" || true)" -eq 1 ] || fail "the shell wrote more 'lumexa: ' lines later: $(cat "$err")"
note "no log: $(grep '^lumexa: ' "$err")"

note "ok"
