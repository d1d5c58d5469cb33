#!/usr/bin/env bash
# rapello.exe under Wine against an nginx of our own on 127.0.0.1: the
# typical run with 8 parts (the exact file, and the range requests: each
# part's, but those whose bytes the first part brought before their
# connections were set up, as the --verbose trace says),
# https through the test build's roots (and the release build refusing the
# test CA), a taken name and a device name never overwritten, Ctrl-C in the
# middle of a run and the same command resuming, and the display in a tmux
# pane as far as Wine's console shows it.
#
# Usage: e2e.sh RAPELLO_EXE RAPELLO_TESTBIN_EXE
# WINEPREFIX may name the Wine prefix to use (else a private one is made).
set -u

exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
testbin=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/scripts/tmux_lib.sh
. "$here/../scripts/tmux_lib.sh"
require_tools tmux nginx openssl python3 timeout
wine=$(command -v wine64 || true)
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
[ -n "$wine" ] || { echo "wine64 is not installed: skipping"; exit 77; }
start_tmux rapello-windows
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$work/wineprefix}"

# ---- servers ------------------------------------------------------------------
mkdir -p "$work/www" "$work/logs" "$work/tmp" "$work/dl"
size=52428800
head -c "$size" /dev/urandom >"$work/www/f.bin"
bash "$here/../scripts/make_ca.sh" "$work/tls" >/dev/null 2>&1 || { echo "FAIL: make_ca.sh"; exit 1; }
port=$(free_port)
tls_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 256; }
http {
    log_format rapello_e2e '\$request_method \$request_uri "\$http_range" "\$http_if_range" \$status \$connection';
    access_log $work/logs/access.log rapello_e2e;
$(nginx_temp_paths)
    server {
        listen 127.0.0.1:$port;
        listen 127.0.0.1:$tls_port ssl;
        ssl_certificate $work/tls/server.pem;
        ssl_certificate_key $work/tls/server.key;
        root $work/www;
        location /slow/ { alias $work/www/; limit_rate 2m; }
    }
}
CONF
run_nginx

# The first start of a prefix makes it: done once, outside every timed run.
timeout 300 "$wine" "$exe" --version >/dev/null 2>&1 </dev/null

log_lines() { cat "$work/logs/access.log" 2>/dev/null | wc -l; }
new_log() { tail -n +"$(($1 + 1))" "$work/logs/access.log"; }
# floor(k * size / n), as the parts are planned.
boundary() { echo $(($1 * (size / $2) + $1 * (size % $2) / $2)); }
run_exe() { # name exe args... : runs in $work/dl, status in $status, output in $work/NAME.out/.err
    local name=$1 bin=$2
    shift 2
    (cd "$work/dl" && timeout 300 "$wine" "$bin" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null)
    status=$?
}
show() { sed 's/^/    | /' "$work/$1.out" "$work/$1.err"; }

# ---- 1. the typical run: 8 parts over http --------------------------------------
# The probe asks for the first mebibyte, and the first part asks for the
# rest of its region on the same connection. Where connections are set up
# beside the probe (Wine is slow to make them), the probe asks for every
# byte instead, before its request goes out, and the first part reads on
# into the regions whose connections are still being set up; their
# requests are then never sent: the trace names those parts ("idle", or
# "cancel" for one ended before its answer began), and no range is asked
# for twice.
before=$(log_lines)
run_exe typical "$testbin" "http://127.0.0.1:$port/f.bin" f.bin --parts 8 --verbose
if [ "$status" != 0 ]; then
    fail "typical run: status $status"
    show typical
fi
cmp -s "$work/www/f.bin" "$work/dl/f.bin" || fail "typical run: the file differs"
sleep 0.5
led=$(tr -d '\r' <"$work/typical.err" |
    sed -n 's/.*\] #\([2-8]\) \(idle: the lead fetches its part\|cancel:\).*/\1/p' | sort -u)
# The first part's requests: the probe's, for every byte, or for the first
# mebibyte and then the rest of its region on the same connection.
if grep -q "again before it went out" <(tr -d '\r' <"$work/typical.err"); then
    expected="bytes=0-"$'\n'
    same_connection=0
