#!/usr/bin/env bash
# Installed like a desktop application. `make install` into a prefix of its own puts the
# application folder, the command, the desktop entry (which desktop-file-validate accepts),
# the icons and the D-Bus service file in place, and honours DESTDIR. On a session bus whose
# service folder is the prefix's, a launcher's activation (`gapplication launch`) starts the
# installed shell when nothing runs; with the window closed it shows it again as the reopen,
# and with the last check more than a day old the recheck runs and upgrades the platform. A
# second launch from a terminal brings the window forward and runs nothing while the recheck
# is not due. `make uninstall` leaves the prefix as it was, from any checkout or none of its
# build folders, and under a DESTDIR touches only what is staged there. Prefixes and homes with
# a space install where they say, folders are readable by all under any umask, an icon
# cache is refreshed, and `cmake --install --strip` strips the executable.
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
make_lumexa uninstall DESTDIR="$stage" PREFIX=/opt/lumexa-e2e >"$E2E_TMP/uninstall-destdir.log" 2>&1 ||
  { cat "$E2E_TMP/uninstall-destdir.log" >&2; fail "make uninstall after a DESTDIR install failed"; }
[ -z "$(ls -A "$stage")" ] || fail "left in DESTDIR after make uninstall: $(cd "$stage" && find . -mindepth 1)"
# A stage the install makes itself: the record claims only the folders made below it, never
# the stage's root, and the uninstall leaves the stage as the install found its parent.
fresh_stage="$E2E_TMP/fresh-stage/root"
make_lumexa install DESTDIR="$fresh_stage" PREFIX=/usr >"$E2E_TMP/install-fresh-stage.log" 2>&1 ||
  { cat "$E2E_TMP/install-fresh-stage.log" >&2; fail "make install into a stage that did not exist failed"; }
made=$(sed -n 's/^set(LUMEXA_INSTALL_MADE \[==\[\(.*\)\]==\])$/\1/p' "$fresh_stage/usr/share/lumexa/install-record.cmake" | tr ';' '\n')
grep -qx /usr <<<"$made" || fail "the staged record does not name /usr, made below the stage: $made"
! grep -qx / <<<"$made" || fail "the staged record claims the stage's root / as made: $made"
make_lumexa uninstall DESTDIR="$fresh_stage" PREFIX=/usr >"$E2E_TMP/uninstall-fresh-stage.log" 2>&1 ||
  { cat "$E2E_TMP/uninstall-fresh-stage.log" >&2; fail "make uninstall of the fresh stage failed"; }
[ -d "$fresh_stage" ] && [ -z "$(ls -A "$fresh_stage")" ] ||
  fail "after the uninstall the fresh stage is not there and empty: $(find "$E2E_TMP/fresh-stage" -mindepth 1 2>&1)"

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
for size in 32 48 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$LUMEXA_ID.png"
  [ "$(identify -format '%m %wx%h' "$icon" 2>/dev/null)" = "PNG ${size}x${size}" ] || fail "$icon is not a ${size}x${size} PNG"
done
[ "$(readlink -f "$prefix/bin/lumexa")" = "$(readlink -f "$prefix/lib/lumexa/lumexa")" ] ||
  fail "bin/lumexa does not lead to the installed executable"
cmp -s "$prefix/lib/lumexa/lumexa" "$LUMEXA_TRIAL_BIN" || fail "the installed executable is not the trial build"

# --- a session bus that activates from the prefix ------------------------------------------
e2e_demo_session
demo=$DEMO_DIR
e2e_activation_bus "$prefix/share/dbus-1/services"

# --- nothing runs: the launcher's activation starts the installed shell --------------------
gapplication launch "$LUMEXA_ID" >"$E2E_TMP/launch-1.out" 2>&1 || fail "gapplication launch failed: $(cat "$E2E_TMP/launch-1.out")"
wait_for_window 60
pid=$(bus_owner_pid)
[ -n "$pid" ] || fail "nothing owns $LUMEXA_ID on the bus"
E2E_PIDS+=("$pid")
[ "$(readlink -f "/proc/$pid/exe")" = "$(readlink -f "$prefix/lib/lumexa/lumexa")" ] ||
  fail "the activated process is not the installed shell: $(readlink -f "/proc/$pid/exe")"
