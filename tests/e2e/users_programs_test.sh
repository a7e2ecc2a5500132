#!/usr/bin/env bash
# What the shell did not start outlives it: the browser the system opener leaves behind (after
# a click in the window, and when the platform itself asks the desktop to open a page, as an
# assistant tool's login does), the agent the user's login profile starts during the shell's
# login-shell probe, and the session bus GLib starts when there is none. Each way out is tried with the real shell: quitting with
# the service running, quitting after the service was killed from outside, losing the display,
# and a tree kill in the middle of the run (the version probe's, after its time-out) while the
# shell's own bus is one GLib started. The platform's own processes are still all ended.
source "$(dirname "$0")/lib/common.bash"
: "${LUMEXA_TRIAL_BIN:?}" "${LUMEXA_ORVANE_FAKE_BIN:?}"
e2e_enter_session "$@"
e2e_fresh_home
LUMEXA_BIN=$LUMEXA_TRIAL_BIN

e2e_demo_dist

# The user's programs, each a sleep named for what it stands for, in a session of its own.
mkdir -p "$E2E_TMP/bin"
cat >"$E2E_TMP/bin/xdg-open" <<'SH'
#!/bin/bash
name=lumexa-e2e-browser
case "$1" in *platform-login*) name=lumexa-e2e-platform-browser ;; esac
setsid -f bash -c "exec -a $name sleep 600" </dev/null >/dev/null 2>&1
# A helper of the desktop's that ends soon, left in the opener's own process group.
bash -c 'exec -a lumexa-e2e-short sleep 1' </dev/null >/dev/null 2>&1 &
exit 0
SH
chmod +x "$E2E_TMP/bin/xdg-open"
# The login profile puts the stand-in first on the PATH the platform's commands get, and
# starts an agent the way ssh-agent and gpg-agent are started: the agent keeps the output its
# starter reads until it has a session of its own, so the profile goes on only once the agent
# has left the probe's process group, which the shell kills when the probe's output ends. (An
# agent that has let go of that output before it left would lose a race with that kill.)
cat >"$HOME/.bash_profile" <<SH
export PATH="$E2E_TMP/bin:\$PATH"
agent_pid=\$(setsid -f bash -c 'echo \$\$; exec -a lumexa-e2e-agent sleep 600 >/dev/null' </dev/null 2>/dev/null)
SH
# A service page that is one big link to somewhere else: a click opens it in the browser.
page='<!doctype html><html><body style="margin:0"><a id="out" href="https://example.com/"
 style="position:fixed;inset:0;display:block;background:#3a6">open</a>
<script>fetch("/shown").catch(() => {});</script></body></html>'

browsers() { home_processes_running lumexa-e2e-browser; }
platform_browsers() { home_processes_running lumexa-e2e-platform-browser; }
has_platform_browser() { [ -n "$(platform_browsers)" ]; }
not_has_platform_browser() { ! has_platform_browser; }
agents() { home_processes_running lumexa-e2e-agent; }
has_browser() { [ -n "$(browsers)" ]; }
has_agent() { [ -n "$(agents)" ]; }

# run_shell NAME [VAR=VALUE...]: a shell on the demo distribution, shown until its service's
# page is in the window; sets SHELL_PID.
run_shell() {
  local name=$1 before
  shift
  before=$(log_count "INFO child.serve page.shown")
  start_lumexa "$name" PATH="$E2E_TMP/bin:$PATH" SHELL=/bin/bash ORVANE_HOME="$E2E_TMP/platform" \
    ORVANE_DIST="$ORVANE_DIST" SSL_CERT_FILE="$SSL_CERT_FILE" LUMEXA_TRIAL_UPDATER_ENDPOINT="${ORVANE_DIST}desktop/latest.json" \
    ORVANE_FAKE_PAGE="$page" ORVANE_FAKE_GRANDCHILD=1 ORVANE_FAKE_OPEN=https://example.com/platform-login "$@"
  SHELL_PID=$LUMEXA_PID
  wait_until 120 "the service's page in main ($name)" service_shown "$before"
  wait_until 30 "the browser the platform had opened ($name)" has_platform_browser
}

# open_browser: a click on the service page's link; the opener leaves the browser running.
open_browser() {
  local id
  wait_until 30 "a visible window" one_visible_window
  id=$(visible_windows)
  # Clicked until the opener has run: the first click may come before the page can take it.
  click_opened() {
    xdotool mousemove --window "$id" 300 300 click 1 2>/dev/null || true
    log_has "nav.external scheme=https" && has_browser
  }
  wait_until 30 "a browser from the service page's link" click_opened
  # The opener's short-lived helper, handed to the shell, is collected once it has ended.
  wait_until 30 "the opener's short-lived helper ended" no_short_helper
  wait_until 20 "no ended child left uncollected by the shell (left: $(ended_children "$SHELL_PID" | tr '\n' ' '))" \
    no_ended_children "$SHELL_PID"
}
short_helpers() { home_processes_running lumexa-e2e-short; }
no_short_helper() { [ -z "$(short_helpers)" ]; }
ended_children() { ps -o pid=,stat= --ppid "$1" | awk '$2 ~ /^Z/ { print $1 }'; }
no_ended_children() { [ -z "$(ended_children "$1")" ]; }

