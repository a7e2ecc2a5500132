#!/usr/bin/env bash
# What the service's page sends to another site by itself (a script's form post, a 307 of a
# post, a script's navigation and its redirect) is refused before any request leaves the web
# view, with the real GTK backend and start-up; the user's click still reaches the opener.
source "$(dirname "$0")/lib/common.bash"
e2e_enter_session "$@"
e2e_fresh_home
e2e_stand_in_platform

run_bridge_scenario service-page-posts
note "ok"
