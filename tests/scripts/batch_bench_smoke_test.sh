#!/usr/bin/env bash
# The list benchmark in its smallest form (batch.sh --smoke): its own nginx,
# the three lists, every installed client, the SHA-256 check and the table,
# with the rapello of this build. Then stand-ins for rapello whose
# connections are known check the counts the table takes from nginx's log,
# the per-host cap, wrong bytes, and that SIGTERM in the middle of a run stops
# the client and nginx.
#
# Usage: batch_bench_smoke_test.sh RAPELLO_BIN [ANY]
set -u

for tool in nginx curl /usr/bin/time sha256sum timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed: skipping"
        exit 77
    fi
done
if [ $# -lt 1 ] || [ ! -x "$1" ]; then
    echo "FAIL: usage: $0 RAPELLO_BIN"
    exit 1
fi
rapello=$1
bench="$(cd "$(dirname "$0")/../.." && pwd)/bench/batch.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A process that has exited but that init has not reaped yet is gone.
alive() {
    local st
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$st" ] && [ "${st%% *}" != Z ]
}
pid_of_nginx=
remember_nginx() { pid_of_nginx=$(cat "$1/nginx/nginx.pid" 2>/dev/null); }
expect_nginx_stopped() {
    if [ -n "$pid_of_nginx" ] && alive "$pid_of_nginx"; then
        fail "$1: nginx ($pid_of_nginx) is still running"
        kill -QUIT "$pid_of_nginx"
    fi
}

# has_row TABLE LIST CLIENT SETTING CONNS MOST RUNS: a row of that list
# (the start of its title), client and setting whose connections opened,
# most open at once ("*": any count but 0) and runs column match.
has_row() {
    awk -F' [|] ' -v l="$2" -v c="$3" -v s="$4" -v k="$5" -v m="$6" -v r="$7" '
        function count_ok(v, want) { return (want == "*") ? v ~ /^[1-9][0-9]*(–[0-9]+)?$/ : v == want }
        index($1, "| " l) == 1 && $2 == c && $3 == s && count_ok($9, k) && count_ok($10, m) && index($14, r) == 1 { found = 1 }
        END { exit !found }' "$1"
}

# ---- 1. the smoke run itself
out=$work/smoke
timeout -k 10 200 bash "$bench" --smoke --no-install --out "$out" --rapello-bin "$rapello" \
    >"$work/smoke.log" 2>&1
rc=$?
table=$out/results.md
if [ "$rc" -ne 0 ] || [ ! -s "$table" ]; then
    fail "batch.sh --smoke ended with status $rc; its output:"
    sed 's/^/    | /' "$work/smoke.log"
else
    rows=()
    for list in small big mixed; do
        rows+=("$list|curl|default" "$list|curl|--parallel-immediate")
        if "$rapello" --help 2>&1 | grep -q -- '--input-file'; then
            rows+=("$list|rapello|default")
        else
            rows+=("$list|rapello (in turn, no queue)|default")
        fi
        for peer in aria2c wget2; do
            command -v "$peer" >/dev/null 2>&1 && rows+=("$list|$peer|default" "$list|$peer|5 parts")
        done
    done
    for row in "${rows[@]}"; do
        IFS='|' read -r list client setting <<<"$row"
        if ! has_row "$table" "$list:" "$client" "$setting" '*' '*' '1/1 ok |'; then
            fail "no passing row '$list / $client / $setting' in the table:"
            sed 's/^/    | /' "$table"
        fi
    done
    # Before its queue rapello fetches one file after another, each over a
    # connection of its own: one a small file. (How many nginx sees open at
    # once is no fixed count: it may log a request before it has seen the
    # close of the connection before.)
    if ! "$rapello" --help 2>&1 | grep -q -- '--input-file' &&
        ! has_row "$table" "small:" "rapello (in turn, no queue)" default 20 '*' '1/1 ok |'; then
        fail "rapello fetching 20 small files in turn: not 20 connections:"
        sed 's/^/    | /' "$table"
    fi
    grep -q 'FAILED' "$table" && fail "the table reports a failure"
    remember_nginx "$out"
    expect_nginx_stopped "smoke run"
fi

# A stand-in for rapello with a queue: reads -i LIST and -d DIR. "slow"
# fetches the list's slow file over FAKE_CONNS connections at once (the
# others to /dev/null) and, while they last, every other file over one more
# connection; "wrong" saves every file with wrong bytes; "hang" waits to be
# killed.
fake=$work/fake_rapello
cat >"$fake" <<'EOF'
#!/bin/bash
if [ "$1" = --help ]; then echo "-i, --input-file FILE  -j, --jobs J"; exit 0; fi
list= dir=
while [ $# -gt 0 ]; do
    case $1 in -i) list=$2; shift 2 ;; -d) dir=$2; shift 2 ;; *) shift ;; esac
