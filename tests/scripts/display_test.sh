#!/usr/bin/env bash
# The program's display in a real terminal (tmux) against a throttled nginx
# on loopback. In 80x24, started on the last row: the layout after a
# complete run, the bar colours, the cursor, and an interruption with
# Ctrl-C. Then other windows: 40 and 60 columns, too few rows for the bars,
# NO_COLOR, a dumb terminal, and a window that changes in the middle of a run.
# Against the fault server (tests/support/serve_main.cpp): a part that waits
# to retry and one that stalls, each said on its own bar's row.
#
# Usage: display_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
# The fault server is found next to the test programs of the same build
# (<build>/tests/fault_serve), or through $FAULT_SERVE.
set -u

rapello=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
fault_serve=${FAULT_SERVE:-$(cd "$(dirname "$1")" && pwd)/tests/fault_serve}
# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
require_tools tmux nginx
if [ ! -x "$fault_serve" ]; then
    echo "FAIL: fault server not found at $fault_serve (build the fault_serve target)"
    exit 1
fi
start_tmux rapello-display

# A throttled nginx of our own on a free loopback port.
start_throttled_nginx 8 "        location /slow/ { alias $work/www/; limit_rate 1m; }
        location /crawl/ { alias $work/www/; limit_rate 100k; }
        location /mid/ { alias $work/www/; limit_rate 300k; }"

cursor_row() { tm display -p -t "$1" '#{cursor_y}'; }

# Fills the screen so that the program starts on the last row, after "MARK".
# Standard error (notes, the closing summary line) goes to a file: these
# checks are about the display on standard output.
scenario() { # name url extra-command
    cat >"$work/$1.sh" <<EOF
# Ctrl-C is for the program; the script goes on to report its status.
trap 'true' INT
cd '$work'
clear
i=1; while [ \$i -le 23 ]; do printf 'LINE%d\n' \$i; i=\$((i + 1)); done
printf 'MARK'
'$rapello' '$2' out.bin --parts 4 2>>'$work/$1.err'
printf "END %s" \$?
sleep 60
EOF
    tm new-session -d -s "$1" -x 80 -y 24 "sh '$work/$1.sh'" || { echo "FAIL: cannot start tmux"; exit 1; }
}

# --- a complete run --------------------------------------------------------
scenario s1 "http://127.0.0.1:$port/slow/f.bin"
if wait_for s1 "END 0" 60; then
    full_bar=$(printf "=%.0s" $(seq 50))" 100 %"
    # R was the last row (23); the display needed 8 more rows, so the screen
    # scrolled by 8: R is now row 15.
    for n in $(seq 9 23); do
        [ "$(row s1 $((n - 9)))" = "LINE$n" ] || fail "row $((n - 9)) should be LINE$n: '$(row s1 $((n - 9)))'"
    done
    [ "$(row s1 15)" = "MARK" ] || fail "row 15 should be MARK: '$(row s1 15)'"
    # The speed figure's row: the summary says the pace once the run is over.
    [ -z "$(row s1 16)" ] || fail "row 16 should be blank after the run: '$(row s1 16)'"
    [ -z "$(row s1 17)" ] || fail "row 17 should be blank: '$(row s1 17)'"
    for p in 0 1 2 3; do
        [ "$(row s1 $((18 + p)))" = "$full_bar" ] || fail "bar $p: '$(row s1 $((18 + p)))'"
    done
    [ -z "$(row s1 22)" ] || fail "row 22 should be blank: '$(row s1 22)'"
    [ "$(row s1 23)" = "END 0" ] || fail "row 23 should be 'END 0': '$(row s1 23)'"
    # Bars in their colours: green, cyan, red, magenta.
    codes=(32 36 31 35)
    for p in 0 1 2 3; do
        row_with_escapes s1 $((18 + p)) | grep -q $'\e\\['"${codes[$p]}"'m=' ||
            fail "bar $p is not in colour ${codes[$p]}: $(row_with_escapes s1 $((18 + p)) | cat -v)"
    done
    # Text after the run is in the default colour with a visible cursor.
    row_with_escapes s1 23 | grep -q $'\e\\[' && fail "END row carries a colour: $(row_with_escapes s1 23 | cat -v)"
    [ "$(cursor_flag s1)" = "1" ] || fail "cursor hidden after the run"
    cmp -s "$work/www/f.bin" "$work/out.bin" || fail "downloaded file differs"
