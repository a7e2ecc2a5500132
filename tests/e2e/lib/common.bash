# Shared by the end-to-end scripts (sourced, never run by itself): a private home, the
# virtual X server and session bus, starting and stopping the real shell, polling with
# deadlines, and a small X client that asks a window to close the way a window manager's
# close button does.
# shellcheck shell=bash

set -euo pipefail

: "${LUMEXA_BIN:?LUMEXA_BIN must name the built lumexa executable}"
: "${LUMEXA_SOURCE_DIR:?LUMEXA_SOURCE_DIR must name the source tree}"
: "${LUMEXA_BUILD_DIR:?LUMEXA_BUILD_DIR must name the build tree}"

E2E_NAME=$(basename "$0" .sh)

# e2e_pause SECONDS: the polls' pause, a read that times out on a pipe nobody writes to. A
# `sleep` is a process started at every turn of every poll, which on two busy cores is much
# of what the scripts cost.
exec {E2E_PAUSE_FD}<> <(:)
e2e_pause() { read -rt "$1" -u "$E2E_PAUSE_FD" || true; }
LUMEXA_ID=com.quillmoor.lumexa

# GTK and WebKit would have the session bus start the accessibility bus, whose daemons
# outlive the session for many seconds with CTest's output pipe open, and CTest waits for
# them. No test looks at it: GTK leaves it alone, and WebKit is given an address with
# nothing behind it (its web processes warn once that they cannot connect).
export NO_AT_BRIDGE=1 AT_SPI_BUS_ADDRESS="unix:path=/nonexistent/lumexa-e2e-no-a11y-bus"

# Runs the calling script again inside one session bus and one virtual X server. The
# display number is picked at random first so that scripts run in parallel by CTest do
# not race for the same free number. Without -noreset the server resets when its last
# client leaves, and drops a client that connects meanwhile: the next shell a script starts
# right after stopping one would then find no display.
e2e_enter_session() {
  if [ -n "${LUMEXA_E2E_INSIDE:-}" ]; then return 0; fi
  local tool
  for tool in dbus-run-session xvfb-run xdotool xprop xwininfo import identify gdbus cc; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
  done
  export LUMEXA_E2E_INSIDE=1
  unset DISPLAY WAYLAND_DISPLAY
  exec dbus-run-session -- xvfb-run -a -n $((100 + RANDOM % 3000)) -s "-screen 0 1400x900x24 -nolisten tcp -noreset" \
    bash "$0" "$@"
}

E2E_PIDS=()
E2E_TMP=""

e2e_cleanup() {
  local pid deadline
  for pid in "${E2E_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  deadline=$((SECONDS + 15))
  for pid in "${E2E_PIDS[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do e2e_pause 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$E2E_TMP" ] && [ -z "${LUMEXA_E2E_KEEP:-}" ]; then
    # The shell's web processes outlive it for a moment and may still be writing their
    # caches into the home: they end first, and the removal is retried while files come.
    e2e_wait_home_processes 15
    deadline=$((SECONDS + 15))
    until rm -rf "$E2E_TMP" 2>/dev/null; do
      if [ $SECONDS -ge $deadline ]; then
        rm -rf "$E2E_TMP" || echo "[$E2E_NAME] could not remove $E2E_TMP" >&2
        break
      fi
      e2e_pause 0.2
    done
  fi
}