else
    expected="bytes=0-1048575"$'\n'"bytes=1048576-$(($(boundary 1 8) - 1))"$'\n'
    same_connection=1
fi
maybe=""
for i in $(seq 1 7); do
    range="bytes=$(boundary "$i" 8)-$(($(boundary $((i + 1)) 8) - 1))"
    if grep -qx "$((i + 1))" <<<"$led"; then
        maybe+="$range"$'\n'
    else
        expected+="$range"$'\n'
    fi
done
# Connections set up beside the probe ask for its first byte only.
parts_log=$(new_log "$before" | awk '$1 == "GET" && $3 != "\"bytes=0-0\""')
got=$(awk '{ gsub(/"/, "", $3); print $3 }' <<<"$parts_log" | sort -t= -k2 -n)
[ "$(sort -u <<<"$got" | wc -l)" = "$(wc -l <<<"$got")" ] ||
    fail "typical run: a range was asked for twice: [$(echo "$got" | tr '\n' ' ')]"
while IFS= read -r range; do
    [ -z "$range" ] || grep -qxF "$range" <<<"$got" ||
        fail "typical run: no request for $range: [$(echo "$got" | tr '\n' ' ')]"
done <<<"$expected"
while IFS= read -r range; do
    grep -qxF "$range" <<<"$expected${maybe:-}" ||
        fail "typical run: an unexpected request for $range"
done <<<"$got"
[ "$(awk '$5 != 206' <<<"$parts_log" | wc -l)" = 0 ] ||
    fail "typical run: a range was not answered with 206: $parts_log"
[ "$(awk '{ print $6 }' <<<"$parts_log" | sort -u | wc -l)" = "$(($(wc -l <<<"$parts_log") - same_connection))" ] ||
    fail "typical run: the parts asked did not each have a connection of their own"
[ "$(new_log "$before" | grep -vc '^GET ')" = 0 ] || fail "typical run: a request other than GET: $(new_log "$before")"
[ -e "$work/dl/f.bin.rapello" ] && fail "typical run: the control file was left behind"

# ---- 2. https: the test build trusts the test CA, the release build does not ---------
rm -f "$work/dl/f.bin"
roots=$("$wine" winepath -w "$work/tls/ca.pem" 2>/dev/null || echo "Z:${work//\//\\}\\tls\\ca.pem")
roots=${roots%$'\r'}
export RAPELLO_TEST_ROOTS="$roots"
run_exe tls "$testbin" "https://127.0.0.1:$tls_port/f.bin" f.bin --parts 4
unset RAPELLO_TEST_ROOTS
if [ "$status" != 0 ]; then
    fail "https run: status $status"
    show tls
fi
cmp -s "$work/www/f.bin" "$work/dl/f.bin" || fail "https run: the file differs"
rm -f "$work/dl/f.bin"
run_exe untrusted "$exe" "https://127.0.0.1:$tls_port/f.bin" f.bin --parts 4
[ "$status" = 1 ] || fail "https with an unknown CA: status $status, expected 1"
grep -qi 'certificate' "$work/untrusted.err" || { fail "https with an unknown CA: no certificate error"; show untrusted; }
[ -e "$work/dl/f.bin" ] && fail "https with an unknown CA: an output file was left"

# ---- 3. never overwrite: a taken name, a device name -------------------------------------
printf 'keep me' >"$work/dl/taken.bin"
run_exe taken "$exe" "http://127.0.0.1:$port/f.bin" taken.bin --parts 3
[ "$status" = 0 ] || { fail "taken name: status $status"; show taken; }
[ "$(cat "$work/dl/taken.bin")" = "keep me" ] || fail "taken name: the existing file was changed"
cmp -s "$work/www/f.bin" "$work/dl/taken_1.bin" || fail "taken name: taken_1.bin is not the file"
run_exe device "$exe" "http://127.0.0.1:$port/f.bin" 'nul.bin' --parts 2
[ "$status" = 0 ] || { fail "device name: status $status"; show device; }
cmp -s "$work/www/f.bin" "$work/dl/nul_1.bin" || fail "device name: nul_1.bin is not the file ($(ls "$work/dl" | tr '\n' ' '))"

