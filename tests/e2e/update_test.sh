#!/usr/bin/env bash
# The shell updates itself for real: a trial build 1.9.0, installed with `make install` into
# a prefix of its own and started with the prefix's command, finds 1.9.1 in its update
# description after a successful start-up, asks, and once the question is answered
# downloads the signed archive, stops its children, swaps the application folder and starts
# the new executable in place of its process. The new release logs its own version, none of
# the old release's children is left, and the command, the desktop entry and the icons
# outside the application folder are still in place and valid. The browser the platform had
# the desktop open (through the platform's xdg-open of the installed folder) runs on.
source "$(dirname "$0")/lib/common.bash"
: "${LUMEXA_TRIAL_BIN:?}" "${LUMEXA_TRIAL_NEXT_BIN:?}" "${LUMEXA_TRIAL_KEY_DIR:?}"
e2e_enter_session "$@"
e2e_fresh_home

# --- the installed release and the published one ---------------------------------------
prefix="$E2E_TMP/prefix"
make_lumexa() { make -s -C "$LUMEXA_SOURCE_DIR" -o build BUILD="$LUMEXA_BUILD_DIR" COMPONENT=trial "$@"; }
make_lumexa install PREFIX="$prefix" >"$E2E_TMP/install.log" 2>&1 || { cat "$E2E_TMP/install.log" >&2; fail "make install failed"; }
app_dir="$prefix/lib/lumexa"
marker="$app_dir/$LUMEXA_ID.app"
[ -f "$marker" ] || fail "the installed application folder has no marker"
echo "1.9.0" >"$app_dir/release.txt"
# Everything the install put outside the application folder, to be found unchanged after.
outside() { (cd "$prefix" && find . -path ./lib/lumexa -prune -o -mindepth 1 -printf '%y %p %l\n' | sort); }
outside_before=$(outside)

demo="$E2E_TMP/demo"
bash "$LUMEXA_SOURCE_DIR/scripts/demo-dist" "$LUMEXA_BUILD_DIR" "$demo" >"$E2E_TMP/demo-dist.log" 2>&1 ||
  { cat "$E2E_TMP/demo-dist.log" >&2; fail "the distribution server did not start"; }
# shellcheck disable=SC1091
source "$demo/dist.env"
E2E_PIDS+=("$DEMO_DIST_PID")

next="$E2E_TMP/next"
mkdir -p "$next"
cp "$LUMEXA_TRIAL_NEXT_BIN" "$next/lumexa"
echo "1.9.1" >"$next/release.txt"
# A release carries the marker, so that the folder it becomes can be updated again.
cp "$marker" "$next/"
mkdir -p "$demo/dist/desktop"
archive="$demo/dist/desktop/lumexa-1.9.1.tar.gz"
tar -C "$next" -czf "$archive" .
minisign -S -s "$LUMEXA_TRIAL_KEY_DIR/minisign.key" -m "$archive" -x "$archive.minisig" -t "version:1.9.1" >/dev/null
signature=$(base64 -w0 "$archive.minisig")
cat >"$demo/dist/desktop/latest.json" <<JSON
{"version": "1.9.1", "platforms": {"linux-x86_64": {"url": "${ORVANE_DIST}desktop/lumexa-1.9.1.tar.gz", "signature": "$signature"}}}
JSON

# The desktop's opener starts a long-lived "browser"; the login profile puts it on the PATH the
# platform's commands get.
mkdir -p "$E2E_TMP/bin"
cat >"$E2E_TMP/bin/xdg-open" <<'SH'
#!/bin/bash
setsid -f bash -c 'exec -a lumexa-e2e-platform-browser sleep 600' </dev/null >/dev/null 2>&1
SH
chmod +x "$E2E_TMP/bin/xdg-open"
echo "export PATH=\"$E2E_TMP/bin:\$PATH\"" >"$HOME/.bash_profile"
platform_browsers() { home_processes_running lumexa-e2e-platform-browser; }
has_platform_browser() { [ -n "$(platform_browsers)" ]; }

