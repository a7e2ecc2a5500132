#!/usr/bin/env bash
# The real shell on a virtual X server: it starts and logs its start line, shows one
# window "LUMEXA" with the splash page painted and attached through the page bridge,
# keeps the web view's data under the application id, answers a second launch, hides on
# close, comes back on a second launch and on the desktop's activation, remembers the window's size and position across runs (ignoring a
# corrupt file, a size below the minimum and a position off the screen), and ends cleanly
# when the system asks it to and when the menu's quit key (ctrl+q) is pressed.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home

# --- first start -------------------------------------------------------------------
start_lumexa first
first=$LUMEXA_PID

start_line="INFO lumexa::shell shell.start version=1.9.0 cli=$HOME/.orvane/bin/orvane from_source=false home=$HOME/.orvane dist=https://dist.quillmoor.com/orvanelab/dist/"
wait_until 60 "shell.start line in $LOG_FILE" log_has "$start_line"
logged=$(grep -F 'shell.start ' "$LOG_FILE")
time_re='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z (.*)$'
[[ "$logged" =~ $time_re ]] && [ "${BASH_REMATCH[1]}" = "$start_line" ] ||
  fail "the shell.start line is not '<time>Z $start_line': $logged"
[ "$(log_count "shell.start ")" -eq 1 ] || fail "expected one shell.start line, found $(log_count "shell.start ")"
note "log: $(grep -F "$start_line" "$LOG_FILE")"

wait_for_window
note "window $WINDOW_ID is mapped"

# The web view keeps its data and cache under the application id, beside the shell's own
# files: nothing of it goes to folders named after the program, which a user would take for
# the application's (an install keeps its record there) and clear.
wait_until 60 "the web view's data in $XDG_DATA_HOME/$LUMEXA_ID" test -d "$XDG_DATA_HOME/$LUMEXA_ID/storage"
wait_until 60 "the web view's cache in $XDG_CACHE_HOME/$LUMEXA_ID" test -d "$XDG_CACHE_HOME/$LUMEXA_ID/WebKitCache"
for named_after_program in "$XDG_DATA_HOME/lumexa" "$XDG_CACHE_HOME/lumexa"; do
  [ ! -e "$named_after_program" ] || fail "the web view wrote $named_after_program: $(ls -A "$named_after_program")"
done

# Size from the bundle configuration on a first start; the minimum size is a hint to the
# window manager.
read -r w h _ _ <<<"$(window_geometry "$WINDOW_ID")"
[ "$w" = 1280 ] && [ "$h" = 820 ] || fail "first-start size is ${w}x${h}, expected 1280x820"
hints=$(xprop -id "$WINDOW_ID" WM_NORMAL_HINTS)
grep -q 'program specified minimum size: 960 by 600' <<<"$hints" || fail "no 960x600 minimum size hint: $hints"
xprop -id "$WINDOW_ID" WM_PROTOCOLS | grep -q WM_DELETE_WINDOW || fail "the window does not take WM_DELETE_WINDOW"
# The window's first icon is the configured 32x32 RGBA image, pixel for pixel (as the ARGB
# numbers of _NET_WM_ICON).
icon_numbers=$(xprop -id "$WINDOW_ID" -notype -f _NET_WM_ICON 32c _NET_WM_ICON | sed 's/^[^=]*= //' | tr -d ' ' | tr ',' '\n')
[ "$(head -n 2 <<<"$icon_numbers" | tr '\n' ' ')" = "32 32 " ] || fail "the window has no 32x32 icon: $(head -c 200 <<<"$icon_numbers")"
expected_icon=$(od -An -v -tu1 -w4 "$LUMEXA_SOURCE_DIR/shell/icons/32x32.rgba" |
  awk '{ printf "%.0f\n", $4 * 16777216 + $1 * 65536 + $2 * 256 + $3 }')
[ "$(sed -n '3,1026p' <<<"$icon_numbers")" = "$expected_icon" ] || fail "the window icon differs from shell/icons/32x32.rgba"
# Then the same icon at the bundle's other sizes, each as its width, height and pixels.
icon_sizes=$(awk 'NR == at { w = $1 } NR == at + 1 { printf "%sx%s ", w, $1; at += 2 + w * $1 } BEGIN { at = 1 }' <<<"$icon_numbers")
[ "$icon_sizes" = "32x32 48x48 128x128 256x256 " ] || fail "the window's icons come at ${icon_sizes:-no size}, expected 32, 48, 128 and 256"

# The splash page is served through the shell's own scheme: once it has painted, the
# window shows more than one colour (its text) and, in a bottom corner (the menubar is at
# the top), the page's background:
# the first background colour that splash.css declares (its light scheme), which only
# applies when the stylesheet was served and admitted by the page's security policy.
shot="$ARTIFACTS/window-main.png"
css_bg=$(grep -o 'background: *#[0-9a-fA-F]\{6\}' "$LUMEXA_SOURCE_DIR/splash/splash.css" | head -n 1 | grep -o '[0-9a-fA-F]\{6\}$' || true)
expect_rgb=""
if [ -n "$css_bg" ]; then
  expect_rgb="$((16#${css_bg:0:2})),$((16#${css_bg:2:2})),$((16#${css_bg:4:2}))"
fi
painted() {
  import -window "$WINDOW_ID" "$shot" 2>/dev/null || return 1
  [ "$(colour_count "$shot")" -gt 1 ] || return 1
  [ -z "$expect_rgb" ] || [ "$(pixel_rgb "$shot" 5 $(($(identify -format '%h' "$shot") - 5)))" = "$expect_rgb" ]
}
wait_until 60 "painted splash page (more than one colour${expect_rgb:+, background $expect_rgb})" painted
note "screenshot: $shot ($(colour_count "$shot") colours)"
# The page reached the shell through its bridge: it attached its event channel.
wait_until 30 "splash.attach in $LOG_FILE" log_has "INFO lumexa::commands splash.attach"
log_has "INFO lumexa::window window.page_load event=Finished origin=lumexa://localhost" ||
  fail "no finished load of the splash page in the log"
