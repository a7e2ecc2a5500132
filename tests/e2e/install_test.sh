#!/usr/bin/env bash
# Installed like a desktop application. `make install` into a prefix of its own puts the
# application folder, the command, the desktop entry (which desktop-file-validate accepts),
# the icons and the D-Bus service file in place, and honours DESTDIR. On a session bus whose
# service folder is the prefix's, a launcher's activation (`gapplication launch`) starts the
# installed shell when nothing runs; with the window closed it shows it again as the reopen,
# and with the last check more than a day old the recheck runs and upgrades the platform. A
# second launch from a terminal only brings the window forward. `make uninstall` leaves the
# prefix as it was.
#
# The trial build is installed (COMPONENT=trial): the same layout and rules as the plain
# install, with the key the demo distribution signs with.
source "$(dirname "$0")/lib/common.bash"
: "${LUMEXA_TRIAL_BIN:?}"
e2e_enter_session "$@"
e2e_fresh_home
for tool in desktop-file-validate gapplication dbus-daemon make python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done
SHELL_JSON="$XDG_DATA_HOME/$LUMEXA_ID/shell.json"

# Every path below the folder with its type and content, to compare before and after.
snapshot() {
  (cd "$1" && find . -mindepth 1 -printf '%y %p %l\n' | sort &&
    find . -mindepth 1 -type f -exec sha256sum {} + | sort -k 2)
}
make_lumexa() { make -s -C "$LUMEXA_SOURCE_DIR" -o build BUILD="$LUMEXA_BUILD_DIR" COMPONENT=trial "$@"; }

# --- the layout, with DESTDIR -----------------------------------------------------------
stage="$E2E_TMP/stage"
mkdir -p "$stage"
make_lumexa install DESTDIR="$stage" PREFIX=/opt/lumexa-e2e >"$E2E_TMP/install-destdir.log" 2>&1 ||
  { cat "$E2E_TMP/install-destdir.log" >&2; fail "make install with DESTDIR failed"; }
staged="$stage/opt/lumexa-e2e"
[ -x "$staged/lib/lumexa/lumexa" ] || fail "no executable in the staged application folder"
grep -qx "$LUMEXA_ID" "$staged/lib/lumexa/$LUMEXA_ID.app" || fail "no marker naming $LUMEXA_ID in the application folder"
[ "$(readlink "$staged/bin/lumexa")" = "../lib/lumexa/lumexa" ] ||
  fail "bin/lumexa is not the link to the application folder: $(ls -l "$staged/bin/lumexa" 2>&1)"
grep -qx "Exec=/opt/lumexa-e2e/bin/lumexa" "$staged/share/applications/$LUMEXA_ID.desktop" ||
  fail "the desktop entry's Exec does not name the prefix without DESTDIR: $(cat "$staged/share/applications/$LUMEXA_ID.desktop")"
grep -qx "Exec=/opt/lumexa-e2e/bin/lumexa --gapplication-service" "$staged/share/dbus-1/services/$LUMEXA_ID.service" ||
  fail "the service file's Exec is wrong: $(cat "$staged/share/dbus-1/services/$LUMEXA_ID.service")"
make_lumexa uninstall >"$E2E_TMP/uninstall-destdir.log" 2>&1 ||
  { cat "$E2E_TMP/uninstall-destdir.log" >&2; fail "make uninstall after a DESTDIR install failed"; }
[ -z "$(ls -A "$stage")" ] || fail "left in DESTDIR after make uninstall: $(cd "$stage" && find . -mindepth 1)"

# --- the install into a prefix that holds things of its own ------------------------------
prefix="$E2E_TMP/prefix"
mkdir -p "$prefix/bin" "$prefix/share/applications" "$prefix/lib"
printf '#!/bin/sh\necho other\n' >"$prefix/bin/other-tool"
chmod +x "$prefix/bin/other-tool"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other-tool\n' >"$prefix/share/applications/other.desktop"
before=$(snapshot "$prefix")
make_lumexa install PREFIX="$prefix" >"$E2E_TMP/install.log" 2>&1 ||
  { cat "$E2E_TMP/install.log" >&2; fail "make install failed"; }
