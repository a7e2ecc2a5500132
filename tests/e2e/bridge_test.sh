#!/usr/bin/env bash
# The page bridge and the window policies with the real GTK backend and the real core
# (the lumexa_e2e_bridge harness plays the start-up's part and drives the page): the splash
# page attaches and shows the shell's texts as text, bad calls are refused, a page of
# another origin can invoke nothing, navigations away are refused or go to the system
# opener (a recording fake xdg-open first on PATH) without the window waiting for it, no new
# window appears, downloads land in
# the XDG download folder and are shown by the file manager (a fake one on the session bus)
# or by opening their folder, the menu's items act, and ctrl+q quits the shell.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
: "${LUMEXA_E2E_BRIDGE:?LUMEXA_E2E_BRIDGE must name the built lumexa_e2e_bridge}"
: "${LUMEXA_E2E_FILE_MANAGER_BIN:?LUMEXA_E2E_FILE_MANAGER_BIN must name the built lumexa_e2e_file_manager}"

e2e_recording_opener
export LUMEXA_E2E_FILE_MANAGER="$LUMEXA_E2E_FILE_MANAGER_BIN"

# A download folder of the user's choice (with a space), as the XDG user-dirs file names it.
export LUMEXA_E2E_DOWNLOAD_DIR="$HOME/Dl Folder"
# shellcheck disable=SC2016
printf 'XDG_DOWNLOAD_DIR="$HOME/Dl Folder"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"

out="$E2E_TMP/run-bridge.out"
PATH="$E2E_TMP/bin:$PATH" "$LUMEXA_E2E_BRIDGE" >"$out" 2>"$E2E_TMP/run-bridge.err" </dev/null &
harness=$!
E2E_PIDS+=("$harness")

scenarios_done() {
  grep -q '^READY_FOR_QUIT ' "$out" && return 0
  if gone "$harness"; then fail "the harness ended before its scenarios were done: $(cat "$out")"; fi
  return 1
}
wait_until "$E2E_HANG_GUARD" "end of the harness's scenarios" scenarios_done
while IFS= read -r line; do note "$line"; done < <(grep -E '^(PASS|FAIL|SUMMARY) ' "$out")
passed=$(grep -c '^PASS ' "$out" || true)
[ "$passed" -gt 0 ] || fail "the harness reported no scenario"

# The quit item's key, as the user presses it in the window.
xid=$(sed -n 's/^READY_FOR_QUIT //p' "$out")
[ -n "$xid" ] || fail "the harness named no window for the quit key"
xdotool windowfocus --sync "$xid" || fail "cannot focus window $xid"
xdotool key --clearmodifiers ctrl+q
wait_until 20 "end of the shell after ctrl+q" gone "$harness"
status=0
wait "$harness" || status=$?
grep -q '^EXIT 0$' "$out" || fail "the shell's event loop did not end with status 0 after ctrl+q: $(tail -n 3 "$out")"
if grep -q '^FAIL ' "$out"; then fail "$(grep '^FAIL ' "$out" | head -n 20)"; fi
[ "$status" -eq 0 ] || fail "the harness ended with status $status"
note "ok"