[ "$(log_count "splash.attach")" -eq 1 ] || fail "expected one splash.attach, found $(log_count "splash.attach")"

# --- second launch -----------------------------------------------------------------
second_status=0
timeout 30 "$LUMEXA_BIN" >"$E2E_TMP/run-second.out" 2>"$E2E_TMP/run-second.err" </dev/null || second_status=$?
[ "$second_status" -eq 0 ] || fail "the second launch ended with status $second_status, expected 0 (124 = still running after 30s)"
wait_until 20 "single_instance.second_launch in the first instance's log" log_has "INFO lumexa single_instance.second_launch"
[ "$(log_count "shell.start ")" -eq 1 ] || fail "the second launch ran a set-up of its own"
alive "$first" || fail "the first instance ended after the second launch"
one_visible_window || fail "the window is not mapped after the second launch"

# --- close hides, the process stays --------------------------------------------------
send_close "$WINDOW_ID"
wait_until 20 "hidden (unmapped, not destroyed) window after the close request" window_is_unmapped "$WINDOW_ID"
no_visible_window || fail "a LUMEXA window is still mapped after the close request"
xwininfo -id "$WINDOW_ID" >/dev/null 2>&1 || fail "the window was destroyed by the close request; it must only hide"
alive "$first" || fail "the shell ended when its window was closed"

# A second launch brings the hidden window back.
timeout 30 "$LUMEXA_BIN" >>"$E2E_TMP/run-second.out" 2>>"$E2E_TMP/run-second.err" </dev/null ||
  fail "the second launch while hidden failed"
wait_until 20 "the window mapped again after a second launch" window_is_mapped "$WINDOW_ID"
[ "$(log_count "single_instance.second_launch")" -eq 2 ] ||
  fail "expected 2 single_instance.second_launch lines, found $(log_count "single_instance.second_launch")"

# The desktop activating the running application (the reopen) shows it too.
send_close "$WINDOW_ID"
wait_until 20 "unmapped window after the second close request" window_is_unmapped "$WINDOW_ID"
gdbus call --session --dest "$LUMEXA_ID" --object-path /com/quillmoor/lumexa \
  --method org.freedesktop.Application.Activate '{}' >/dev/null || fail "the activation over D-Bus was refused"
wait_until 20 "the window mapped again after the activation" window_is_mapped "$WINDOW_ID"
alive "$first" || fail "the shell ended after the activation"

# --- window state --------------------------------------------------------------------
xdotool windowsize "$WINDOW_ID" 1100 700
xdotool windowmove "$WINDOW_ID" 40 30
state_saved() {
  [ -f "$STATE_FILE" ] &&
    tr -d ' \n' <"$STATE_FILE" | grep -qF '"main":{"height":700,"maximized":false,"width":1100,"x":40,"y":30}'
}
wait_until 20 "1100x700 at 40,30 in $STATE_FILE" state_saved
note "window state: $(tr -d ' \n' <"$STATE_FILE")"

stop_lumexa "$first"
state_saved || fail "the window state changed at exit: $(cat "$STATE_FILE")"
[ ! -e "$STATE_FILE.tmp" ] || fail "a temporary window-state file was left behind"
no_visible_window || fail "a window is still mapped after the shell ended"

# Restored on the next start, overriding the configured size.
start_lumexa restored
restored=$LUMEXA_PID
wait_for_window
read -r w h x y <<<"$(window_geometry "$WINDOW_ID")"
[ "$w $h $x $y" = "1100 700 40 30" ] || fail "restored window is ${w}x${h} at $x,$y, expected 1100x700 at 40,30"
stop_lumexa "$restored"

# A corrupt state file is ignored: the configured size again, and the shell runs.
printf '{"main": {"width": "wide"' >"$STATE_FILE"
start_lumexa corrupt
corrupt=$LUMEXA_PID
wait_for_window
read -r w h _ _ <<<"$(window_geometry "$WINDOW_ID")"
[ "$w $h" = "1280 820" ] || fail "with a corrupt state file the window is ${w}x${h}, expected 1280x820"
alive "$corrupt" || fail "the shell ended with a corrupt window-state file"
stop_lumexa "$corrupt"
tr -d ' \n' <"$STATE_FILE" | grep -qF '"main":{"height":820,"maximized":false,"width":1280,' ||
  fail "the corrupt window-state file was not replaced at exit: $(cat "$STATE_FILE")"

# A remembered size below the minimum grows to the minimum, and a position off every
# monitor is not restored (the window stays where the system puts it, here the origin).
printf '{"main":{"width":500,"height":300,"x":5000,"y":4000,"maximized":false}}' >"$STATE_FILE"
start_lumexa offscreen
offscreen=$LUMEXA_PID
wait_for_window
read -r w h x y <<<"$(window_geometry "$WINDOW_ID")"
[ "$w $h $x $y" = "960 600 0 0" ] || fail "from a 500x300 window at 5000,4000 came ${w}x${h} at $x,$y, expected 960x600 at 0,0"

# The menu's quit key ends the shell at once while no service runs.
xdotool windowfocus --sync "$WINDOW_ID" || fail "cannot focus window $WINDOW_ID"
xdotool key --clearmodifiers ctrl+q
wait_until 20 "exit of the shell after ctrl+q" gone "$offscreen"
quit_status=0
wait "$offscreen" || quit_status=$?
[ "$quit_status" -eq 0 ] || fail "after ctrl+q the shell ended with status $quit_status, expected 0"

note "ok"