xprop -id "$WINDOW_ID" WM_CLASS | grep -qF "\"$LUMEXA_ID\"" ||
  fail "the window's WM_CLASS does not match StartupWMClass: $(xprop -id "$WINDOW_ID" WM_CLASS)"
wait_until 90 "the service's page in main" service_shown
[ "$(log_count "shell.start ")" -eq 1 ] || fail "expected one shell.start, found $(log_count "shell.start ")"
note "activated: process $pid, $(xprop -id "$WINDOW_ID" WM_CLASS)"

# --- a second terminal launch brings it forward; the recheck is not due --------------------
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
age_checked_at

send_close "$WINDOW_ID"
wait_until 20 "the window hidden after the close request" window_is_unmapped "$WINDOW_ID"
alive "$pid" || fail "the shell ended when its window was closed"
gapplication launch "$LUMEXA_ID" >"$E2E_TMP/launch-2.out" 2>&1 || fail "the second gapplication launch failed"
wait_until 20 "the window shown again after the activation" window_is_mapped "$WINDOW_ID"
wait_until 60 "recheck.restart" log_has "INFO lumexa::startup recheck.restart"
wait_until 90 "the platform upgraded by the restarted start-up" log_has "install.exit version=1.11.0 code=Some(0)"
checked_recently || fail "checked_at was not renewed by the recheck: $(cat "$SHELL_JSON")"
[ "$(log_count "shell.start ")" -eq 1 ] || fail "the activation started a second shell"
alive "$pid" || fail "the shell ended after the reopen"

# --- removed again --------------------------------------------------------------------------
kill -TERM "$pid"
wait_until 30 "the end of the shell after SIGTERM" gone "$pid"
# A staged copy of the same prefix beside it: an uninstall under another DESTDIR finds
# nothing and touches neither; the one under the stage's removes the stage's alone.
make_lumexa install DESTDIR="$stage" PREFIX="$prefix" >"$E2E_TMP/install-stage.log" 2>&1 ||
  { cat "$E2E_TMP/install-stage.log" >&2; fail "make install into the stage failed"; }
installed=$(snapshot "$prefix")
mkdir -p "$E2E_TMP/elsewhere"
if make_lumexa uninstall DESTDIR="$E2E_TMP/elsewhere" PREFIX="$prefix" >"$E2E_TMP/uninstall-elsewhere.log" 2>&1; then
  fail "make uninstall under a DESTDIR with nothing installed succeeded"
fi
grep -q "nothing to uninstall" "$E2E_TMP/uninstall-elsewhere.log" ||
  fail "no 'nothing to uninstall' from the empty DESTDIR: $(cat "$E2E_TMP/uninstall-elsewhere.log")"
[ "$(snapshot "$prefix")" = "$installed" ] || fail "make uninstall under another DESTDIR changed the real prefix"
make_lumexa uninstall DESTDIR="$stage" PREFIX="$prefix" >"$E2E_TMP/uninstall-stage.log" 2>&1 ||
  { cat "$E2E_TMP/uninstall-stage.log" >&2; fail "make uninstall of the stage failed"; }
[ -z "$(ls -A "$stage")" ] || fail "left in the stage after its uninstall: $(cd "$stage" && find . -mindepth 1)"
[ "$(snapshot "$prefix")" = "$installed" ] || fail "the uninstall of the stage changed the real prefix"

# Any checkout can uninstall: the record is in the prefix, no build folder is needed.
make -s -C "$LUMEXA_SOURCE_DIR" uninstall BUILD="$E2E_TMP/no-build" PREFIX="$prefix" >"$E2E_TMP/uninstall.log" 2>&1 ||
  { cat "$E2E_TMP/uninstall.log" >&2; fail "make uninstall without a build folder failed"; }
after=$(snapshot "$prefix")
[ "$before" = "$after" ] || fail "the prefix differs after make uninstall: $(diff <(echo "$before") <(echo "$after"))"
note "uninstalled; the prefix is as it was"

