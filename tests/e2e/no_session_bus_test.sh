#!/usr/bin/env bash
# Without a session bus there is no single-instance guard, but the shell still runs alone:
# it starts, shows its window, hides it on close and ends cleanly.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home

start_lumexa alone DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_TMP/no-such-bus"
alone=$LUMEXA_PID
wait_until 60 "shell.start line without a session bus" log_has "INFO lumexa::shell shell.start "
wait_for_window
send_close "$WINDOW_ID"
wait_until 20 "hidden (unmapped, not destroyed) window after the close request" window_is_unmapped "$WINDOW_ID"
alive "$alone" || fail "the shell without a session bus ended when its window was closed"
stop_lumexa "$alone"
note "ok"
