#!/usr/bin/env bash
# The terminal layer on a real terminal: an 80x24 tmux pane runs the probe
# program (tests/termprobe) and the pane's contents, colours and cursor
# visibility are checked afterwards.
#
# Usage: terminal_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
# The probe is found next to the test programs of the same build
# (<build>/tests/termprobe), or through $TERMPROBE.
set -u

# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
require_tools tmux

bin_dir=$(cd "$(dirname "$1")" && pwd)
probe=${TERMPROBE:-$bin_dir/tests/termprobe}
if [ ! -x "$probe" ]; then
    echo "FAIL: probe not found at $probe (build the termprobe target)"
    exit 1
fi

start_tmux rapello-term

# Starts a scenario script in a fresh 80x24 session named after it.
start() {
    tm new-session -d -s "$1" -x 80 -y 24 "sh '$work/$1.sh'" ||
        { echo "FAIL: cannot start tmux"; exit 1; }
}

# row_with_escapes (tmux_lib.sh) captures one row alone: it starts from the
# default colours, so a plain "AFTER" means the colour was reset.

# Compares the whole pane with the expected rows (missing rows are empty).
expect_screen() {
    local name=$1
    shift
    local expected actual
    expected=$(
        for line in "$@"; do printf '%s\n' "$line"; done
        for ((i = $#; i < 24; i++)); do printf '\n'; done
    )
    actual=$(screen "$name")
    if [ "$expected" != "$actual" ]; then
        fail "$name: the screen differs"
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^/    /'
    fi
}

esc=$'\033'

# --- follow the cursor, wander off, move back; colours; exit restores --------
# The probe starts on row 3; its rows count from there.
cat >"$work/cell.sh" <<EOF
printf '\n\n\n'
'$probe' cell
printf AFTER
exec sleep 60
EOF
start cell
if wait_for cell AFTER 15; then
    # "abc" went to the cell that was read, after the tab; "MARK" must land
    # on it again.
    expect_screen cell "" "" "" "lead:   MARK" "" "  xyz" "" \
        "GREEN PLAIN RED BLUE" "READ 0 8" "AFTER"
    colours=$(row_with_escapes cell 7)
    want="${esc}[92mGREEN${esc}[39m PLAIN ${esc}[91mRED ${esc}[94mBLUE"
    [ "$colours" = "$want" ] || fail "cell: colours drawn as '$(printf '%s' "$colours" | cat -v)'"
    [ "$(row_with_escapes cell 9)" = "AFTER" ] ||
        fail "cell: colour not reset at exit: '$(row_with_escapes cell 9 | cat -v)'"
    [ "$(cursor_flag cell)" = 1 ] || fail "cell: cursor not visible after exit"
fi

# --- a line longer than the window wraps, and the cursor is followed -------
cat >"$work/wrap.sh" <<EOF
printf 'TOP\n'
'$probe' wrap
printf AFTER
exec sleep 60
EOF
start wrap
if wait_for wrap AFTER 15; then
    # 83 characters on 80 columns: "A" over the first, "B" after the three
    # that wrapped.
    expect_screen wrap "TOP" "A$(printf 'w%.0s' $(seq 79))" "wwwB" "READ 1 3" "AFTER"
fi

# --- rows below the bottom scroll, rows handed out earlier stay valid ---------
cat >"$work/scroll.sh" <<EOF
printf TOP
i=0; while [ \$i -lt 23 ]; do printf '\n'; i=\$((i + 1)); done
'$probe' scroll
exec sleep 60
EOF
start scroll
if wait_for scroll "END " 15; then
    # Started on the last row (23); six rows below it scrolled six lines.
    rows=()
    for ((i = 0; i < 17; i++)); do rows+=(""); done
    rows+=("BASE      S0STAY" "          S1" "S2" "S3" "" "S5" "END 0 6")
    expect_screen scroll "${rows[@]}"
    first=$(tm capture-pane -p -t scroll -S - | head -n 1)
    [ "$first" = TOP ] || fail "scroll: the first line of the history is '$first', not TOP"
fi

# --- interrupted: the signal handler restores colour and cursor ---------------
cat >"$work/wait.sh" <<EOF
trap '' INT
'$probe' wait
echo " status=\$?"
printf AFTER
exec sleep 60
EOF
start wait
if wait_for wait WAITING 15; then
    [ "$(cursor_flag wait)" = 0 ] || fail "wait: cursor not hidden while waiting"
    case "$(row_with_escapes wait 0)" in
    "${esc}[95mWAITING"*) ;;
    *) fail "wait: WAITING not drawn in colour 13: '$(row_with_escapes wait 0 | cat -v)'" ;;
    esac
    tm send-keys -t wait C-c
    if wait_for wait AFTER 15; then
        screen wait | grep -qF "status=130" || fail "wait: the probe did not end by SIGINT"
        [ "$(row_with_escapes wait 1)" = "AFTER" ] ||
            fail "wait: colour not reset after SIGINT: '$(row_with_escapes wait 1 | cat -v)'"
        [ "$(cursor_flag wait)" = 1 ] || fail "wait: cursor not visible after SIGINT"
    fi
fi

# --- a list's display: eight rows under the totals, an end above them -----------
cat >"$work/list.sh" <<EOF
'$probe' list '$work/list.go'
printf DONE
exec sleep 60
EOF
start list
if wait_for list "1 of 12 files" 15; then
    # The row the cursor stood on stays blank, the end line, the totals,
    # then the seven files still running, in the order they started, none
    # wrapped onto the next row and none reaching the last column.
    mapfile -t shown < <(screen list)
    [ "${shown[0]}" = "" ] || fail "list: row 0 is '${shown[0]}'"
    [ "${shown[1]}" = "saved 'list-2.iso': 1.0 MiB (1048576 bytes) in 1.0 s, 1.0 MiB/s" ] ||
        fail "list: the end line reads '${shown[1]}'"
    case "${shown[2]}" in "1 of 12 files  "*) ;; *) fail "list: the totals row reads '${shown[2]}'" ;; esac
    row_index=3
    for n in 0 1 3 4 5 6 7; do
        text=${shown[$row_index]}
        case "$text" in
        ubuntu*"..."*"-$n.iso  "*" %"*"ETA --:--") ;;
        *) fail "list: row $row_index reads '$text', not file $n's" ;;
        esac
        [ "${#text}" -le 79 ] || fail "list: row $row_index is ${#text} columns wide"
        row_index=$((row_index + 1))
    done
    for ((i = row_index; i < 24; i++)); do
        [ "${shown[$i]:-}" = "" ] || fail "list: row $i holds '${shown[$i]}'"
    done
    [ "$(cursor_flag list)" = 0 ] || fail "list: cursor not hidden while drawing"
    touch "$work/list.go"
    if wait_for list DONE 15; then
        # The rows gone, the end lines in their place, the cursor back.
        mapfile -t shown < <(screen list)
        [ "${shown[2]}" = "ended 0" ] || fail "list: after the end row 2 reads '${shown[2]}'"
        [ "${shown[8]}" = "ended 7" ] || fail "list: after the end row 8 reads '${shown[8]}'"
        [ "${shown[9]}" = "AFTER" ] || fail "list: after the end row 9 reads '${shown[9]}'"
        [ "$(cursor_flag list)" = 1 ] || fail "list: cursor not visible after the end"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "terminal checks passed"