fi

# --- Ctrl-C in the middle ------------------------------------------------------
rm -f "$work/out.bin"
scenario s2 "http://127.0.0.1:$port/crawl/f.bin"
if wait_for s2 "  0 %" 30; then
    sleep 1.5
    # While the run goes on, the speed figure in bright cyan on the row below
    # MARK.
    speed_row=$(screen s2 | grep -n '^MARK$' | cut -d: -f1)
    [ -n "$speed_row" ] && row s2 "$speed_row" | grep -qE '^ {21} *[0-9.]+ (kB|MB)/s' ||
        fail "s2: no speed figure below MARK: $(screen s2)"
    [ -n "$speed_row" ] && row_with_escapes s2 "$speed_row" | grep -q $'\e\\[96m' ||
        fail "speed not bright cyan: $(row_with_escapes s2 "${speed_row:-0}" | cat -v)"
    tm send-keys -t s2 C-c
    if wait_for s2 "END 130" 10; then
        # Below the display: MARK, speed, blank, 4 bars, row R+7, then the
        # message on the rows after the cursor's final row R+8.
        screen s2 | grep -qx $'\tInterrupted...' ||
            screen s2 | grep -q 'Interrupted...' || fail "no Interrupted message"
        mark_row=$(screen s2 | grep -n '^MARK$' | cut -d: -f1)
        int_row=$(screen s2 | grep -n 'Interrupted...' | cut -d: -f1)
        [ -n "$mark_row" ] && [ -n "$int_row" ] && [ $((int_row - mark_row)) -ge 8 ] ||
            fail "message not below the display (MARK on line $mark_row, message on $int_row)"
        [ "$(cursor_flag s2)" = "1" ] || fail "cursor hidden after Ctrl-C"
        end_row=$(screen s2 | grep -n '^END 130$' | cut -d: -f1)
        row_with_escapes s2 $((end_row - 1)) | grep -q $'\e\\[' && fail "colour not restored after Ctrl-C"
    fi
fi

# --- windows of other sizes ------------------------------------------------------
# Each run below starts in a fresh session of its own size after `fill` lines
# LINE1.., then "MARK" without a line end, with the given variables set;
# standard error (notes, the closing summary) goes to a file, like the
# scenarios above.
start_run() { # name cols rows fill env url parts [mark]
    cat >"$work/$1.sh" <<EOF
trap 'true' INT
cd '$work'
clear
i=1; while [ \$i -le $4 ]; do printf 'LINE%d\n' \$i; i=\$((i + 1)); done
printf '${8:-MARK}'
env $5 '$rapello' '$6' '$1.bin' --parts $7 2>>'$work/$1.err'
printf "END %s" \$?
sleep 60
EOF
    tm new-session -d -s "$1" -x "$2" -y "$3" "sh '$work/$1.sh'" || { echo "FAIL: cannot start tmux"; exit 1; }
}

# Compares the pane row by row with extended regular expressions, one per
# row from the top; rows past the last expression must be empty. No row may
# reach the last column either.
match_screen() { # name cols rows pattern...
    local name=$1 cols=$2 rows=$3
    shift 3
    local -a want=("$@") got
    mapfile -t got < <(screen "$name")
    local i bad=0 line pattern
    for ((i = 0; i < rows; i++)); do
        pattern=${want[$i]:-}
        line=${got[$i]:-}
        if ! [[ "$line" =~ ^${pattern}$ ]]; then
            fail "$name: row $i is '$line', expected /^${pattern}\$/"
            bad=1
        fi
        if [ "${#line}" -ge "$cols" ]; then
            fail "$name: row $i reaches the last column: '$line'"
            bad=1
        fi
    done
    if [ "$bad" -ne 0 ]; then
        screen "$name" | sed 's/^/    | /'
    fi
}

