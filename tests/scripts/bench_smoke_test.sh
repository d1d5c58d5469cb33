#!/usr/bin/env bash
# The benchmark script in its smallest form (bench.sh --smoke): its own nginx,
# all seven scenarios, every installed client, the SHA-256 check and the table.
# It runs the rapello of this build, and the test build (told about the
# throwaway CA through its environment) for https, so nothing is compiled.
# Two more runs with a stand-in for rapello check that wrong bytes fail the
# benchmark (and that the rate cap reaches rapello's command line only in the
# capped scenario) and that SIGTERM in the middle of a run stops the client
# and nginx.
#
# Usage: bench_smoke_test.sh RAPELLO_BIN RAPELLO_TESTBIN
set -u

for tool in nginx curl openssl /usr/bin/time sha256sum timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool is not installed: skipping"
        exit 77
    fi
done
if [ $# -lt 2 ] || [ ! -x "$1" ] || [ ! -x "$2" ]; then
    echo "FAIL: usage: $0 RAPELLO_BIN RAPELLO_TESTBIN"
    exit 1
fi
rapello=$1
testbin=$2
bench="$(cd "$(dirname "$0")/../.." && pwd)/bench/bench.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A process that has exited but that init has not reaped yet (a zombie; init
# may take a second or more) is gone: bench.sh does not wait for the reaping.
alive() {
    local st
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$st" ] && [ "${st%% *}" != Z ]
}

# The nginx master recorded in an output directory's pid file must be gone.
pid_of_nginx=
remember_nginx() { pid_of_nginx=$(cat "$1/nginx/nginx.pid" 2>/dev/null); }
expect_nginx_stopped() {
    if [ -n "$pid_of_nginx" ] && alive "$pid_of_nginx"; then
        fail "$1: nginx ($pid_of_nginx) is still running"
        kill -QUIT "$pid_of_nginx"
    fi
}

# ---- 1. the smoke run itself
out=$work/smoke
timeout -k 10 200 bash "$bench" --smoke --no-install --out "$out" \
    --rapello-bin "$rapello" --rapello-testbin "$testbin" >"$work/smoke.log" 2>&1
rc=$?
table=$out/results.md
if [ "$rc" -ne 0 ] || [ ! -s "$table" ]; then
    fail "bench.sh --smoke ended with status $rc; its output:"
    sed 's/^/    | /' "$work/smoke.log"
else
    # Every scenario has a passing curl row and passing rapello rows for each
    # N (N = 1 and 4; 8 in the no-ranges scenario, 4 alone with slow
    # connections and under the server's connection limit), and rapello's GET
    # connections are N (1 without ranges), under the rate cap too; the
    # probe's answer is the first part (the one part without ranges), so no
    # connection is made for the probe alone.
    # With slow connections nothing fixes rapello's count, and which
    # connections are slow depends on those before: "*" takes any rest. Under
    # the connection limit fewer than N is right, and so it is unthrottled
    # on loopback, over http and https alike (the https runs use the test
    # build for its roots, which has the release's features), where the
    # first part may bring the other parts' bytes while their connections
    # are still being set up, and their requests are then never sent (the
    # benchmark checks at most N).
    expected_rows=(
        "1 http|curl|1|1" "1 http|rapello|1|1" "1 http|rapello|4|*"
        "2 http|curl|1|1" "2 http|rapello|1|1" "2 http|rapello|4|4"
        "3 https|curl|1|1" "3 https|rapello|1|1" "3 https|rapello|4|*"
        "4 http, no ranges|curl|1|1" "4 http, no ranges|rapello|8|1"
        "5 http|curl|1|1 (*" "5 http|rapello|4|*"
        "6 http|curl|1|1" "6 http|rapello|1|1" "6 http|rapello|4|4"
        "7 http|curl|1|1" "7 http|rapello|4|*"
    )
    for row in "${expected_rows[@]}"; do
        IFS='|' read -r scen client n conns <<<"$row"
        if ! awk -F' [|] ' -v s="$scen" -v c="$client" -v n="$n" -v k="$conns" '
            function conns_ok(v) {
                if (substr(k, length(k)) != "*") return v == k
                return index(v, substr(k, 1, length(k) - 1)) == 1
            }
            index($1, "| " s) == 1 && $2 == c && $3 == n && conns_ok($10) && $12 ~ /^[0-9]/ && $13 ~ /^1\/1 ok \|$/ { found = 1 }
            END { exit !found }' "$table"; then
            fail "no passing row '$scen / $client / N=$n / $conns connections' in the table:"
            sed 's/^/    | /' "$table"
        fi
    done
    # A single connection has nothing to move work to, and meets no
    # connection limit: N = 1 is curl's alone.
    if grep -E '^\| [57] http[^|]*\| (aria2c|axel|rapello) \| 1 \|' "$table"; then
        fail "scenario 5 or 7 ran a client other than curl at N = 1"
    fi
    grep -q 'FAILED' "$table" && fail "the table reports a failure"
    [ -f "$out/README-section.md" ] || fail "README-section.md was not written"
    remember_nginx "$out"
    expect_nginx_stopped "smoke run"
fi

# A stand-in for rapello: writes wrong bytes, or waits until it is killed.
fake=$work/fake_rapello
cat >"$fake" <<'EOF'
#!/bin/sh
case $FAKE_MODE in
    wrong) echo "$*" >>"$FAKE_ARGS" && head -c 4194304 /dev/zero >"$2" ;;
    hang) echo $$ >"$FAKE_MARK.tmp" && mv "$FAKE_MARK.tmp" "$FAKE_MARK" && exec sleep 120 ;;
esac
EOF
chmod +x "$fake"
# Only the stand-in runs: the other clients were measured above.
quick=(--smoke --no-install --scenarios 1 --parts 1 --clients rapello --rapello-bin "$fake")

# ---- 2. wrong bytes fail the benchmark, loudly; the cap is rapello's option
# The wall times of the capped smoke run above say little about whether the
# cap was passed on: libcurl reads what a few MiB over loopback leave in the
# socket buffers before it paces, so curl, told the same cap, ends in a
# fraction of the capped time there. The stand-in's arguments say it exactly.
out=$work/wrong
args=$work/fake.args
FAKE_MODE=wrong FAKE_ARGS=$args timeout -k 10 100 bash "$bench" "${quick[@]}" --scenarios 1,6 \
    --out "$out" >"$work/wrong.log" 2>&1
rc=$?
if [ "$rc" -ne 1 ]; then
    fail "wrong bytes: status $rc, expected 1"
fi
for s in 1 6; do
    if ! grep -q "^| $s http.* rapello | 1 |.*FAILED: SHA256-MISMATCH" "$out/results.md" 2>/dev/null; then
        fail "wrong bytes: no SHA256-MISMATCH row in scenario $s; output:"
        sed 's/^/    | /' "$work/wrong.log"
    fi
done
if ! grep -q 'run=s1-.* --parts 1$' "$args" 2>/dev/null ||
    ! grep -q 'run=s6-.* --parts 1 --limit-rate 4M$' "$args"; then
    fail "the stand-in was not called with --limit-rate 4M in scenario 6 and without it in scenario 1:"
    sed 's/^/    | /' "$args" 2>/dev/null
fi

# ---- 3. SIGTERM during a run ends the client and nginx
out=$work/term
mark=$work/fake.pid
FAKE_MODE=hang FAKE_MARK=$mark timeout -k 10 100 bash "$bench" "${quick[@]}" --out "$out" \
    >"$work/term.log" 2>&1 &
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
    # timeout(1) passes SIGTERM on to the script.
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
echo "bench smoke: all checks passed"
