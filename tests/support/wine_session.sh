#!/bin/sh
# Starts Wine's session for the Windows test programs before the first of
# them runs: the wineserver, kept for 30 s after its last program, and
# Wine's own processes (services.exe, winedevice.exe, ...), all with no
# descriptor of ctest's. Started by a test program instead, they inherit its
# output pipe, and ctest waits for them to end (seconds after the last
# program) before it counts that test as done; with -j1 every test paid it.
#
#   wine_session.sh /path/to/wine64
set -eu
wine=$1
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=$(command -v wineserver || true)
if [ -n "$server" ]; then
  # Status 2 when a server runs already: it stays while programs use it.
  "$server" -p30 </dev/null >/dev/null 2>&1 || true
fi
exec "$wine" cmd /c exit </dev/null >/dev/null 2>&1