entry="$prefix/share/applications/$LUMEXA_ID.desktop"
desktop-file-validate "$entry" >"$E2E_TMP/validate.log" 2>&1 ||
  { cat "$E2E_TMP/validate.log" >&2; fail "desktop-file-validate refused $entry"; }
note "desktop-file-validate: $(wc -l <"$E2E_TMP/validate.log") hint lines"
for line in "Name=LUMEXA" "Comment=LUMEXA 桌面 App 的外壳" "Icon=$LUMEXA_ID" "DBusActivatable=true" \
  "StartupWMClass=$LUMEXA_ID" "Exec=$prefix/bin/lumexa"; do
  grep -qxF "$line" "$entry" || fail "no '$line' in the desktop entry: $(cat "$entry")"
done
for size in 32 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$LUMEXA_ID.png"
  [ "$(identify -format '%m %wx%h' "$icon" 2>/dev/null)" = "PNG ${size}x${size}" ] || fail "$icon is not a ${size}x${size} PNG"
done
[ "$(readlink -f "$prefix/bin/lumexa")" = "$(readlink -f "$prefix/lib/lumexa/lumexa")" ] ||
  fail "bin/lumexa does not lead to the installed executable"
cmp -s "$prefix/lib/lumexa/lumexa" "$LUMEXA_TRIAL_BIN" || fail "the installed executable is not the trial build"

# --- a session bus that activates from the prefix ------------------------------------------
demo="$E2E_TMP/demo"
"$LUMEXA_SOURCE_DIR/scripts/demo-dist" "$LUMEXA_BUILD_DIR" "$demo" 2>"$E2E_TMP/demo.err" ||
  fail "the demo distribution did not start: $(cat "$E2E_TMP/demo.err")"
# shellcheck disable=SC1091
source "$demo/dist.env"
E2E_PIDS+=("$DEMO_DIST_PID")
# What D-Bus starts inherits the bus's environment, as a desktop session's bus has it.
export ORVANE_HOME="$E2E_TMP/platform" ORVANE_DIST SSL_CERT_FILE
export LUMEXA_TRIAL_UPDATER_ENDPOINT="${ORVANE_DIST}desktop/latest.json"
cat >"$E2E_TMP/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$E2E_TMP/bus</listen>
  <servicedir>$prefix/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
dbus-daemon --config-file="$E2E_TMP/bus.conf" --nofork --print-address=1 >"$E2E_TMP/bus.address" 2>"$E2E_TMP/run-bus.err" &
E2E_PIDS+=("$!")
bus_up() { [ -s "$E2E_TMP/bus.address" ]; }
wait_until 10 "the session bus's address" bus_up
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$E2E_TMP/bus.address")
export DBUS_SESSION_BUS_ADDRESS

shell_pid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$LUMEXA_ID" 2>/dev/null | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
service_shown() { log_has "window.page_load event=Finished origin=http://127.0.0.1"; }

# --- nothing runs: the launcher's activation starts the installed shell --------------------
gapplication launch "$LUMEXA_ID" >"$E2E_TMP/launch-1.out" 2>&1 || fail "gapplication launch failed: $(cat "$E2E_TMP/launch-1.out")"
wait_for_window 60
pid=$(shell_pid)
[ -n "$pid" ] || fail "nothing owns $LUMEXA_ID on the bus"
E2E_PIDS+=("$pid")
[ "$(readlink -f "/proc/$pid/exe")" = "$(readlink -f "$prefix/lib/lumexa/lumexa")" ] ||
  fail "the activated process is not the installed shell: $(readlink -f "/proc/$pid/exe")"
xprop -id "$WINDOW_ID" WM_CLASS | grep -qF "\"$LUMEXA_ID\"" ||
  fail "the window's WM_CLASS does not match StartupWMClass: $(xprop -id "$WINDOW_ID" WM_CLASS)"