speed_re=' {21} *[0-9.]+ (kB|MB)/s'
# Once the run is over its speed figure's row is blank.
bar_re() { printf '={%d} 100 %%' "$1"; }
# Any colour or other attribute in a capture of the whole pane.
has_escape() { tm capture-pane -p -e -t "$1" | grep -q $'\e\\['; }

head -c $((24 * 1048576)) /dev/urandom >"$work/www/big.bin"
start_run w40 40 24 0 "" "http://127.0.0.1:$port/slow/f.bin" 4
start_run w60 60 24 0 "" "http://127.0.0.1:$port/slow/f.bin" 4
# 8 parts need 12 rows and 20 parts 24: fewer rows get the compact form.
start_run h10 80 10 9 "" "http://127.0.0.1:$port/slow/f.bin" 8
start_run h15 80 15 14 "" "http://127.0.0.1:$port/slow/big.bin" 20
start_run nocolor 80 24 0 "NO_COLOR=1" "http://127.0.0.1:$port/slow/f.bin" 4
start_run dumb 80 24 0 "TERM=dumb" "http://127.0.0.1:$port/mid/f.bin" 4

# --- a part that waits to retry, another that stalls ------------------------------
# The request of part 2 is answered 500 three times (the retries wait 1, 2 and
# 4 s) and part 3 gets nothing for 8 s after its first chunk; every answer
# comes at 160 KiB/s, so the run takes about 20 s. Each state stands right
# of its own bar's percentage while it lasts, and is gone when the run ends;
# the summary names the retries.
head -c $((6 * 1048576)) /dev/urandom >"$work/www/states.bin"
start_fault_serve "$fault_serve" "$work/www/states.bin" --parts 3 --chunk-delay 100 \
    --fail 1 --fail-times 3 --stall 2 --stall-ms 8000 --lifetime 120
start_run st 80 24 0 "" "http://127.0.0.1:$fault_port/states.bin" 3
# Until row n of the pane matches the extended expression (bounded), the
# rows of the other bars then showing no state.
wait_state() { # session row regex seconds plain-row...
    local deadline=$((SECONDS + $4)) plain='^[=>-]{50} +[0-9]+ %$' r ok
    while [ "$SECONDS" -lt "$deadline" ]; do
        if [[ "$(row "$1" "$2")" =~ $3 ]]; then
            ok=1
            for r in "${@:5}"; do
                [[ "$(row "$1" "$r")" =~ $plain ]] || ok=0
            done
            [ "$ok" -eq 1 ] && return 0
        fi
        sleep 0.1
    done
    fail "$1: row $2 never matched /$3/ with rows ${*:5} plain; the pane shows:"
    screen "$1" | sed 's/^/    | /'
}
# MARK on row 0, the speed on 1, the bars on 3 to 5.
wait_state st 4 '^[=>-]{50} +[0-9]+ %  retry [2-4]/5 in [0-4] s$' 30 3
wait_state st 5 '^[=>-]{50} +[0-9]+ %  stalled$' 30 3
if wait_for st "END 0" 60; then
    match_screen st 80 24 MARK "" "" "$(bar_re 50)" "$(bar_re 50)" "$(bar_re 50)" "" "END 0"
    grep -qF "; 1 part was retried 3 times" "$work/st.err" ||
        fail "st: the summary does not name the retries: $(cat "$work/st.err")"
    cmp -s "$work/www/states.bin" "$work/st.bin" || fail "st: downloaded file differs"
fi