# --- the old release starts, shows the service and offers the update --------------------
LUMEXA_BIN="$prefix/bin/lumexa"
start_lumexa old ORVANE_DIST="$ORVANE_DIST" SSL_CERT_FILE="$SSL_CERT_FILE" \
  LUMEXA_TRIAL_UPDATER_ENDPOINT="${ORVANE_DIST}desktop/latest.json" SHELL=/bin/bash \
  ORVANE_FAKE_OPEN=https://example.com/platform-login
pid=$LUMEXA_PID
wait_until 60 "shell.start of 1.9.0" log_has "shell.start version=1.9.0 "
wait_until 120 "update.available line" log_has "update.available version=1.9.1"

question_window() { xdotool search --onlyvisible --name '^LUMEXA$' 2>/dev/null | while read -r w; do
  [ "$w" != "$main_window" ] && echo "$w"; done | head -n 1; }
main_window=$(visible_windows | head -n 1)
has_question() { [ -n "$(question_window)" ]; }
wait_until 30 "the update question" has_question
wait_until 30 "the browser the platform had opened" has_platform_browser
browser=$(platform_browsers | head -n 1)
# The browser is handed to the shell as its opener ends; it is the user's, not the old release's.
old_children=$(pgrep -P "$pid" | grep -vx "$browser" || true)
[ -n "$old_children" ] || fail "the old release has no child (no service was started)"
note "old release children: $(echo $old_children)"

# Return presses the default button, "现在更新".
q=$(question_window)
xdotool windowactivate --sync "$q" 2>/dev/null || xdotool windowfocus --sync "$q"
xdotool key --window "$q" Return

# --- the new release takes over the process ---------------------------------------------
wait_until 120 "shell.start of 1.9.1" log_has "shell.start version=1.9.1 "
log_has "update.install version=1.9.1" || fail "no update.install line"
alive "$pid" || fail "the process ended instead of restarting in place"
[ "$(cat "$app_dir/release.txt")" = "1.9.1" ] || fail "the application folder does not hold 1.9.1"
[ -f "$marker" ] || fail "the updated application folder has no marker"
leftovers=$(find "$prefix/lib" -mindepth 1 -maxdepth 1 ! -name lumexa)
[ -z "$leftovers" ] || fail "left beside the application folder: $leftovers"
[ "$(outside)" = "$outside_before" ] || fail "files outside the application folder changed: $(diff <(echo "$outside_before") <(outside))"
[ "$(readlink -f "$prefix/bin/lumexa")" = "$(readlink -f "$app_dir/lumexa")" ] && [ -x "$prefix/bin/lumexa" ] ||
  fail "bin/lumexa no longer leads to the executable"
cmp -s "$app_dir/lumexa" "$LUMEXA_TRIAL_NEXT_BIN" || fail "bin/lumexa does not start the new release"
entry="$prefix/share/applications/$LUMEXA_ID.desktop"
desktop-file-validate "$entry" || fail "the desktop entry is no longer valid"
exec_path=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$exec_path" ] || fail "the desktop entry's Exec $exec_path is not executable after the update"
for size in 32 128 256; do
  [ -s "$prefix/share/icons/hicolor/${size}x${size}/apps/$LUMEXA_ID.png" ] || fail "the ${size}px icon is gone"
done
# The supervised service was stopped before the install; the web engine's helpers of the old
# release end once the new executable has replaced the process and their channels closed.
for child in $old_children; do
  wait_until 30 "end of child $child ($(tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | cut -c1-80)) of the old release" gone "$child"
done
wait_for_window
alive "$browser" || fail "the browser the platform had opened was ended by the update"
note "restarted as 1.9.1 in process $pid"
stop_lumexa "$pid"
make_lumexa uninstall PREFIX="$prefix" >"$E2E_TMP/uninstall.log" 2>&1 || { cat "$E2E_TMP/uninstall.log" >&2; fail "make uninstall failed"; }
[ -z "$(ls -A "$prefix" 2>/dev/null)" ] || fail "left in the prefix after make uninstall: $(cd "$prefix" && find . -mindepth 1)"
kill "$browser" 2>/dev/null || true
