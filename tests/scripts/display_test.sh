#!/usr/bin/env bash
# The program's display in a real 80x24 terminal (tmux), started on the last
# row against a throttled nginx on loopback: the layout after a complete run,
# the bar colours, the cursor, and an interruption with Ctrl-C.
#
# Usage: display_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
set -u

rapello=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
for tool in tmux nginx; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
        echo "$tool is not installed: skipping"
        exit 77
    fi
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"
socket="rapello-display-$$-$RANDOM"
tm() { tmux -L "$socket" -f "$work/tmux.conf" "$@"; }
cleanup() {
    tm kill-server >/dev/null 2>&1
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
    sleep 0.2
    rm -rf "$work"
}
trap cleanup EXIT
printf 'set -g status off\nset -g history-limit 100\n' >"$work/tmux.conf"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A throttled nginx of our own on a free loopback port.
mkdir -p "$work/www" "$work/logs"
head -c $((8 * 1048576)) /dev/urandom >"$work/www/f.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/tmp;
    proxy_temp_path $work/tmp;
    fastcgi_temp_path $work/tmp;
    uwsgi_temp_path $work/tmp;
    scgi_temp_path $work/tmp;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
        location /slow/ { alias $work/www/; limit_rate 1m; }
        location /crawl/ { alias $work/www/; limit_rate 100k; }
    }
}
EOF
mkdir -p "$work/tmp"
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" || { echo "FAIL: nginx did not start"; exit 1; }
for _ in $(seq 50); do [ -f "$work/nginx.pid" ] && break; sleep 0.1; done

screen() { tm capture-pane -p -t "$1"; }
row() { tm capture-pane -p -t "$1" -S "$2" -E "$2"; }
row_with_escapes() { tm capture-pane -p -e -t "$1" -S "$2" -E "$2"; }
cursor_flag() { tm display -p -t "$1" '#{cursor_flag}'; }
cursor_row() { tm display -p -t "$1" '#{cursor_y}'; }
wait_for() { # session text [seconds]
    local deadline=$((SECONDS + ${3:-30}))
    while [ "$SECONDS" -lt "$deadline" ]; do
        screen "$1" | grep -qF -- "$2" && return 0
        sleep 0.1
    done
    fail "$1: '$2' did not appear; the pane shows:"
    screen "$1" | sed 's/^/    | /'
    return 1
}

# Fills the screen so that the program starts on the last row, after "MARK".
scenario() { # name url extra-command
    cat >"$work/$1.sh" <<EOF
# Ctrl-C is for the program; the script goes on to report its status.
trap 'true' INT
cd '$work'
clear
i=1; while [ \$i -le 23 ]; do printf 'LINE%d\n' \$i; i=\$((i + 1)); done
printf 'MARK'
'$rapello' '$2' out.bin --parts 4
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
    speed=$(row s1 16)
    echo "$speed" | grep -qE '^ {21} *[0-9.]+ (kB|MB)/s$' || fail "speed row: '$speed'"
    [ -z "$(row s1 17)" ] || fail "row 17 should be blank: '$(row s1 17)'"
    for p in 0 1 2 3; do
        [ "$(row s1 $((18 + p)))" = "$full_bar" ] || fail "bar $p: '$(row s1 $((18 + p)))'"
    done
    [ -z "$(row s1 22)" ] || fail "row 22 should be blank: '$(row s1 22)'"
    [ "$(row s1 23)" = "END 0" ] || fail "row 23 should be 'END 0': '$(row s1 23)'"
    # Bars in their colours: green, cyan, red, magenta; the speed in bright cyan.
    codes=(32 36 31 35)
    for p in 0 1 2 3; do
        row_with_escapes s1 $((18 + p)) | grep -q $'\e\\['"${codes[$p]}"'m=' ||
            fail "bar $p is not in colour ${codes[$p]}: $(row_with_escapes s1 $((18 + p)) | cat -v)"
    done
    row_with_escapes s1 16 | grep -q $'\e\\[96m' || fail "speed not bright cyan: $(row_with_escapes s1 16 | cat -v)"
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

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "display checks passed"