# users_programs_survived WAY [no-platform-browser]: the browsers and the agent still run after
# the shell's end.
users_programs_survived() {
  has_browser || fail "the user's browser was ended when the shell $1"
  [ "${2:-}" = no-platform-browser ] || has_platform_browser ||
    fail "the browser the platform had the desktop open was ended when the shell $1"
  has_agent || fail "the agent of the login profile was ended when the shell $1"
  wait_until 20 "no process of the platform left after the shell $1 (left: $(fake_processes | tr '\n' ' '))" no_fake_process
  note "after the shell $1: browser $(browsers | tr '\n' ' ')platform's browser $(platform_browsers | tr '\n' ' ')agent $(agents | tr '\n' ' ')still run"
  # The user closes it: the next run's must be its own.
  local browser
  for browser in $(platform_browsers); do kill "$browser" 2>/dev/null || true; done
  wait_until 10 "the platform's browser closed" not_has_platform_browser
}

# --- quitting with the service running ---------------------------------------------------
run_shell quit
open_browser
# The agent comes from the login shell the start-up ran before any platform command: by now
# the probe has ended, and the agent either runs or was ended with the probe.
log_has "login_path.done found=true" ||
  fail "the login-shell probe found no PATH: $(grep -F login_path. "$LOG_FILE" | tr '\n' ' ')"
has_agent || fail "the agent of the login profile was ended with the login-shell probe"
stop_lumexa "$SHELL_PID"
users_programs_survived "quit with its service running"

# --- quitting after the service was killed from outside --------------------------------------
run_shell killed-service
serve_pid=$(grep -o 'child.start kind=serve pid=Some([0-9]*)' "$LOG_FILE" | tail -n 1 | tr -dc '0-9')
[ -n "$serve_pid" ] || fail "no service process to kill"
kill -KILL "$serve_pid"
wait_until 30 "the service's end seen by the shell" log_has "serve.died "
stop_lumexa "$SHELL_PID"
users_programs_survived "quit after its service was killed"

# --- the display lost -------------------------------------------------------------------
display_number=$((3200 + RANDOM % 3000))
Xvfb ":$display_number" -screen 0 1024x768x24 -nolisten tcp >"$E2E_TMP/xvfb.log" 2>&1 &
xvfb=$!
E2E_PIDS+=("$xvfb")
x_up() { [ -S "/tmp/.X11-unix/X$display_number" ]; }
wait_until 20 "the test's own X server" x_up
run_shell lost-display DISPLAY=":$display_number"
kill -KILL "$xvfb"
wait "$xvfb" 2>/dev/null || true
wait_until 30 "the end of the shell after its display went away" gone "$SHELL_PID"
users_programs_survived "lost its display"

# --- a tree kill mid-run, with the bus GLib started ----------------------------------------
# The version probe never answers: after its time-out its tree is killed while the shell
# runs on. Without a session bus in the environment GLib starts one for the shell.
start_lumexa tree-kill -u DBUS_SESSION_BUS_ADDRESS PATH="$E2E_TMP/bin:$PATH" SHELL=/bin/bash \
  ORVANE_HOME="$E2E_TMP/platform" ORVANE_DIST="$ORVANE_DIST" SSL_CERT_FILE="$SSL_CERT_FILE" \
  LUMEXA_TRIAL_UPDATER_ENDPOINT="${ORVANE_DIST}desktop/latest.json" ORVANE_FAKE_HANG=1
shell=$LUMEXA_PID
wait_until 120 "the version probe's tree kill" log_has "child.kill_tree kind=version"
own_buses() { home_processes_running dbus-daemon; }
[ -n "$(own_buses)" ] || fail "GLib started no session bus for the shell"
# The start-up goes on after the probe: another platform command starts.
next_child() { grep -F "child.kill_tree kind=version" -A 100000 "$LOG_FILE" |
  grep -qE "child.start kind=(install|setup|serve)|splash.problem"; }
wait_until 60 "the start-up going on after the version probe" next_child
alive "$shell" || fail "the shell ended after the version probe's tree kill"
[ -n "$(own_buses)" ] || fail "the tree kill ended the session bus GLib started for the shell"
one_visible_window || fail "the window is gone after the version probe's tree kill"
has_agent || fail "the tree kill ended the agent of the login profile"
has_browser || fail "the tree kill ended the user's browser"
stop_lumexa "$shell"
users_programs_survived "killed a child's tree and quit" no-platform-browser
note "ok"
