#!/usr/bin/env bash
# The file manager's reveal with the real GTK backend and the real core (the lumexa_e2e_reveal
# harness), against a stand-in file manager on this test's own session bus that holds its
# answer until the harness lets it go: the main loop goes on meanwhile, the page command
# open_log answers at once, a file manager that refuses has the folder opened by the system
# opener (a recording fake xdg-open first on PATH), and a reveal that nothing can make is
# logged once by the download's own line.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
: "${LUMEXA_E2E_REVEAL:?LUMEXA_E2E_REVEAL must name the built lumexa_e2e_reveal}"
: "${LUMEXA_E2E_FILE_MANAGER_BIN:?LUMEXA_E2E_FILE_MANAGER_BIN must name the built lumexa_e2e_file_manager}"
# Nothing here may reach a real distribution server.
export ORVANE_DIST="http://127.0.0.1:9/unused/"

e2e_recording_opener
export LUMEXA_E2E_FILE_MANAGER="$LUMEXA_E2E_FILE_MANAGER_BIN"
run_harness "$LUMEXA_E2E_REVEAL" reveal 120
note "ok"
