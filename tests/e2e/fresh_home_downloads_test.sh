#!/usr/bin/env bash
# Downloads in a fresh home, which names no download folder and has none yet, with the real
# GTK backend, the real core and WebKit's real downloads: the first download creates
# ~/Downloads and lands in it, and two downloads that suggest one name, both under way at
# once, land under two names.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
: "${LUMEXA_E2E_BRIDGE:?LUMEXA_E2E_BRIDGE must name the built lumexa_e2e_bridge}"

# No file manager on the bus: a finished download is shown by opening its folder, through
# the recording opener.
e2e_recording_opener
export LUMEXA_E2E_FILE_MANAGER=/bin/false
export LUMEXA_E2E_DOWNLOAD_DIR="$HOME/Downloads"
[ ! -e "$XDG_CONFIG_HOME/user-dirs.dirs" ] || fail "the fresh home names a download folder"

run_bridge_scenario fresh-home-downloads
note "ok"
