#!/usr/bin/env bash
# What launchers do besides a plain activation. With nothing running, a D-Bus ActivateAction
# or Open makes the session bus start the shell as a service, and that start sets up and
# shows the window as an activation's does. While it runs, a dock or `gio launch` that runs
# the entry's Exec line makes a second launch, which on Linux is the reopen too: it shows the
# closed window again and runs the daily recheck when it is due.
source "$(dirname "$0")/lib/common.bash"
: "${LUMEXA_TRIAL_BIN:?}"
e2e_enter_session "$@"
e2e_fresh_home
for tool in dbus-daemon gdbus gio python3; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done

services="$E2E_TMP/services"
mkdir -p "$services"
printf '[D-BUS Service]\nName=%s\nExec=%s --gapplication-service\n' "$LUMEXA_ID" "$LUMEXA_TRIAL_BIN" \
  >"$services/$LUMEXA_ID.service"
e2e_demo_session
e2e_activation_bus "$services"
object_path=/${LUMEXA_ID//./\/}

# --- nothing runs: an action or an open starts a shell that sets up and shows its window --
# Each request: the method, then its arguments as gdbus reads them.
starts=0
for request in "ActivateAction new-window [] {}" "Open ['file://$E2E_TMP/notes.txt'] '' {}"; do
  read -r method arguments <<<"$request"
  # The shell that the call starts has no actions before its set-up and may answer with an
  # error, as it would to a launcher, which does not wait for the answer either.
  # shellcheck disable=SC2086
  gdbus call --session --dest "$LUMEXA_ID" --object-path "$object_path" \
    --method "org.freedesktop.Application.$method" $arguments >"$E2E_TMP/call.out" 2>&1 ||
    note "$method answered: $(head -n 1 "$E2E_TMP/call.out")"
  starts=$((starts + 1))
  started() { [ "$(log_count "shell.start ")" -eq "$starts" ]; }
  wait_until 60 "shell.start after $method with nothing running" started
  wait_for_window 60
  pid=$(bus_owner_pid)
  [ -n "$pid" ] || fail "nothing owns $LUMEXA_ID after $method"
  E2E_PIDS+=("$pid")
  note "$method started process $pid, which shows window $WINDOW_ID"
  if [ "$method" = ActivateAction ]; then
    kill -TERM "$pid"
    wait_until 30 "the end of the shell after SIGTERM" gone "$pid"
    wait_until 10 "the window gone with the shell" no_visible_window
  fi
done
wait_until 90 "the service's page in main" service_shown

# --- the entry's Exec line run again: the reopen, with the recheck due ---------------------
entry="$E2E_TMP/applications/lumexa-dock.desktop"
mkdir -p "$(dirname "$entry")"
printf '[Desktop Entry]\nType=Application\nName=LUMEXA\nExec=%s\n' "$LUMEXA_TRIAL_BIN" >"$entry"
for launcher in "gio launch $entry" "$LUMEXA_TRIAL_BIN"; do
  age_checked_at
  send_close "$WINDOW_ID"
  wait_until 20 "the window hidden after the close request" window_is_unmapped "$WINDOW_ID"
  launches=$(log_count "single_instance.second_launch")
  # shellcheck disable=SC2086
  timeout 30 $launcher >"$E2E_TMP/launch.out" 2>&1 </dev/null || fail "$launcher failed: $(cat "$E2E_TMP/launch.out")"
  launched() { [ "$(log_count "single_instance.second_launch")" -gt "$launches" ]; }
  wait_until 20 "single_instance.second_launch from $launcher" launched
  wait_until 20 "the window shown again by $launcher" window_is_mapped "$WINDOW_ID"
  wait_until 60 "the recheck's renewed checked_at after $launcher" checked_recently
  alive "$pid" || fail "the shell ended after $launcher"
  note "$launcher: window shown again, recheck ran"
done
[ "$(log_count "shell.start ")" -eq "$starts" ] || fail "a second launch ran a set-up of its own"