# ---- 4. the display and Ctrl-C in a tmux pane, then the same command resumes -------------
rm -f "$work/dl/slow.bin" "$work/dl/slow.bin.rapello"
cat >"$work/pane.sh" <<EOF
trap 'true' INT
cd '$work/dl'
clear
printf 'MARK'
WINEDEBUG=-all WINEPREFIX='$WINEPREFIX' '$wine' '$exe' 'http://127.0.0.1:$port/slow/f.bin' slow.bin --parts 4 2>'$work/pane.err'
printf "END %s" \$?
sleep 120
EOF
tm new-session -d -s pane -x 100 -y 30 "sh '$work/pane.sh'" || { echo "FAIL: cannot start tmux"; exit 1; }
if wait_for pane " %" 60; then
    sleep 2
    # The display starts on MARK's row: the speed on the next row at column
    # 21, a blank row, then the bars.
    mark=$(screen pane | grep -n '^MARK' | cut -d: -f1)
    if [ -z "$mark" ]; then
        fail "display: MARK is gone"
    else
        m=$((mark - 1)) # tmux counts rows from 0
        speed=$(row pane $((m + 1)))
        # The figure, then the totals row to its right (sizes, percent, time
        # left, the name).
        [[ $speed =~ ^\ {21}\ *[0-9.]+\ (kB|MB)/s(\ +[0-9.]+\ [KMG]?i?B\ of\ [0-9.]+\ [KMG]?i?B\ +[0-9]+\ %\ +ETA\ [0-9:-]+\ +slow\.bin)?\ *$ ]] ||
            fail "display: speed row is '$speed'"
        row_with_escapes pane $((m + 1)) | grep -q $'\e\\[96m' ||
            fail "display: the speed is not bright cyan: $(row_with_escapes pane $((m + 1)) | cat -v)"
        for p in 0 1 2 3; do
            bar=$(row pane $((m + 3 + p)))
            [[ $bar =~ ^[=\>-]+\ +[0-9]+\ %$ ]] || fail "display: bar $p is '$bar'"
        done
    fi
    tm send-keys -t pane C-c
    if wait_for pane "END " 30; then
        end=$(screen pane | grep -o 'END [0-9]*' | tail -1)
        [ "$end" = "END 130" ] || fail "Ctrl-C: '$end', expected END 130"
        screen pane | grep -q 'Interrupted...' || fail "Ctrl-C: no 'Interrupted...'"
        [ "$(cursor_flag pane)" = "1" ] || fail "Ctrl-C: the cursor stayed hidden"
        [ -s "$work/dl/slow.bin.rapello" ] || fail "Ctrl-C: no control file to resume from"
    fi
fi
tm kill-session -t pane 2>/dev/null
before=$(log_lines)
run_exe resume "$exe" "http://127.0.0.1:$port/slow/f.bin" slow.bin --parts 4
[ "$status" = 0 ] || { fail "resume: status $status"; show resume; }
cmp -s "$work/www/f.bin" "$work/dl/slow.bin" || fail "resume: the file differs"
[ -e "$work/dl/slow_1.bin" ] && fail "resume: a new name was taken instead of resuming"
# Only the holes were asked for, each with If-Range; the one request from
# byte 0 is the probe's (its first mebibyte, or every byte on where the
# server looked far), whose answer is dropped (the first part's bytes are
# in the file).
probe_range='$3 == "\"bytes=0-\"" || $3 == "\"bytes=0-1048575\""'
new_log "$before" | awk '$1 == "GET" && !('"$probe_range"')' | grep -q '"bytes=0-' &&
    fail "resume: asked again from byte 0: $(new_log "$before")"
[ "$(new_log "$before" | awk '$1 == "GET" && ('"$probe_range"')' | wc -l)" = 1 ] ||
    fail "resume: not one probe: $(new_log "$before")"
new_log "$before" | awk '$1 == "GET" && $4 == "\"\""' | grep -q . && fail "resume: a range without If-Range"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "windows e2e: all checks passed"
