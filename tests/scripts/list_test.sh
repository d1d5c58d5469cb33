#!/usr/bin/env bash
# Lists of files in a real terminal of 80x24, against a throttled nginx on
# loopback whose access log tells what was fetched: one row of the table at
# the end per case.
#
# Usage: list_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
set -u

# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
require_tools tmux nginx cmp

bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
start_tmux rapello-list

# Twenty files, f01.bin to f20.bin, of sizes from 96 KiB to 1.6 MiB, sent
# at 400 KiB a second per connection: the list lasts some seconds, long
# enough to be seen running and to be stopped halfway.
mkdir -p "$work/www" "$work/logs" "$work/tmp"
for n in $(seq -w 1 20); do
    head -c $((96 * 1024 * (10#$n % 5 == 0 ? 17 : 1 + 10#$n % 4))) /dev/urandom >"$work/www/f$n.bin"
done
port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
    log_format fetched '\$request_uri \$status';
    access_log $work/logs/access.log fetched;
$(nginx_temp_paths)
    server {
        listen 127.0.0.1:$port;
        root $work/www;
        limit_rate 400k;
    }
}
CONF
run_nginx
for n in $(seq -w 1 20); do echo "http://127.0.0.1:$port/f$n.bin"; done >"$work/list"

vars="rapello='$bin' list='$work/list'
export XDG_CONFIG_HOME='$work/config'"

status_is() { [ "$status" = "$1" ] || fail "$case_name: status $status, not $1"; }
# Every file of the list, as served, and no control file left.
all_exact() {
    local f
    for f in "$work"/www/f*.bin; do
        cmp -s "$(basename "$f")" "$f" || fail "$case_name: $(basename "$f") is not as served"
        [ ! -e "$(basename "$f").rapello" ] || fail "$case_name: $(basename "$f").rapello is left"
    done
}
pane_has() { grep -qF -- "$1" "$pane" || fail "$case_name: the pane does not show '$1'"; }
# A line of the pane matches the extended expression.
pane_matches() { grep -qE -- "$1" "$pane" || fail "$case_name: no line of the pane matches /$1/"; }
# How many lines of the pane (its history too) match the expression.
count_lines() { grep -cE -- "$1" "$pane"; }
# The pane's lines, history too, once the command ended.
whole_pane() { tm capture-pane -p -t "$1" -S -2000; }
# Requests nginx logged for a file since the log was marked.
fetched_since_mark() { # file
    tail -n +"$((mark + 1))" "$work/logs/access.log" | grep -c "^/$1 "
}

# One case: a name, the command line (words as the shell reads them, with
# $rapello and $list), steps run while it runs ("" for none), and checks
# run in its folder once it ended. A failed check shows the pane.
row() { # name command steps checks
    case_name=$1
    local dir="$work/case-$1"
    mkdir -p "$dir"
    pane="$work/$1.pane"
    cat >"$work/$1.sh" <<EOF
cd '$dir' || exit 1
$vars
$2
echo "status=\$?"
exec sleep 120
EOF
    printf 'set -g status off\nset -g history-limit 2000\n' >"$work/tmux.conf"
    tm new-session -d -s "$1" -x 80 -y 24 "bash '$work/$1.sh'" ||
        { fail "$1: cannot start tmux"; return; }
    eval "$3"
    wait_for_row "$1" '^status=[0-9]+$' 90 || { tm kill-session -t "$1"; return; }
    whole_pane "$1" >"$pane"
    status=$(sed -n 's/^status=\([0-9]*\)$/\1/p' "$pane" | tail -n 1)
    local failed=$failures
    pushd "$dir" >/dev/null || return
    eval "$4"
    popd >/dev/null || return
    if [ "$failures" -gt "$failed" ]; then sed 's/^/    | /' "$pane"; fi
    tm kill-session -t "$1"
}

# While the list runs: its totals row, and a row per running file under
# it, each within the 80 columns (a longer one would wrap onto the next).
watch_running() {
    wait_for_row "$case_name" '^[0-9]+ of 20 files ' 30 || return 1
    wait_for_row "$case_name" '^f[0-9]+\.bin .*[0-9]+ %' 30 || return 1
    screen "$case_name" >"$work/running.pane"
}
# The frame seen while it ran: the totals row above the rows of at most
# four files at once, nothing drawn over anything else.
frame_checks() {
    local frame="$work/running.pane" totals rows
    totals=$(grep -nE '^[0-9]+ of 20 files ' "$frame" | cut -d: -f1)
    [ "$(echo "$totals" | grep -c .)" = 1 ] || fail "$case_name: not one totals row"
    rows=$(tail -n +"$((totals + 1))" "$frame" | grep -cE '^f[0-9]+\.bin ')
    [ "$rows" -ge 1 ] && [ "$rows" -le 4 ] || fail "$case_name: $rows rows of running files"
    # Above the totals only whole end lines; below them only rows.
    head -n "$((totals - 1))" "$frame" | grep -vE "^(saved 'f[0-9]+\.bin'.*)?$" &&
        fail "$case_name: a line above the totals is no end line"
    tail -n +"$((totals + 1))" "$frame" | grep -vE '^(f[0-9]+\.bin .*)?$' &&
        fail "$case_name: a line below the totals is no row"
    awk 'length > 80 { exit 1 }' "$frame" || fail "$case_name: a line is wider than 80"
}

# Ctrl-C once some files are saved and others run; Enter then runs the
# same command again.
stop_halfway() {
    wait_for "$case_name" "saved 'f" 30 || return 1
    tm send-keys -t "$case_name" C-c
    wait_for_row "$case_name" '^first=[0-9]+$' 30 || return 1
    screen "$case_name" >"$work/stopped.pane"
    grep -q '^first=130$' "$work/stopped.pane" || fail "$case_name: Ctrl-C did not end with 130"
    grep -qE '^20 files: [0-9]+ saved, 0 failed, 0 skipped, [0-9]+ stopped$' "$work/stopped.pane" ||
        { fail "$case_name: no summary of the stopped list"; sed "s/^/    # /" "$work/stopped.pane"; }
    ls "$work/case-$case_name"/f*.bin.rapello >/dev/null 2>&1 ||
        fail "$case_name: no control file of a stopped file"
    # What the first run saved, as it left it.
    saved_before=$(cd "$work/case-$case_name" && for f in f*.bin; do
        [ -e "$f.rapello" ] || echo "$f"
    done)
    mark=$(wc -l <"$work/logs/access.log")
    tm send-keys -t "$case_name" Enter
}
# The second run asked nothing of the files the first saved.
saved_not_fetched() {
    [ -n "$saved_before" ] || fail "$case_name: the first run saved nothing"
    local f
    for f in $saved_before; do
        [ "$(fetched_since_mark "$f")" = 0 ] || fail "$case_name: $f was fetched again"
    done
}

# The rows' words are expanded by the pane's shell and by eval, not here.
# shellcheck disable=SC2016
{
    row twenty-at-80x24 '$rapello --jobs 4 -i "$list"' 'watch_running' \
        'status_is 0; all_exact; pane_has "20 files: 20 saved, 0 failed, 0 skipped"; frame_checks
         [ "$(count_lines "saved '"'"'f[0-9]+\.bin'"'"'")" -ge 20 ] ||
             fail "$case_name: fewer than 20 end lines"'
    row ctrl-c-then-again '$rapello -j 4 -i "$list"; echo "first=$?"; read -r _; $rapello -j 4 -i "$list"' \
        'stop_halfway' \
        'status_is 0; all_exact; saved_not_fetched
         pane_matches "^20 files: [0-9]+ saved, 0 failed, [0-9]+ skipped$"'
}

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all list checks passed"