# --- prefixes and homes with a space ---------------------------------------------------------
# PREFIX given, and the default one in a home of that kind (make is run from the home, so a
# relative path would show too).
spaced_home="$E2E_TMP/a home"
mkdir -p "$spaced_home"
for where in "PREFIX=$E2E_TMP/my apps|$E2E_TMP/my apps" "HOME=$spaced_home|$spaced_home/.local"; do
  setting=${where%%|*} expected=${where#*|}
  (cd "$spaced_home" && env "$setting" make -s -C "$LUMEXA_SOURCE_DIR" -o build BUILD="$LUMEXA_BUILD_DIR" COMPONENT=trial \
    install) >"$E2E_TMP/install-spaced.log" 2>&1 || { cat "$E2E_TMP/install-spaced.log" >&2; fail "make install with $setting failed"; }
  [ -x "$expected/lib/lumexa/lumexa" ] || fail "with $setting nothing was installed into $expected: $(find "$E2E_TMP" -maxdepth 4 -name lumexa)"
  grep -qxF "Exec=\"$expected/bin/lumexa\"" "$expected/share/applications/$LUMEXA_ID.desktop" ||
    fail "the Exec line does not quote $expected: $(grep Exec "$expected/share/applications/$LUMEXA_ID.desktop")"
  (cd "$spaced_home" && env "$setting" make -s -C "$LUMEXA_SOURCE_DIR" uninstall) >"$E2E_TMP/uninstall-spaced.log" 2>&1 ||
    { cat "$E2E_TMP/uninstall-spaced.log" >&2; fail "make uninstall with $setting failed"; }
  [ ! -e "$expected" ] || fail "with $setting the uninstall left $(cd "$expected" && find . -mindepth 1)"
done

# --- a system-wide prefix: any umask, an icon cache ------------------------------------------
system="$E2E_TMP/system"
theme="$system/share/icons/hicolor"
mkdir -p "$theme/32x32/apps"
cp "$LUMEXA_SOURCE_DIR/shell/icons/32x32.png" "$theme/32x32/apps/other-app.png"
gtk-update-icon-cache --quiet --force --ignore-theme-index "$theme" || fail "cannot make an icon cache"
(umask 077 && make_lumexa install PREFIX="$system") >"$E2E_TMP/install-system.log" 2>&1 ||
  { cat "$E2E_TMP/install-system.log" >&2; fail "make install under umask 077 failed"; }
private=$(find "$system" -type d ! -perm 0755)
[ -z "$private" ] || fail "folders made under umask 077 that others cannot enter: $private"
unreadable=$(find "$system" -type f ! -perm -0444)
[ -z "$unreadable" ] || fail "files others cannot read: $unreadable"
grep -qaF "$LUMEXA_ID" "$theme/icon-theme.cache" || fail "the icon cache was not refreshed by the install"
make_lumexa uninstall PREFIX="$system" >"$E2E_TMP/uninstall-system.log" 2>&1 ||
  { cat "$E2E_TMP/uninstall-system.log" >&2; fail "make uninstall of the system prefix failed"; }
if grep -qaF "$LUMEXA_ID" "$theme/icon-theme.cache"; then fail "the icon cache still lists the icon after the uninstall"; fi
grep -qaF "other-app" "$theme/icon-theme.cache" || fail "the refreshed icon cache lost the other icon"

# --- a stripped install -----------------------------------------------------------------------
stripped="$E2E_TMP/stripped"
cmake --install "$LUMEXA_BUILD_DIR" --component app --prefix "$stripped" --strip >"$E2E_TMP/install-strip.log" 2>&1 ||
  { cat "$E2E_TMP/install-strip.log" >&2; fail "cmake --install --strip failed"; }
if readelf -S "$stripped/lib/lumexa/lumexa" | grep -q '\.symtab'; then fail "cmake --install --strip left the symbols in"; fi
make_lumexa uninstall PREFIX="$stripped" >"$E2E_TMP/uninstall-strip.log" 2>&1 ||
  { cat "$E2E_TMP/uninstall-strip.log" >&2; fail "make uninstall of the stripped install failed"; }
[ ! -e "$stripped" ] || fail "left after uninstalling the stripped install: $(cd "$stripped" && find . -mindepth 1)"
note "staged, spaced, system-wide and stripped installs each removed again"