# Processes other than this script that run with the test's home: the shell's own children
# (its web processes among them) and whatever they started. One grep reads every
# environment: a fork or two per process costs seconds a scan on two busy cores, and the
# waits below scan ten times a second. The paths are expanded here, before grep starts, so
# grep (which has the home too) never lists itself.
e2e_home_processes() {
  [ -n "${HOME:-}" ] && [ -n "$E2E_TMP" ] || return 0
  local -a environs=(/proc/[0-9]*/environ) found
  local path pid
  mapfile -t found < <(grep -lsxzF -- "HOME=$E2E_TMP/home" "${environs[@]}")
  for path in "${found[@]}"; do
    pid=${path#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] || echo "$pid"
  done
}

# home_processes_running TEXT: those of them with TEXT in one of the arguments of their
# command line, again in one grep. Scripts run in parallel start the same programs, so a
# test looks only at its own.
home_processes_running() {
  local -a pids cmdlines found
  mapfile -t pids < <(e2e_home_processes)
  [ "${#pids[@]}" -gt 0 ] || return 0
  cmdlines=("${pids[@]/#//proc/}")
  mapfile -t found < <(grep -lszF -- "$1" "${cmdlines[@]/%//cmdline}")
  found=("${found[@]#/proc/}")
  [ "${#found[@]}" -eq 0 ] || printf '%s\n' "${found[@]%/cmdline}"
}

# e2e_wait_home_processes SECONDS: waits for them to end, and ends those still there after
# the limit.
e2e_wait_home_processes() {
  local deadline=$((SECONDS + $1)) left pid
  while left=$(e2e_home_processes) && [ -n "$left" ]; do
    if [ $SECONDS -ge $deadline ]; then
      for pid in $left; do kill -KILL "$pid" 2>/dev/null || true; done
      return 0
    fi
    e2e_pause 0.2
  done
}

# A home of its own with every folder the shell uses inside it, and none of the
# variables that would point the shell elsewhere.
e2e_fresh_home() {
  E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/lumexa-e2e-$E2E_NAME.XXXXXX")
  trap e2e_cleanup EXIT
  export HOME="$E2E_TMP/home"
  export XDG_STATE_HOME="$HOME/state"
  export XDG_DATA_HOME="$HOME/data"
  export XDG_CONFIG_HOME="$HOME/config"
  export XDG_CACHE_HOME="$HOME/cache"
  export TMPDIR="$HOME/tmp"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR"
  unset ORVANE_HOME ORVANE_DESKTOP_CLI ORVANE_DIST
  LOG_FILE="$XDG_STATE_HOME/$LUMEXA_ID/shell.log"
  STATE_FILE="$XDG_DATA_HOME/$LUMEXA_ID/.window-state.json"
  ARTIFACTS="$LUMEXA_BUILD_DIR/e2e-artifacts"
  mkdir -p "$ARTIFACTS"
}

fail() {
  echo "FAIL [$E2E_NAME]: $*" >&2
  local f
  for f in "$E2E_TMP"/run-*.err; do
    [ -s "$f" ] || continue
    echo "--- $(basename "$f") (last 30 lines) ---" >&2
    tail -n 30 "$f" >&2
  done
  if [ -n "${LOG_FILE:-}" ] && [ -f "$LOG_FILE" ]; then
    echo "--- shell.log (last 30 lines) ---" >&2
    tail -n 30 "$LOG_FILE" >&2
  fi
  if [ -n "${DISPLAY:-}" ] && [ -n "${ARTIFACTS:-}" ]; then
    local shot="$ARTIFACTS/$E2E_NAME-failure.png"
    import -window root "$shot" 2>/dev/null && echo "screen at failure: $shot" >&2
  fi
  exit 1
}

note() { echo "[$E2E_NAME] $*"; }

# How long a script waits for a whole run of the harness before calling it hung: a guard
# against a hang, far above the slowest run on busy cores, not a figure any test judges by.
E2E_HANG_GUARD=600

# wait_until SECONDS WHAT COMMAND...: polls COMMAND every tenth of a second until it
# succeeds; fails naming WHAT once the deadline passes.
wait_until() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then fail "no $what within ${limit}s"; fi
    e2e_pause 0.1
  done
}

# start_lumexa NAME [VAR=VALUE...]: starts the shell in the background with its output in
# $E2E_TMP/run-NAME.{out,err}; sets LUMEXA_PID.
start_lumexa() {
  local name=$1
  shift
  env "$@" "$LUMEXA_BIN" >"$E2E_TMP/run-$name.out" 2>"$E2E_TMP/run-$name.err" </dev/null &
  LUMEXA_PID=$!
  E2E_PIDS+=("$LUMEXA_PID")
}

alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# stop_lumexa PID: asks the shell to end as the system would, waits for it and checks that
# it ended cleanly.
stop_lumexa() {
  local pid=$1 status=0
  kill -TERM "$pid" 2>/dev/null || fail "process $pid had already ended"
  wait_until 30 "exit of process $pid after SIGTERM" gone "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "process $pid ended with status $status after SIGTERM, expected 0"
}

# Ids of the mapped windows titled LUMEXA (GDK's unmapped client-leader window can carry
# the title too, so unmapped ones are not counted).
visible_windows() { xdotool search --onlyvisible --name '^LUMEXA$' 2>/dev/null || true; }
one_visible_window() { [ "$(visible_windows | wc -l)" -eq 1 ]; }
no_visible_window() { [ -z "$(visible_windows)" ]; }

# wait_for_window: waits for exactly one mapped window titled LUMEXA; sets WINDOW_ID.
# One look both counts and names the window: a second look could find none (the window just
# unmapped), and an empty id would leave xwininfo waiting for a click.
the_visible_window() { WINDOW_ID=$(visible_windows) && [ -n "$WINDOW_ID" ] && [ "$(wc -l <<<"$WINDOW_ID")" -eq 1 ]; }
wait_for_window() {
  wait_until "${1:-60}" "mapped window titled LUMEXA" the_visible_window
}

window_is_mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
window_is_unmapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsUnMapped'; }

# The window's inner size and position as "W H X Y" (absolute upper-left corner).
window_geometry() {
  xwininfo -id "$1" | awk '
    /Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
    /Width:/ { w = $2 } /Height:/ { h = $2 }
    END { print w, h, x, y }'
}

log_has() { [ -f "$LOG_FILE" ] && grep -qF -- "$1" "$LOG_FILE"; }
log_count() { if [ -f "$LOG_FILE" ]; then grep -cF -- "$1" "$LOG_FILE" || true; else echo 0; fi; }

# send_close WINDOW_ID: the WM_DELETE_WINDOW request a window manager sends when the user
# clicks the close button. xdotool has no such request (its windowclose destroys the
# window), so a few lines of Xlib do it.
send_close() {
  local helper="$E2E_TMP/send-close"
  if [ ! -x "$helper" ]; then
    cc -x c -o "$helper" - -lX11 <<'C' || fail "cannot build the close-request helper (libx11-dev missing?)"
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
int main(int argc, char **argv) {
    if (argc != 2) { fprintf(stderr, "usage: send-close WINDOW_ID\n"); return 2; }
    Display *display = XOpenDisplay(NULL);
    if (display == NULL) { fprintf(stderr, "send-close: cannot open the display\n"); return 1; }
    Window window = (Window)strtoul(argv[1], NULL, 0);
    XEvent event = {0};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(display, window, False, NoEventMask, &event)) { fprintf(stderr, "send-close: XSendEvent failed\n"); return 1; }
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
C
  fi
  "$helper" "$1" || fail "cannot send WM_DELETE_WINDOW to window $1"
}

# Number of distinct colours in an image.
colour_count() { identify -format '%k' "$1" 2>/dev/null || echo 0; }

# The colour of one pixel as "R,G,B" (0-255).
pixel_rgb() {
  identify -format "%[fx:int(255*p{$2,$3}.r+0.5)],%[fx:int(255*p{$2,$3}.g+0.5)],%[fx:int(255*p{$2,$3}.b+0.5)]" "$1"
}

