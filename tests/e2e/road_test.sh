#!/usr/bin/env bash
# The whole road on the real window: a first launch against a local HTTPS distribution
# installs the stand-in platform with its install script, sets it up, starts its service
# and shows the service's page in "main". The quit key while an assistant turn runs asks
# first, and Return answers wait; once the turn is over it quits and leaves no child behind.
# A shell killed in the middle of a start-up leaves its remembered state intact, and the
# next launch completes.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home

: "${LUMEXA_TRIAL_BIN:?}" "${LUMEXA_ORVANE_FAKE_BIN:?}"
LUMEXA_BIN=$LUMEXA_TRIAL_BIN
SHELL_JSON="$XDG_DATA_HOME/$LUMEXA_ID/shell.json"

"$LUMEXA_SOURCE_DIR/scripts/demo-dist" "$LUMEXA_BUILD_DIR" "$E2E_TMP/demo" 2>"$E2E_TMP/demo.err" ||
  fail "the demo distribution did not start: $(cat "$E2E_TMP/demo.err")"
# shellcheck disable=SC1091
source "$E2E_TMP/demo/dist.env"
E2E_PIDS+=("$DEMO_DIST_PID")
turns="$E2E_TMP/turns"
echo 0 >"$turns"
run_env=(ORVANE_HOME="$E2E_TMP/platform" ORVANE_DIST="$ORVANE_DIST" SSL_CERT_FILE="$SSL_CERT_FILE"
  LUMEXA_TRIAL_UPDATER_ENDPOINT="${ORVANE_DIST}desktop/latest.json" ORVANE_FAKE_TURNS_FILE="$turns")


# --- first launch: install, set-up, service ---------------------------------------
start_lumexa first "${run_env[@]}"
first=$LUMEXA_PID
wait_for_window
wait_until 90 "the service's page in main" service_shown
for line in "platform.plan installed=None plan=Install" "install.exit version=1.10.0 code=Some(0)" \
  "window.page_load event=Finished origin=http://127.0.0.1"; do
  log_has "$line" || fail "no '$line' in the log"
done
note "log: $(grep -F 'window.page_load event=Finished origin=http://127.0.0.1' "$LOG_FILE" | tail -n 1)"
# The service was ready while the window's first load was still under way: the page load
# that started then is the service's, and names its origin.
grep -qF 'window.page_load event=Started origin=-' "$LOG_FILE" &&
  fail "a page load started without an origin: $(grep -F 'window.page_load event=Started' "$LOG_FILE")"
grep -qF 'window.page_load event=Started origin=http://127.0.0.1' "$LOG_FILE" ||
  fail "no page load of the service started: $(grep -F 'window.page_load' "$LOG_FILE")"
python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["setup_ok"].startswith("1.10.0 ")' "$SHELL_JSON" ||
  fail "setup_ok not remembered: $(cat "$SHELL_JSON")"
[ -n "$(fake_processes)" ] || fail "no service process is running"

shot="$ARTIFACTS/road-service-page.png"
service_painted() {
  import -window "$WINDOW_ID" "$shot" 2>/dev/null || return 1
  [ "$(colour_count "$shot")" -gt 1 ]
}
wait_until 30 "a painted service page" service_painted
note "screenshot of the service page: $shot"

# --- the quit key while a turn runs -----------------------------------------------
echo 2 >"$turns"
xdotool windowfocus --sync "$WINDOW_ID" || fail "cannot focus window $WINDOW_ID"
xdotool key --clearmodifiers ctrl+q
wait_until 20 "quit.turns_running turns=2" log_has "quit.turns_running turns=2"
question_up() { [ "$(xdotool search --onlyvisible --name '^LUMEXA$' 2>/dev/null | wc -l)" -ge 2 ]; }
wait_until 20 "the quit question on screen" question_up
sleep 0.5 # let the dialog paint before the screenshot
question_shot="$ARTIFACTS/road-quit-question.png"
import -window root "$question_shot" || fail "no screenshot of the question"
note "screenshot of the quit question: $question_shot"
alive "$first" || fail "the shell ended while its question was up"
log_has "quit.requested" && fail "the shell quit without an answer"

# The question's default button is "等它回完": Return keeps the shell and its turn.
dialog=$(xdotool search --onlyvisible --name '^LUMEXA$' | grep -vx "$WINDOW_ID" | head -n 1)
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool key --window "$dialog" Return
question_gone() { ! question_up; }
wait_until 20 "the quit question gone after Return" question_gone
alive "$first" || fail "Return on the quit question ended the shell"
log_has "quit.requested" && fail "Return on the quit question answered 仍然退出"

# Once the turn is over the quit key quits without asking.
echo 0 >"$turns"
xdotool windowfocus --sync "$WINDOW_ID" || fail "cannot focus window $WINDOW_ID"
xdotool key --clearmodifiers ctrl+q
wait_until 30 "exit of the shell after the answer" gone "$first"
status=0
wait "$first" || status=$?
[ "$status" -eq 0 ] || fail "the shell ended with status $status, expected 0"
log_has "quit.requested" || fail "no quit.requested in the log"
wait_until 10 "no process of the platform left" no_fake_process

# --- killed in the middle of a start-up --------------------------------------------
rm -rf "$E2E_TMP/platform"
echo 0 >"$turns"
start_lumexa killed "${run_env[@]}"
killed=$LUMEXA_PID
installing() { [ "$(log_count "install.start version=1.10.0")" -ge 2 ]; }
wait_until 60 "the second install under way" installing
kill -KILL "$killed"
wait "$killed" 2>/dev/null || true
# Whatever the killed shell left running is the system's to reap; this test clears it
# (its own only: another test may be installing the same version at the same time).
for pid in $(home_processes_running "install-1.10.0.sh"); do kill -KILL "$pid" 2>/dev/null || true; done
python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$SHELL_JSON" ||
  fail "shell.json is damaged after SIGKILL: $(cat "$SHELL_JSON")"

before=$(log_count "INFO child.serve page.shown")
start_lumexa again "${run_env[@]}"
again=$LUMEXA_PID
wait_until 90 "the service's page after the restart" service_shown "$before"
stop_lumexa "$again"
wait_until 10 "no process of the platform left" no_fake_process
grep -qF 'window.page_load event=Started origin=-' "$LOG_FILE" &&
  fail "a page load started without an origin: $(grep -F 'window.page_load event=Started' "$LOG_FILE")"
note "ok"
