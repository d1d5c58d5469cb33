#!/usr/bin/env bash
# Installs what is missing, builds a release rapello in build/ (with all
# that `cmake --install build` installs) and runs it with the arguments
# given (none: the interactive prompts). What it does before rapello starts
# is said on standard error: the first build takes a while without a word
# of its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" >&2
echo "run.sh: building rapello (Release) in $root/build ..." >&2
started=$SECONDS
"$root/scripts/build-release.sh" "$root/build" >/dev/null
echo "run.sh: built in $((SECONDS - started)) s; running $root/build/rapello" >&2
exec "$root/build/rapello" "$@"
