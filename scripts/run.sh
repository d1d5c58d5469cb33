#!/usr/bin/env bash
# Installs what is missing, builds a release rapello in build/ and runs it
# with the arguments given (none: the interactive prompts).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" >&2
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DRAPELLO_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target rapello >/dev/null
exec "$root/build/rapello" "$@"
