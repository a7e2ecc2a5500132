#!/usr/bin/env bash
# The native message dialogs with the real GTK backend (the lumexa_e2e_dialog harness puts
# them up over the real shell's window "main"): the quit question shows its Chinese texts
# with real glyphs, is modal for "main", and a mouse click on "仍然退出" makes it true while
# Return answers "等它回完"; a
# click on the second button answers with that button's text; Escape closes a dialog with
# no answer; a dialog whose parent does not exist still shows, modal for nothing, and its
# one button answers on Return.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
: "${LUMEXA_E2E_DIALOG:?LUMEXA_E2E_DIALOG must name the built lumexa_e2e_dialog}"
# Nothing here may reach a real distribution server.
export ORVANE_DIST="http://127.0.0.1:9/unused/"

out="$E2E_TMP/run-dialog.out"
"$LUMEXA_E2E_DIALOG" >"$out" 2>"$E2E_TMP/run-dialog.err" </dev/null &
harness=$!
E2E_PIDS+=("$harness")

has_line() {
  grep -q -- "$1" "$out" && return 0
  if gone "$harness"; then fail "the harness ended early: $(cat "$out")"; fi
  return 1
}
# field NAME KEY: the value of KEY= on the SHOWN line of dialog NAME.
field() { sed -n "s/^SHOWN $1 .*$2=\\([^ ]*\\).*/\\1/p" "$out" | head -n 1; }
button_at() { sed -n "s/^BUTTON $1 $2 //p" "$out" | head -n 1; }

wait_until 60 "window main" has_line '^MAIN '
main_xid=$(sed -n 's/^MAIN //p' "$out")

# --- the quit question -------------------------------------------------------------------
wait_until 30 "the quit question" has_line '^SHOWN question '
xid=$(field question xid)
[ "$(field question title)" = "LUMEXA" ] || fail "question title: $(field question title)"
[ "$(field question buttons)" = "仍然退出|等它回完" ] || fail "question buttons: $(field question buttons)"
[ "$(field question transient_for)" = "$main_xid" ] || fail "the question is not transient for main"
grep -q '^SHOWN question .*message=助理这一轮还没回完，退出会打断它$' "$out" || fail "question message: $(grep '^SHOWN question' "$out")"
# Every Chinese character has a glyph in the installed fonts (no boxes in place of text).
[ "$(field question unknown_glyphs)" = "0" ] || fail "the question draws $(field question unknown_glyphs) missing glyphs"
# What the X server shows: a window titled LUMEXA, transient for main.
xprop -id "$xid" WM_TRANSIENT_FOR | grep -qi "$(printf '0x%x' "$main_xid")" || fail "X sees no WM_TRANSIENT_FOR main on the question"
xprop -id "$xid" _NET_WM_NAME | grep -qF '"LUMEXA"' || fail "X sees another title on the question"
window_is_mapped "$xid" || fail "the question is not viewable"

shot="$ARTIFACTS/dialog_test-question.png"
import -window root "$shot" || fail "no screenshot"
note "screenshot of the quit question: $shot"
# The dialog alone, to see that its text is drawn: anti-aliased glyphs give many shades.
dialog_shot="$ARTIFACTS/dialog_test-question-dialog.png"
import -window "$xid" "$dialog_shot" || fail "no screenshot of the dialog"
colours=$(colour_count "$dialog_shot")
[ "$colours" -gt 16 ] || fail "the question shows only $colours colours: no text drawn ($dialog_shot)"

read -r x y <<<"$(button_at question 0)"
[ -n "$x" ] || fail "no position of the button 仍然退出"
xdotool mousemove --sync "$x" "$y" click 1
wait_until 20 "answer to the quit question" has_line '^ANSWER question '
grep -q '^ANSWER question true$' "$out" || fail "clicking 仍然退出 gave: $(grep '^ANSWER question' "$out")"

# --- Return on the quit question: the default button is 等它回完 ---------------------------
wait_until 30 "the quit question again" has_line '^SHOWN quit-return '
xid=$(field quit-return xid)
xdotool windowfocus --sync "$xid" || fail "cannot focus the quit question"
xdotool key --clearmodifiers Return
wait_until 20 "answer to Return on the quit question" has_line '^ANSWER quit-return '
grep -q '^ANSWER quit-return false$' "$out" || fail "Return on the quit question gave: $(grep '^ANSWER quit-return' "$out")"

# --- the second button: its own text -----------------------------------------------------
wait_until 30 "the second dialog" has_line '^SHOWN second-button '
read -r x y <<<"$(button_at second-button 1)"
[ -n "$x" ] || fail "no position of the button 等它回完"
xdotool mousemove --sync "$x" "$y" click 1
wait_until 20 "answer to the second dialog" has_line '^ANSWER second-button '
grep -q '^ANSWER second-button 等它回完$' "$out" || fail "clicking 等它回完 gave: $(grep '^ANSWER second-button' "$out")"

# --- closed with Escape: no button ---------------------------------------------------------
wait_until 30 "the dialog to close" has_line '^SHOWN closed '
xid=$(field closed xid)
xdotool windowfocus --sync "$xid" || fail "cannot focus the dialog"
xdotool key --clearmodifiers Escape
wait_until 20 "answer to the closed dialog" has_line '^ANSWER closed '
grep -q '^ANSWER closed none$' "$out" || fail "Escape gave: $(grep '^ANSWER closed' "$out")"

# --- no parent window ------------------------------------------------------------------------
wait_until 30 "the dialog without a parent" has_line '^SHOWN no-parent '
[ "$(field no-parent transient_for)" = "none" ] || fail "the dialog without a parent is transient for $(field no-parent transient_for)"
[ "$(field no-parent buttons)" = "好" ] || fail "buttons: $(field no-parent buttons)"
xid=$(field no-parent xid)
window_is_mapped "$xid" || fail "the dialog without a parent is not viewable"
xdotool windowfocus --sync "$xid" || fail "cannot focus the dialog"
xdotool key --clearmodifiers Return
wait_until 20 "answer to the dialog without a parent" has_line '^ANSWER no-parent '
grep -q '^ANSWER no-parent 好$' "$out" || fail "Return gave: $(grep '^ANSWER no-parent' "$out")"

wait_until 30 "end of the harness" gone "$harness"
status=0
wait "$harness" || status=$?
while IFS= read -r line; do note "$line"; done < <(grep -E '^(PASS|FAIL) ' "$out")
if grep -q '^FAIL ' "$out"; then fail "$(grep '^FAIL ' "$out")"; fi
grep -q '^EXIT 0$' "$out" || fail "the event loop did not end with status 0: $(tail -n 3 "$out")"
[ "$status" -eq 0 ] || fail "the harness ended with status $status"
note "ok"
