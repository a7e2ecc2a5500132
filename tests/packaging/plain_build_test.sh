#!/usr/bin/env bash
# What a packager meets: a plain build (CMake's BUILD_TESTING off, or the tests' own switch)
# asks for no test or benchmark package and writes no signing key, and neither does a build
# with the defaults; the executable lists the libraries it opens on first use among its NEEDED
# entries, where dpkg-shlibdeps and the other packaging tools look for a package's dependencies.
#   plain_build_test.sh SOURCE_DIR EXECUTABLE
set -euo pipefail
source_dir=${1:?source folder}
executable=${2:?the executable of the shell}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "plain_build_test: $*" >&2; exit 1; }

cache_value() { sed -n "s/^$2:BOOL=//p" "$1/CMakeCache.txt"; }

n=0
for switch in -DBUILD_TESTING=OFF -DLUMEXA_BUILD_TESTS=OFF ""; do
  n=$((n + 1))
  build="$work/build$n"
  if ! cmake -S "$source_dir" -B "$build" $switch >"$build.log" 2>&1; then
    tail -5 "$build.log" >&2
    fail "configure with '${switch}' failed"
  fi
  [[ ! -e $build/trial-key ]] || fail "configure with '${switch}' made a trial signing key in $build/trial-key"
  [[ $(cache_value "$build" LUMEXA_BUILD_TRIAL) == OFF ]] || fail "configure with '${switch}' builds the trial builds"
  if [[ -n $switch ]]; then
    for option in LUMEXA_BUILD_TESTS LUMEXA_BUILD_BENCH; do
      [[ $(cache_value "$build" $option) == OFF ]] || fail "configure with '${switch}' leaves $option on"
    done
  fi
done

needed=$(readelf -d "$executable")
for library in libcurl.so.4 libarchive.so.13 libcrypto.so.3; do
  grep -qF "[$library]" <<<"$needed" || fail "$executable does not list $library among its NEEDED entries"
done
echo "plain_build_test: ok"
