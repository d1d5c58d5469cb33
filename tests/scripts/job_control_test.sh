#!/usr/bin/env bash
# The display under an interactive shell's job control: bash in an 80x24
# tmux pane, the program against a throttled nginx on loopback. Ctrl-Z,
# something printed while stopped, fg; a run started with & while another
# command runs; keys typed ahead during a run reach the shell afterwards.
#
# Usage: job_control_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
set -u

rapello=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
require_tools tmux nginx bash
bash_bin=$(command -v bash)
start_tmux rapello-jobs

# 6 MiB in 4 parts of 200 kB/s each: about eight seconds.
start_throttled_nginx 6 "        location /job/ { alias $work/www/; limit_rate 200k; }"

# The pane with its history: a run under job control takes more rows than
# the window has.
whole() { tm capture-pane -p -S - -t "$1"; }
# Row numbers (from 1, history included) of the rows that match.
rows_matching() { whole "$1" | grep -nE -- "$2" | cut -d: -f1; }
type_line() { # session text: typed, then Enter
    tm send-keys -t "$1" -l "$2"
    tm send-keys -t "$1" Enter
}
# Whether the terminal echoes typed input, as the next command finds it:
# "ECHO echo" or "ECHO -echo".
echo_check='stty -a | tr " ;" "\n\n" | grep -xE -- "-?echo" | sed "s/^/ECHO /"'


# A fresh interactive bash with a bare prompt, in the work directory, with
# $R the program and $U the resource; standard error of the runs goes to a
# file, so that the pane holds the display and the shell's own output.
shell() { # name
    tm new-session -d -s "$1" -x 80 -y 24 \
        "env -i HOME='$work' PATH='$PATH' TERM=screen PS1='\$ ' HISTFILE=/dev/null '$bash_bin' --norc --noprofile -i" ||
        { echo "FAIL: cannot start tmux"; exit 1; }
    type_line "$1" "R='$rapello'; U='http://127.0.0.1:$port/job/f.bin'; cd '$work'; clear"
    local deadline=$((SECONDS + 10))
    while [ "$SECONDS" -lt "$deadline" ]; do
        [ "$(screen "$1" | grep -c .)" = 1 ] && [ "$(screen "$1" | head -n 1)" = '$' ] && return 0
        sleep 0.1
    done
    fail "$1: the shell did not start"
}

bar_any='^[=>-]{50} +[0-9]+ %$'
bar_full='^={50} 100 %$'
speed='^ {21} *[0-9.]+ (kB|MB)/s$'

shell z
shell bg
shell ta

# --- Ctrl-Z, output while stopped, fg ----------------------------------------------
type_line z '$R $U z.bin --parts 4 2>z.err'
if wait_for_row z ' %$'; then
    sleep 0.5
    tm send-keys -t z C-z
    if wait_for_row z 'Stopped' 10; then
        [ "$(cursor_flag z)" = 1 ] || fail "z: the cursor is hidden while stopped"
        type_line z 'echo MARK'
        wait_for_row z '^MARK$' 10
        type_line z 'fg'
        # Typed while the display runs again: the shell runs it afterwards.
        sleep 1
        type_line z 'echo DONE $?'
        if wait_for_row z '^DONE 0$' 60; then
            mark=$(rows_matching z '^MARK$')
            stopped=$(rows_matching z 'Stopped')
            fg_row=$(rows_matching z '^\$ fg$')
            [ "$(echo "$mark" | wc -l)" = 1 ] || fail "z: MARK was written over or repeated: '$mark'"
            # The stopped display stays above the shell's message...
            before=$(whole z | head -n "$stopped" | grep -cE "$bar_any")
            [ "$before" = 4 ] || fail "z: $before bars above 'Stopped', not 4"
            # ... and the continued one is drawn afresh below MARK and fg.
            after=$(whole z | tail -n +"$fg_row" | grep -cE "$bar_full")
            [ "$after" = 4 ] || fail "z: $after complete bars below fg, not 4"
            between=$(whole z | sed -n "${stopped},${fg_row}p" | grep -cE "$bar_any|$speed")
            [ "$between" = 0 ] || fail "z: display rows between 'Stopped' and fg"
            [ "$mark" -gt "$stopped" ] && [ "$fg_row" -gt "$mark" ] || fail "z: rows out of order"
            [ "$(cursor_flag z)" = 1 ] || fail "z: the cursor is hidden after the run"
            cmp -s "$work/www/f.bin" "$work/z.bin" || fail "z: downloaded file differs"
            type_line z "$echo_check"
            wait_for_row z '^ECHO -?echo$' 10 && ! screen z | grep -qx 'ECHO -echo' ||
                fail "z: input echo left off"
        fi
    fi
