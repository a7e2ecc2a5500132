#!/usr/bin/env bash
# What `make run` starts, as a newcomer meets it in a terminal: scripts/run with no display
# brings its own session bus and virtual X server, the demo distribution and the trial
# build, and shows the service's page. The distribution answers the shell's update check
# with nothing newer, and Ctrl+C in the terminal ends the shell the orderly way and the
# script with status 0, with no bus or X server dying of the interrupt.
source "$(dirname "$0")/lib/common.bash"
: "${LUMEXA_TRIAL_BIN:?}" "${LUMEXA_ORVANE_FAKE_BIN:?}" "${LUMEXA_TRIAL_KEY_DIR:?}"
for tool in script xvfb-run dbus-run-session import python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
e2e_fresh_home
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# A build folder of the test's own with what scripts/run uses, so that its demo folder and
# screenshot stay inside the test.
build="$E2E_TMP/build"
mkdir -p "$build/tests/fixtures"
ln -s "$LUMEXA_TRIAL_BIN" "$build/lumexa_trial"
ln -s "$LUMEXA_ORVANE_FAKE_BIN" "$build/tests/fixtures/orvane"
ln -s "$LUMEXA_BUILD_DIR/tests/fixtures/lumexa_dist_tool" "$build/tests/fixtures/lumexa_dist_tool"
ln -s "$LUMEXA_TRIAL_KEY_DIR" "$build/trial-key"

# The terminal: script's pseudo-terminal, whose input is this test's keyboard.
keys="$E2E_TMP/keys"
mkfifo "$keys"
out="$E2E_TMP/run-script.out"
script -qfec "$(printf '%q ' "$LUMEXA_SOURCE_DIR/scripts/run" "$build")" /dev/null <"$keys" >"$out" 2>&1 &
terminal=$!
E2E_PIDS+=("$terminal")
exec 3>"$keys"

shown() { grep -qF "run: screenshot of the service's page: $build/run-screenshot.png" "$out"; }
running_or_shown() { shown || gone "$terminal"; }
wait_until 120 "the screenshot of the service's page" running_or_shown
shown || fail "scripts/run ended before the service's page: $(tail -n 20 "$out")"
[ -s "$build/run-screenshot.png" ] || fail "no screenshot at $build/run-screenshot.png"
log_has "window.page_load event=Finished origin=http://127.0.0.1" || fail "no service page in the log"

# shellcheck disable=SC1091
source "$build/demo/dist.env"
python3 - "${ORVANE_DIST}desktop/latest.json" "$SSL_CERT_FILE" "$LUMEXA_SOURCE_DIR/shell/bundle.json" <<'PY' ||
import json, ssl, sys, urllib.request
context = ssl.create_default_context(cafile=sys.argv[2])
offered = json.load(urllib.request.urlopen(sys.argv[1], context=context))["version"]
running = json.load(open(sys.argv[3]))["version"]
assert offered == running, f"the demo offers {offered}, the shell is {running}"
PY
  fail "the demo distribution has no update description with the shell's own version"

printf '\003' >&3
wait_until 60 "the end of scripts/run after Ctrl+C" gone "$terminal"
status=0
wait "$terminal" || status=$?
exec 3>&-
note "output after Ctrl+C: $(tail -n 2 "$out" | tr '\r\n' '  ')"
[ "$status" -eq 0 ] || fail "scripts/run ended with status $status after Ctrl+C: $(tail -n 5 "$out")"
grep -qiE "killed by signal|Failed to launch bus" "$out" && fail "a part of the session died of the interrupt: $(tail -n 5 "$out")"
log_has "shutdown.done" || fail "the shell did not run its exit steps on Ctrl+C"
log_has "update.check_failed" && fail "the update check failed: $(grep -F update.check_failed "$LOG_FILE")"
note "ok"