# 40 and 60 columns: bars of 33 and 50 cells, the whole line within the window.
for cols in 40 60; do
    if wait_for "w$cols" "END 0" 60; then
        width=$((cols - 7 < 50 ? cols - 7 : 50))
        match_screen "w$cols" "$cols" 24 MARK "" "" \
            "$(bar_re $width)" "$(bar_re $width)" "$(bar_re $width)" "$(bar_re $width)" "" "END 0"
        cmp -s "$work/www/f.bin" "$work/w$cols.bin" || fail "w$cols: downloaded file differs"
    fi
done

# Too few rows: the speed and one bar for the file, below MARK; the rows
# above it scrolled up whole, none written over.
if wait_for h10 "END 0" 60; then
    match_screen h10 80 10 LINE4 LINE5 LINE6 LINE7 LINE8 LINE9 MARK "" "$(bar_re 50)" "END 0"
    history=$(tm capture-pane -p -t h10 -S - | grep -v '^$' | head -n 3 | tr '\n' ' ')
    [ "$history" = "LINE1 LINE2 LINE3 " ] || fail "h10: history starts '$history'"
fi
if wait_for h15 "END 0" 60; then
    rows=()
    for n in $(seq 4 14); do rows+=("LINE$n"); done
    match_screen h15 80 15 "${rows[@]}" MARK "" "$(bar_re 50)" "END 0"
    cmp -s "$work/www/big.bin" "$work/h15.bin" || fail "h15: downloaded file differs"
fi

# NO_COLOR: the same display without a single colour.
if wait_for nocolor "END 0" 60; then
    match_screen nocolor 80 24 MARK "" "" \
        "$(bar_re 50)" "$(bar_re 50)" "$(bar_re 50)" "$(bar_re 50)" "" "END 0"
    has_escape nocolor && fail "nocolor: colours drawn: $(tm capture-pane -p -e -t nocolor | cat -v | head -5)"
fi

# A dumb terminal: progress lines, no bars, no cursor movement, no colour.
if wait_for dumb "END 0" 60; then
    line_re='rapello: dumb\.bin: [0-9.]+ (B|KiB|MiB) of 8\.0 MiB \([0-9]+ %\) at [0-9.]+ (B|KiB|MiB)/s, [0-9]+\.[0-9] s, ETA ([0-9]+:[0-9]{2}|--:--)'
    screen dumb | grep -qE "^${line_re}\$" || fail "dumb: no progress line"
    others=$(screen dumb | grep -vE '^(MARK|END 0|)$' | grep -vE "^${line_re}\$")
    [ -z "$others" ] || fail "dumb: rows other than progress lines: '$others'"
    [ "$(row dumb 0)" = MARK ] && row dumb 1 | grep -qE "^${line_re}\$" ||
        fail "dumb: the lines do not start on the row below MARK"
    has_escape dumb && fail "dumb: escapes written: $(tm capture-pane -p -e -t dumb | cat -v | head -5)"
fi

# --- notes first, then the totals row while a throttled run goes on ----------
# The name asked for is taken: the note that says where the bytes go comes
# before the display, on the rows above it; the totals row (done of total,
# per cent, time left, the name) stands right of the speed figure while the
# run goes on, and is gone once the summary says it all.
printf 'mine' >"$work/taken.bin"
cat >"$work/tn.sh" <<EOF
cd '$work'
clear
'$rapello' 'http://127.0.0.1:$port/mid/f.bin' taken.bin --parts 2
printf "END %s" \$?
sleep 60
EOF
tm new-session -d -s tn -x 100 -y 24 "sh '$work/tn.sh'" || { echo "FAIL: cannot start tmux"; exit 1; }
if wait_for_row tn ' [0-9.]+ (kB|MB)/s +[0-9.]+ (B|KiB|MiB) of 8\.0 MiB  [0-9]+ %  ETA ([0-9]+:[0-9]{2}|--:--)  taken_1\.bin$' 30; then
    note=$(screen tn | grep -n "rapello: saving as 'taken_1.bin' ('taken.bin' exists)" | cut -d: -f1)
    figure=$(screen tn | grep -nE '^ {21} *[0-9.]+ (kB|MB)/s' | cut -d: -f1)
    [ -n "$note" ] && [ -n "$figure" ] && [ "$note" -lt "$figure" ] ||
        fail "tn: the note is not above the display: $(screen tn)"