fi
[ "$failures" -eq 0 ] || whole z | sed 's/^/    z | /'

# --- started with &, a command run meanwhile, then fg ---------------------------------
failures_before=$failures
type_line bg '$R $U bg.bin --parts 4 2>bg.err &'
sleep 1
type_line bg 'echo TYPED'
if wait_for_row bg '^TYPED$' 10; then
    sleep 2
    # In the background nothing is drawn at all.
    drawn=$(screen bg | grep -cE ' %$|B/s$')
    [ "$drawn" = 0 ] || fail "bg: the background run drew $drawn rows"
    typed=$(rows_matching bg '^TYPED$')
    type_line bg 'fg'
    sleep 1
    type_line bg 'echo DONE $?'
    if wait_for_row bg '^DONE 0$' 60; then
        [ "$(rows_matching bg '^TYPED$')" = "$typed" ] || fail "bg: TYPED moved or was written over"
        fg_row=$(rows_matching bg '^\$ fg$')
        above=$(whole bg | head -n "$fg_row" | grep -cE "$bar_any|$speed")
        [ "$above" = 0 ] || fail "bg: display rows above fg"
        after=$(whole bg | tail -n +"$fg_row" | grep -cE "$bar_full")
        [ "$after" = 4 ] || fail "bg: $after complete bars below fg, not 4"
        cmp -s "$work/www/f.bin" "$work/bg.bin" || fail "bg: downloaded file differs"
    fi
fi
[ "$failures" -eq "$failures_before" ] || whole bg | sed 's/^/    bg | /'

# --- keys typed ahead during a run ----------------------------------------------------
failures_before=$failures
type_line ta '$R $U ta.bin --parts 4 2>ta.err'
if wait_for_row ta ' %$'; then
    type_line ta 'echo AHEAD'
    sleep 0.5
    # Not echoed into the display...
    screen ta | grep -q 'AHEAD' && fail "ta: the typed keys were echoed during the run"
    # ... and read by the shell once the program has ended.
    if wait_for_row ta '^AHEAD$' 60; then
        mapfile -t got < <(screen ta)
        # The speed figure's row is blank once the run is over.
        want=('^\$ \$R \$U ta\.bin --parts 4 2>ta\.err$' '^$' '^$' '^$'
            "$bar_full" "$bar_full" "$bar_full" "$bar_full" '^$' '^\$ echo AHEAD$' '^AHEAD$' '^\$$')
        for i in "${!want[@]}"; do
            [[ "${got[$i]:-}" =~ ${want[$i]} ]] || fail "ta: row $i is '${got[$i]:-}', expected /${want[$i]}/"
        done
        cmp -s "$work/www/f.bin" "$work/ta.bin" || fail "ta: downloaded file differs"
        # The terminal echoes typed input again.
        type_line ta "$echo_check"
        wait_for_row ta '^ECHO -?echo$' 10 && ! screen ta | grep -qx 'ECHO -echo' ||
            fail "ta: input echo left off"
    fi
fi
[ "$failures" -eq "$failures_before" ] || screen ta | sed 's/^/    ta | /'

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "job control checks passed"