# e2e_recording_opener: a stand-in xdg-open in $E2E_TMP/bin (run_bridge_scenario puts it
# first on PATH) that appends one line per call to $LUMEXA_E2E_OPENER_RECORD: the argument
# count, where its three standard streams point, and each argument, tab-separated.
# "<record>.status" sets its exit status; "<record>.block" makes it run on like a browser
# in the foreground until the file goes (or a minute passes), "<record>.pid" then naming it.
e2e_recording_opener() {
  mkdir -p "$E2E_TMP/bin"
  cat >"$E2E_TMP/bin/xdg-open" <<'SH'
#!/bin/bash
record=${LUMEXA_E2E_OPENER_RECORD:?}
line="$#	$(readlink /proc/$$/fd/0)	$(readlink /proc/$$/fd/1)	$(readlink /proc/$$/fd/2)"
for argument in "$@"; do line+="	$argument"; done
printf '%s\n' "$line" >>"$record"
if [ -f "$record.block" ]; then
  echo $$ >"$record.pid"
  for _ in $(seq 600); do [ -f "$record.block" ] || break; sleep 0.1; done
fi
if [ -f "$record.status" ]; then exit "$(cat "$record.status")"; fi
exit 0
SH
  chmod +x "$E2E_TMP/bin/xdg-open"
  export LUMEXA_E2E_OPENER_RECORD="$E2E_TMP/opener.record"
  : >"$LUMEXA_E2E_OPENER_RECORD"
}

# e2e_stand_in_platform: the bridge harness's real start-up runs the stand-in platform tool
# as a tool from source, against a distribution server that refuses at once; the opener
# records its calls and nothing reaches a file manager.
e2e_stand_in_platform() {
  : "${LUMEXA_E2E_BRIDGE:?LUMEXA_E2E_BRIDGE must name the built lumexa_e2e_bridge}"
  : "${LUMEXA_ORVANE_FAKE_BIN:?LUMEXA_ORVANE_FAKE_BIN must name the built stand-in platform tool}"
  e2e_recording_opener
  export LUMEXA_E2E_FILE_MANAGER=/bin/false
  export LUMEXA_E2E_DOWNLOAD_DIR="$HOME/Downloads"
  export ORVANE_DESKTOP_CLI="$LUMEXA_ORVANE_FAKE_BIN"
  export ORVANE_DIST=https://127.0.0.1:9/
}

# run_bridge_scenario SCENARIO: runs the bridge harness ($LUMEXA_E2E_BRIDGE) for that one
# scenario, as run_harness does.
run_bridge_scenario() {
  LUMEXA_E2E_ONLY=$1 run_harness "$LUMEXA_E2E_BRIDGE" "$1"
}

# run_harness PROGRAM NAME: runs a harness program with $E2E_TMP/bin (the recording opener)
# first on PATH, its output in $E2E_TMP/run-NAME.out, and fails unless its scenarios passed and
# it ended cleanly (within the guard against a hang).
run_harness() {
  local out="$E2E_TMP/run-$2.out" harness status=0 line limit=$E2E_HANG_GUARD
  PATH="$E2E_TMP/bin:$PATH" "$1" >"$out" 2>"$E2E_TMP/run-$2.err" </dev/null &
  harness=$!
  E2E_PIDS+=("$harness")
  wait_until "$limit" "end of the harness" gone "$harness"
  wait "$harness" || status=$?
  while IFS= read -r line; do note "$line"; done < <(grep -E '^(PASS|FAIL|NOTE|SUMMARY) ' "$out")
  grep -q '^PASS ' "$out" || fail "the harness reported no passed scenario: $(cat "$out")"
  if grep -q '^FAIL ' "$out"; then fail "$(grep '^FAIL ' "$out")"; fi
  grep -q '^EXIT 0$' "$out" || fail "the event loop did not end with status 0: $(tail -n 3 "$out")"
  [ "$status" -eq 0 ] || fail "the harness ended with status $status"
}