done
case $FAKE_MODE in
    slow)
        slow=$(grep /slow/ "$list")
        for i in $(seq "$FAKE_CONNS"); do
            if [ "$i" = 1 ]; then f=$dir/${slow##*/}; else f=/dev/null; fi
            curl -sf -o "$f" "$slow" &
        done
        # The slow transfers take a second: these connect well before that.
        sleep 0.3
        args=()
        while read -r url; do
            [ "$url" = "$slow" ] || args+=(-o "$dir/${url##*/}" "$url")
        done <"$list"
        curl -sf "${args[@]}" && wait ;;
    wrong)
        while read -r url; do head -c 100 /dev/zero >"$dir/${url##*/}"; done <"$list" ;;
    hang) echo $$ >"$FAKE_MARK.tmp" && mv "$FAKE_MARK.tmp" "$FAKE_MARK" && exec sleep 120 ;;
esac
EOF
chmod +x "$fake"
quick=(--smoke --no-install --clients rapello --rapello-bin "$fake")

# ---- 2. the connections counted are the ones a client opened and held
# Two at once: one on the slow file, one for all the others in turn.
out=$work/two
FAKE_MODE=slow FAKE_CONNS=1 timeout -k 10 100 bash "$bench" "${quick[@]}" --scenarios mixed \
    --out "$out" >"$work/two.log" 2>&1
rc=$?
if [ "$rc" -ne 0 ] || ! has_row "$out/results.md" "mixed:" rapello default 2 2 '1/1 ok |'; then
    fail "two connections: status $rc (expected 0), or no row of 2 opened and 2 at once:"
    sed 's/^/    | /' "$work/two.log"
fi
# Eight on the slow file and one more: past the per-host cap of 8, a failure.
out=$work/many
FAKE_MODE=slow FAKE_CONNS=8 timeout -k 10 100 bash "$bench" "${quick[@]}" --scenarios mixed \
    --out "$out" >"$work/many.log" 2>&1
rc=$?
if [ "$rc" -ne 1 ] ||
    ! has_row "$out/results.md" "mixed:" rapello default 9 9 '**!! FAILED: PEAK-9-OVER-CAP-8 !!**'; then
    fail "nine connections: status $rc (expected 1), or no row of 9 and 9 failing the cap:"
    sed 's/^/    | /' "$work/many.log"
fi

# ---- 3. wrong bytes fail the benchmark, loudly
out=$work/wrong
FAKE_MODE=wrong timeout -k 10 100 bash "$bench" "${quick[@]}" --scenarios small \
    --out "$out" >"$work/wrong.log" 2>&1
rc=$?
if [ "$rc" -ne 1 ] || ! grep -q '^| small: .* rapello | default |.*FAILED: SHA256-MISMATCH' "$out/results.md" 2>/dev/null; then
    fail "wrong bytes: status $rc (expected 1), or no SHA256-MISMATCH row:"
    sed 's/^/    | /' "$work/wrong.log"
fi

# ---- 4. SIGTERM during a run ends the client and nginx
out=$work/term
mark=$work/fake.pid
FAKE_MODE=hang FAKE_MARK=$mark timeout -k 10 100 bash "$bench" "${quick[@]}" --scenarios small \
    --out "$out" >"$work/term.log" 2>&1 &
bench_pid=$!
deadline=$((SECONDS + 60))
while [ ! -s "$mark" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$bench_pid" 2>/dev/null; do
    sleep 0.1
done
if [ ! -s "$mark" ]; then
    fail "SIGTERM: the stand-in never started; output:"
    sed 's/^/    | /' "$work/term.log"
    kill -TERM "$bench_pid" 2>/dev/null
    wait "$bench_pid"
else
    remember_nginx "$out"
    kill -TERM "$bench_pid"
    wait "$bench_pid"
    rc=$?
    [ "$rc" -eq 143 ] || fail "SIGTERM: status $rc, expected 143"
    fake_pid=$(cat "$mark")
    if alive "$fake_pid"; then
        fail "SIGTERM: the client ($fake_pid) is still running"
        kill -KILL "$fake_pid"
    fi
    expect_nginx_stopped "SIGTERM"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "batch bench smoke: all checks passed"
