#!/usr/bin/env bash
# Runs one browser test file with node's test runner, installing the pinned npm
# packages first when they are missing or older than package-lock.json.
#   tests/browser/run.sh tests/browser/<name>.test.mjs
# Environment: LUMEXA_SOURCE_DIR, LUMEXA_BUILD_DIR (both optional when run by hand).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
test_file="${1:?usage: run.sh <test-file>}"

export LUMEXA_SOURCE_DIR="${LUMEXA_SOURCE_DIR:-$(cd "$here/../.." && pwd)}"

# With a build folder the packages live there, so a source tree shared by several
# build folders never sees two installs writing into the same node_modules.
if [ -n "${LUMEXA_BUILD_DIR:-}" ]; then
  modules_dir="$LUMEXA_BUILD_DIR/browser-node_modules"
else
  modules_dir="$here"
fi
mkdir -p "$modules_dir"

want="$(sha256sum "$here/package-lock.json" | cut -d' ' -f1)"
stamp="$modules_dir/node_modules/.lumexa-lock-sha256"

if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
  # CTest may start several browser tests at once; one installs, the others wait
  # and then find the stamp written. The folder itself is the lock, so no lock file
  # is left in the source tree.
  exec 9<"$modules_dir"
  flock 9
  if [ "$(cat "$stamp" 2>/dev/null || true)" != "$want" ]; then
    if [ "$modules_dir" != "$here" ]; then
      cp "$here/package.json" "$here/package-lock.json" "$modules_dir/"
    fi
    echo "run.sh: installing the pinned npm packages into $modules_dir" >&2
    (cd "$modules_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
      npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
  exec 9>&-
fi

export LUMEXA_BROWSER_MODULES="$modules_dir"
exec node --test "$test_file"
