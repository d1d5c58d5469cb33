#!/usr/bin/env bash
# A release build of rapello in BUILD_DIR, without the tests: everything
# `cmake --install BUILD_DIR` installs (the program and the compressed
# manual page), so that the install that follows finds it all. Further
# arguments go to the configure step; RAPELLO_JOBS sets the build's jobs.
set -euo pipefail
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [CMAKE_ARGS...]" >&2
    exit 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$1
shift
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAPELLO_TESTS=OFF "$@"
cmake --build "$build" -j"${RAPELLO_JOBS:-$(nproc)}"
