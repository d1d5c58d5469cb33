#!/usr/bin/env bash
# PATH "-" in a real terminal (tmux), against a throttled nginx on loopback:
# the bytes go to a file through standard output and come out exact, with
# no escape among them, while the display (bars, totals, the summary) is
# drawn on standard error, the pane, and leaves the cursor visible.
#
# Usage: stdout_test.sh RAPELLO_BIN
set -u

rapello=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
require_tools tmux nginx
start_tmux rapello-stdout
start_throttled_nginx 8 "        location /slow/ { alias $work/www/; limit_rate 1m; }"

cat >"$work/run.sh" <<EOF
cd '$work'
clear
'$rapello' 'http://127.0.0.1:$port/slow/f.bin' - --parts 4 >out.bin
printf "END %s" \$?
sleep 60
EOF
tm new-session -d -s s1 -x 100 -y 30 "sh '$work/run.sh'" || { echo "FAIL: cannot start tmux"; exit 1; }

# Drawn while the run goes on: a bar's figure shows before the end.
wait_for_row s1 '[0-9]+ %' 30
if wait_for s1 "END 0" 60; then
    cmp -s "$work/out.bin" "$work/www/f.bin" || fail "the bytes on standard output differ from the file served"
    screen s1 | grep -q ' 100 %' || fail "no complete bar on the pane"
    screen s1 | grep -q 'wrote 8.0 MiB (8388608 bytes) to standard output' ||
        fail "no summary on the pane"
    [ "$(cursor_flag s1)" = 1 ] || fail "the cursor was left hidden"
    left=$(find "$work" -maxdepth 1 \( -name '*.rapello' -o -name '.rapello-*' \))
    [ -z "$left" ] || fail "a control or scratch file was left: $left"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    screen s1 | sed 's/^/    | /'
    exit 1
fi
echo "stdout_test: all checks passed"