# e2e_demo_session: the demo distribution (scripts/demo-dist) in $E2E_TMP/demo, and the
# environment that points the trial build at it, exported, so that what the session bus
# starts inherits it as a desktop session's bus would; sets DEMO_DIR and the dist.env values.
e2e_demo_session() {
  DEMO_DIR="$E2E_TMP/demo"
  "$LUMEXA_SOURCE_DIR/scripts/demo-dist" "$LUMEXA_BUILD_DIR" "$DEMO_DIR" 2>"$E2E_TMP/demo.err" ||
    fail "the demo distribution did not start: $(cat "$E2E_TMP/demo.err")"
  # shellcheck disable=SC1091
  source "$DEMO_DIR/dist.env"
  E2E_PIDS+=("$DEMO_DIST_PID")
  export ORVANE_HOME="$E2E_TMP/platform" ORVANE_DIST SSL_CERT_FILE
  export LUMEXA_TRIAL_UPDATER_ENDPOINT="${ORVANE_DIST}desktop/latest.json"
}

# e2e_activation_bus SERVICE_DIR: a session bus of the test's own that starts the services
# of SERVICE_DIR when they are called, as a desktop session's bus starts installed ones;
# exports DBUS_SESSION_BUS_ADDRESS.
e2e_activation_bus() {
  cat >"$E2E_TMP/bus.conf" <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$E2E_TMP/bus</listen>
  <servicedir>$1</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
XML
  dbus-daemon --config-file="$E2E_TMP/bus.conf" --nofork --print-address=1 >"$E2E_TMP/bus.address" 2>"$E2E_TMP/run-bus.err" &
  E2E_PIDS+=("$!")
  wait_until 10 "the session bus's address" test -s "$E2E_TMP/bus.address"
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$E2E_TMP/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}

# The process that owns the shell's name on the session bus, if any.
bus_owner_pid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$LUMEXA_ID" 2>/dev/null | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
# service_shown [N]: the service's page has run its script in the window more than N times (0
# unless given): the stand-in's page asks for "/shown", and the service then writes a line.
service_shown() { [ "$(log_count "INFO child.serve page.shown")" -gt "${1:-0}" ]; }

# age_checked_at: makes the last platform check in shell.json two days old, so that the next
# reopen's recheck is due.
age_checked_at() {
  python3 - "$XDG_DATA_HOME/$LUMEXA_ID/shell.json" "$(($(date +%s) - 2 * 86400))" <<'PY' ||
import json, os, sys
path, when = sys.argv[1], int(sys.argv[2])
state = json.load(open(path))
assert state.get("checked_at"), "the start-up saved no checked_at"
state["checked_at"] = when
with open(path + ".e2e", "w") as f:
    json.dump(state, f)
os.replace(path + ".e2e", path)
PY
    fail "cannot age checked_at in shell.json: $(cat "$XDG_DATA_HOME/$LUMEXA_ID/shell.json")"
}
# checked_recently: the last platform check is less than ten minutes old.
checked_recently() {
  python3 -c 'import json,sys,time; sys.exit(0 if json.load(open(sys.argv[1]))["checked_at"] > time.time() - 600 else 1)' \
    "$XDG_DATA_HOME/$LUMEXA_ID/shell.json" 2>/dev/null
}

# e2e_demo_dist: the demo distribution of `make run` on 127.0.0.1, for the trial shell; sets
# ORVANE_DIST and SSL_CERT_FILE (from its dist.env) and ends with the script.
e2e_demo_dist() {
  "$LUMEXA_SOURCE_DIR/scripts/demo-dist" "$LUMEXA_BUILD_DIR" "$E2E_TMP/demo" 2>"$E2E_TMP/demo.err" ||
    fail "the demo distribution did not start: $(cat "$E2E_TMP/demo.err")"
  # shellcheck disable=SC1091
  source "$E2E_TMP/demo/dist.env"
  E2E_PIDS+=("$DEMO_DIST_PID")
}

# The stand-in platform tool's processes of this test, and whether none is left.
fake_processes() { home_processes_running "$LUMEXA_ORVANE_FAKE_BIN"; }
no_fake_process() { [ -z "$(fake_processes)" ]; }
