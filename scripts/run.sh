#!/usr/bin/env bash
# Installs what is missing, builds a release rapello in build/ (with all
# that `cmake --install build` installs) and runs it with the arguments
# given (none: the interactive prompts).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" >&2
"$root/scripts/build-release.sh" "$root/build" >/dev/null
exec "$root/build/rapello" "$@"