fi
tm kill-session -t tn 2>/dev/null

# --- the window changes in the middle of a run -------------------------------------
# Compares the pane and its history (trailing blank rows left out) with
# LINE1 to LINE3, MARK, the display's first row (blank, and once more when
# the narrower window pushed it off the top and the display began again at
# the top), the speed row matching speed (empty: the run is over, and the
# row is blank), a blank row, four bars matching bar, and the rows given
# after that. No row in view may reach the last column.
check_redrawn() { # name cols bar-regex speed-regex row...
    local name=$1 cols=$2 bar=$3 speed=$4
    shift 4
    local -a all want
    mapfile -t all < <(tm capture-pane -p -S - -t "$name")
    local n=${#all[@]} i=0 blanks=0 k
    while [ "$n" -gt 0 ] && [ -z "${all[$((n - 1))]}" ]; do n=$((n - 1)); done
    while [ "$i" -lt "$n" ] && [ -z "${all[$i]}" ]; do i=$((i + 1)); done
    want=(LINE1 LINE2 LINE3 MARK)
    for k in "${want[@]}"; do
        [ "${all[$i]:-}" = "$k" ] || { fail "$name: '${all[$i]:-}' where $k belongs"; break; }
        i=$((i + 1))
    done
    while [ "$i" -lt "$n" ] && [ -z "${all[$i]}" ]; do
        i=$((i + 1))
        blanks=$((blanks + 1))
    done
    if [ -n "$speed" ]; then
        [ "$blanks" -ge 1 ] && [ "$blanks" -le 2 ] || fail "$name: $blanks blank rows below MARK"
        want=("$speed" "" "$bar" "$bar" "$bar" "$bar" "$@")
    else
        # The speed row and the one below it are blank as well.
        [ "$blanks" -ge 3 ] && [ "$blanks" -le 4 ] || fail "$name: $blanks blank rows below MARK"
        want=("$bar" "$bar" "$bar" "$bar" "$@")
    fi
    for k in "${want[@]}"; do
        [[ "${all[$i]:-}" =~ ^${k}$ ]] || fail "$name: row '${all[$i]:-}' does not match /^${k}\$/"
        i=$((i + 1))
    done
    [ "$i" -eq "$n" ] || fail "$name: $((n - i)) rows more than the display: '${all[*]:$i}'"
    screen "$name" | awk -v c="$cols" 'length($0) >= c { bad = 1 } END { exit bad }' ||
        fail "$name: a row reaches the last column"
    [ "$failures" -eq "$failures_before" ] || tm capture-pane -p -S - -t "$name" | sed 's/^/    | /'
}

# The run starts on the row below MARK, at its first column.
start_run rz 80 24 3 "" "http://127.0.0.1:$port/mid/f.bin" 4 'MARK\n'
if wait_for rz " %" 30; then
    sleep 1
    tm resize-window -t rz -x 40 -y 24
    sleep 1.5
    # Narrower: drawn again at the new width, the rewrapped pieces erased;
    # no room right of the figure, so the totals take the row below the bars.
    failures_before=$failures
    check_redrawn rz 40 '[=>-]{33} +[0-9]+ %' "$speed_re" \
        '[0-9.]+ (B|KiB|MiB) of 8\.0 MiB  [0-9]+ %  ETA ([0-9]+:[0-9]{2}|--:--) *'
    tm resize-window -t rz -x 80 -y 24
    if wait_for rz "END 0" 60; then
        # Wider again: the display at its full width and nothing else.
        failures_before=$failures
        check_redrawn rz 80 "$(bar_re 50)" "" "" "END 0"
        cmp -s "$work/www/f.bin" "$work/rz.bin" || fail "rz: downloaded file differs"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "display checks passed"
