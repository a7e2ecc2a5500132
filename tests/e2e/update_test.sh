#!/usr/bin/env bash
# The shell updates itself for real: a trial build 1.9.0, installed in a folder of its own,
# finds 1.9.1 in its update description after a successful start-up, asks, and once the
# question is answered downloads the signed archive, stops its children, swaps the folder
# and starts the new executable in place of its process. The new release logs its own
# version, and none of the old release's children is left.
source "$(dirname "$0")/lib/common.bash"
: "${LUMEXA_TRIAL_BIN:?}" "${LUMEXA_TRIAL_NEXT_BIN:?}" "${LUMEXA_TRIAL_KEY_DIR:?}"
e2e_enter_session "$@"
e2e_fresh_home

# --- the installed release and the published one ---------------------------------------
app_dir="$E2E_TMP/apps/LUMEXA"
mkdir -p "$app_dir"
cp "$LUMEXA_TRIAL_BIN" "$app_dir/lumexa"
echo "1.9.0" >"$app_dir/release.txt"
# The marker that makes the folder the application's own, and that every release carries.
echo "$LUMEXA_ID" >"$app_dir/$LUMEXA_ID.app"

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
cp "$app_dir/$LUMEXA_ID.app" "$next/"
mkdir -p "$demo/dist/desktop"
archive="$demo/dist/desktop/lumexa-1.9.1.tar.gz"
tar -C "$next" -czf "$archive" .
minisign -S -s "$LUMEXA_TRIAL_KEY_DIR/minisign.key" -m "$archive" -x "$archive.minisig" -t "version:1.9.1" >/dev/null
signature=$(base64 -w0 "$archive.minisig")
cat >"$demo/dist/desktop/latest.json" <<JSON
{"version": "1.9.1", "platforms": {"linux-x86_64": {"url": "${ORVANE_DIST}desktop/lumexa-1.9.1.tar.gz", "signature": "$signature"}}}
JSON

# --- the old release starts, shows the service and offers the update --------------------
LUMEXA_BIN="$app_dir/lumexa"
start_lumexa old ORVANE_DIST="$ORVANE_DIST" SSL_CERT_FILE="$SSL_CERT_FILE" \
  LUMEXA_TRIAL_UPDATER_ENDPOINT="${ORVANE_DIST}desktop/latest.json"
pid=$LUMEXA_PID
wait_until 60 "shell.start of 1.9.0" log_has "shell.start version=1.9.0 "
wait_until 120 "update.available line" log_has "update.available version=1.9.1"

question_window() { xdotool search --onlyvisible --name '^LUMEXA$' 2>/dev/null | while read -r w; do
  [ "$w" != "$main_window" ] && echo "$w"; done | head -n 1; }
main_window=$(visible_windows | head -n 1)
has_question() { [ -n "$(question_window)" ]; }
wait_until 30 "the update question" has_question
old_children=$(pgrep -P "$pid" || true)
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
leftovers=$(find "$E2E_TMP/apps" -mindepth 1 -maxdepth 1 ! -name LUMEXA)
[ -z "$leftovers" ] || fail "left beside the application folder: $leftovers"
# The supervised service was stopped before the install; the web engine's helpers of the old
# release end once the new executable has replaced the process and their channels closed.
for child in $old_children; do
  wait_until 30 "end of child $child ($(tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | cut -c1-80)) of the old release" gone "$child"
done
wait_for_window
note "restarted as 1.9.1 in process $pid"
stop_lumexa "$pid"