wait_until 90 "the service's page in main" service_shown
[ "$(log_count "shell.start ")" -eq 1 ] || fail "expected one shell.start, found $(log_count "shell.start ")"
note "activated: process $pid, $(xprop -id "$WINDOW_ID" WM_CLASS)"

# --- a second terminal launch brings it forward and nothing more ---------------------------
timeout 30 "$prefix/bin/lumexa" >"$E2E_TMP/run-second.out" 2>"$E2E_TMP/run-second.err" </dev/null ||
  fail "the second launch from the terminal failed"
wait_until 20 "single_instance.second_launch" log_has "INFO lumexa single_instance.second_launch"
[ "$(log_count "shell.start ")" -eq 1 ] || fail "the second launch ran a set-up of its own"
[ "$(log_count "recheck.restart")" -eq 0 ] || fail "a second launch ran the recheck"

# --- closed, then activated again: the reopen, with the recheck due --------------------------
# A newer platform is published, so that the recheck has something to restart for.
"$LUMEXA_SOURCE_DIR/scripts/demo-dist" "$LUMEXA_BUILD_DIR" "$E2E_TMP/demo-next" 1.11.0 2>"$E2E_TMP/demo-next.err" ||
  fail "the second distribution did not start: $(cat "$E2E_TMP/demo-next.err")"
next_pid=$(sed -n 's/^DEMO_DIST_PID=//p' "$E2E_TMP/demo-next/dist.env")
kill "$next_pid" 2>/dev/null || true
cp -r "$E2E_TMP/demo-next/dist/1.11.0" "$demo/dist/"
cp "$E2E_TMP/demo-next/dist/platform.json" "$E2E_TMP/demo-next/dist/platform.json.sig" "$demo/dist/"
# The start-up has just checked; the last check is made two days old, so the reopen's is due.
two_days_ago=$(($(date +%s) - 2 * 86400))
python3 - "$SHELL_JSON" "$two_days_ago" <<'PY' || fail "cannot age checked_at in $SHELL_JSON: $(cat "$SHELL_JSON")"
import json, os, sys
path, when = sys.argv[1], int(sys.argv[2])
state = json.load(open(path))
assert state.get("checked_at"), "the start-up saved no checked_at"
state["checked_at"] = when
with open(path + ".e2e", "w") as f:
    json.dump(state, f)
os.replace(path + ".e2e", path)
PY

send_close "$WINDOW_ID"
wait_until 20 "the window hidden after the close request" window_is_unmapped "$WINDOW_ID"
alive "$pid" || fail "the shell ended when its window was closed"
gapplication launch "$LUMEXA_ID" >"$E2E_TMP/launch-2.out" 2>&1 || fail "the second gapplication launch failed"
wait_until 20 "the window shown again after the activation" window_is_mapped "$WINDOW_ID"
wait_until 60 "recheck.restart" log_has "INFO lumexa::startup recheck.restart"
wait_until 90 "the platform upgraded by the restarted start-up" log_has "install.exit version=1.11.0 code=Some(0)"
python3 -c 'import json,sys,time; assert json.load(open(sys.argv[1]))["checked_at"] > time.time() - 600' "$SHELL_JSON" ||
  fail "checked_at was not renewed by the recheck: $(cat "$SHELL_JSON")"
[ "$(log_count "shell.start ")" -eq 1 ] || fail "the activation started a second shell"
alive "$pid" || fail "the shell ended after the reopen"

# --- removed again --------------------------------------------------------------------------
kill -TERM "$pid"
wait_until 30 "the end of the shell after SIGTERM" gone "$pid"
make_lumexa uninstall >"$E2E_TMP/uninstall.log" 2>&1 || { cat "$E2E_TMP/uninstall.log" >&2; fail "make uninstall failed"; }
after=$(snapshot "$prefix")
[ "$before" = "$after" ] || fail "the prefix differs after make uninstall: $(diff <(echo "$before") <(echo "$after"))"
note "uninstalled; the prefix is as it was"
