#!/usr/bin/env bash
# rapello against curl, aria2c and axel on this machine, through a private
# nginx on 127.0.0.1:
#   1  http, unthrottled                     (--size MiB, 512 by default)
#   2  http, 8 MiB/s per connection          (--slow-size MiB, 128 by default)
#   3  https, unthrottled, a throwaway CA    (--size MiB)
#   4  http from a server without byte ranges, 8 connections asked for
#   5  http, 8 MiB/s per connection, but 1 MiB/s on every fifth connection
#      nginx accepts                        (--mixed-size MiB, 128 by default)
#   6  http, unthrottled, but each client capped by its own option at one
#      total rate for all its connections   (--slow-size MiB, --cap MiB/s)
#   7  http, 8 MiB/s per connection, but at most 4 connections at once per
#      client address; more are refused with 503 (--capped-size MiB, 256)
# Each (client, connection count) runs --runs times. Every output is checked
# by SHA-256 and deleted; wall time, CPU seconds and peak RSS come from
# /usr/bin/time, the connections per run from nginx's access log. Medians go
# to a markdown table, printed and written to OUT/results.md.
#
# Usage: bench/bench.sh [options]
#   --size MiB            size for scenarios 1, 3 and 4 (512)
#   --slow-size MiB       size for scenario 2 (128)
#   --mixed-size MiB      size for scenario 5 (128)
#   --cap MiB             total rate cap in MiB/s for scenario 6 (16)
#   --capped-size MiB     size for scenario 7 (256)
#   --runs K              runs per (client, N) (3)
#   --parts LIST          connection counts, comma-separated (1,4,8,16);
#                         scenarios 5 and 7 leave out N = 1 but for curl: a
#                         single connection has no other to move work to, and
#                         meets no connection limit
#   --scenarios LIST      which scenarios to run, comma-separated (1,2,3,4,5,6,7)
#   --clients LIST        which clients to run, comma-separated (curl,aria2c,axel,rapello)
#   --timeout S           limit for one client run in seconds (600); in
#                         scenario 6 also 10 × size / cap, but 60 at least
#   --out DIR             work and result directory (bench/out)
#   --smoke               a tiny run that only proves the script works
#                         (scenario 6: 4 MiB at a 4 MiB/s cap; scenario 7: 4 MiB)
#   --no-install          never call apt-get; missing aria2c/axel are skipped
#   --rapello-bin PATH    use this rapello instead of building one
#   --rapello-testbin PATH
#                         the test build of rapello (reads RAPELLO_TEST_ROOTS);
#                         used for https instead of building the CA variant
# Exit status: 0 when every run completed with the right bytes (and rapello
# used no more than the expected connections in scenarios 1 to 4 and 6; not
# in 7, where fewer is right), 1 otherwise, 2 on a
# usage error, 3 when a required tool is missing.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$bench_dir/lib.sh"
root=$(cd "$bench_dir/.." && pwd)

size_mib=512
slow_mib=128
mixed_mib=128
runs=3
parts_list=1,4,8,16
scenario_list=1,2,3,4,5,6,7
client_list=curl,aria2c,axel,rapello
client_timeout=600
out=$bench_dir/out
smoke=0
install=1
rapello_bin=
rapello_testbin=
noranges_parts=8
rate_mib=8 # limit_rate per connection in scenarios 2 and 5, MiB/s
# Scenario 5's slow connections get an eighth of that: slow enough that a
# client which leaves their share on them finishes far behind the others.
mixed_slow_kib=$((rate_mib * 1024 / 8))
# Scenario 6: the cap, MiB/s for all of a client's connections together, and
# the size (that of scenario 2 unless --smoke makes it small). 16 MiB/s is
# far below what one loopback connection carries, so the time is set by the
# client's own pacing alone, at every N.
cap_mib=16
cap_size_mib=
# Scenario 7: nginx serves at most this many connections of one client
# address at once (limit_conn), each at rate_mib; the rest get a 503.
conn_limit=4
capped_mib=256
argv_text="bench/bench.sh${*:+ $*}"

usage() { sed -n '/^# Usage:/,/^# Exit status/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; }
die() { echo "bench: $*" >&2; exit 2; }
need_arg() { [ $# -ge 2 ] || die "$1 needs a value"; }
is_count() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }

while [ $# -gt 0 ]; do
    case $1 in
        --size) need_arg "$@"; size_mib=$2; shift 2 ;;
        --slow-size) need_arg "$@"; slow_mib=$2; shift 2 ;;
        --mixed-size) need_arg "$@"; mixed_mib=$2; shift 2 ;;
        --cap) need_arg "$@"; cap_mib=$2; shift 2 ;;
        --capped-size) need_arg "$@"; capped_mib=$2; shift 2 ;;
        --runs) need_arg "$@"; runs=$2; shift 2 ;;
        --parts) need_arg "$@"; parts_list=$2; shift 2 ;;
        --scenarios) need_arg "$@"; scenario_list=$2; shift 2 ;;
        --clients) need_arg "$@"; client_list=$2; shift 2 ;;
        --timeout) need_arg "$@"; client_timeout=$2; shift 2 ;;
        --out) need_arg "$@"; out=$2; shift 2 ;;
        # Scenario 6 takes about a second per run there: 4 MiB at 4 MiB/s.
        --smoke) smoke=1; size_mib=4; slow_mib=8; mixed_mib=4; cap_mib=4; cap_size_mib=4; capped_mib=4; runs=1
            parts_list=1,4; client_timeout=60; shift ;;
        --no-install) install=0; shift ;;
        --rapello-bin) need_arg "$@"; rapello_bin=$2; shift 2 ;;
        --rapello-testbin) need_arg "$@"; rapello_testbin=$2; shift 2 ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
[ -n "$cap_size_mib" ] || cap_size_mib=$slow_mib
for v in "$size_mib" "$slow_mib" "$mixed_mib" "$cap_mib" "$capped_mib" "$runs" "$client_timeout"; do
    is_count "$v" || die "'$v' is not a positive whole number"
done
IFS=, read -r -a parts <<<"$parts_list"
IFS=, read -r -a scenarios <<<"$scenario_list"
for n in "${parts[@]}"; do is_count "$n" || die "bad connection count '$n'"; done
for s in "${scenarios[@]}"; do [[ $s =~ ^[1-7]$ ]] || die "bad scenario '$s'"; done
IFS=, read -r -a clients <<<"$client_list"
for c in "${clients[@]}"; do [[ $c =~ ^(curl|aria2c|axel|rapello)$ ]] || die "bad client '$c'"; done
[ ${#clients[@]} -gt 0 ] || die "empty --clients"
if [ ${#parts[@]} -eq 0 ] || [ ${#scenarios[@]} -eq 0 ]; then die "empty --parts or --scenarios"; fi
want_scenario() { [[ ,$scenario_list, == *,$1,* ]]; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
[ -z "$rapello_bin" ] || rapello_bin=$(cd "$(dirname "$rapello_bin")" && pwd)/$(basename "$rapello_bin")
[ -z "$rapello_testbin" ] ||
    rapello_testbin=$(cd "$(dirname "$rapello_testbin")" && pwd)/$(basename "$rapello_testbin")


# ---------------------------------------------------------------- tools
# command -> Debian package
declare -A package_of=([nginx]=nginx-light [aria2c]=aria2 [axel]=axel [curl]=curl
    [/usr/bin/time]=time [openssl]=openssl [sha256sum]=coreutils [timeout]=coreutils)
required=(nginx curl /usr/bin/time openssl sha256sum timeout)
optional=(aria2c axel)

ensure_tools bench

# ---------------------------------------------------------------- state and cleanup
nginx_dir=$out/nginx
nginx_conf=$nginx_dir/nginx.conf
nginx_pid=$nginx_dir/nginx.pid
access_log=$nginx_dir/access.log
child=

kill_child() {
    kill_timeout_group "$child"
    child=
}

cleanup() {
    # A second signal (timeout(1) sends its group one too) must not cut this short.
    trap '' INT TERM
    kill_child
    stop_nginx
    rm -rf "${dl_dir:-$out/dl}"
}
trap cleanup EXIT
trap 'trap "" INT TERM; log "bench: interrupted"; exit 130' INT
trap 'trap "" INT TERM; log "bench: terminated"; exit 143' TERM

# ---------------------------------------------------------------- rapello builds
jobs=$(nproc 2>/dev/null || echo 2)
tls_dir=$out/tls
mkdir -p "$tls_dir"
bash "$root/tests/scripts/make_ca.sh" "$tls_dir" >/dev/null

build_rapello() { # build dir, extra cmake args...
    local dir=$1
    shift
    log "bench: building rapello (release) in $dir"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DRAPELLO_TESTS=OFF "$@" >"$dir.log" 2>&1 &&
        cmake --build "$dir" --target rapello -j"$jobs" >>"$dir.log" 2>&1 ||
        { log "bench: build failed, see $dir.log"; tail -20 "$dir.log" >&2; exit 1; }
}

if [ -z "$rapello_bin" ] || { [ -z "$rapello_testbin" ] && want_scenario 3; }; then
    if [ "$install" = 1 ] && [ -f "$root/scripts/deps.sh" ]; then
        timeout 900 bash "$root/scripts/deps.sh" >&2
    fi
fi
# The source the builds below are made from, for the report.
commit="commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
dirty=$(git -C "$root" status --porcelain -- src include CMakeLists.txt cmake 2>/dev/null | head -n 1 || true)
[ -z "$dirty" ] || commit="$commit with uncommitted changes"
[ -z "$rapello_bin" ] || commit="a given binary; tree at $commit"
if [ -z "$rapello_bin" ]; then
    build_rapello "$out/build"
    rapello_bin=$out/build/rapello
fi
[ -x "$rapello_bin" ] || { log "bench: $rapello_bin is not an executable"; exit 3; }
# https: a build whose only trust anchor is the throwaway CA, or the test
# build told about the CA through its environment.
rapello_tls=()
if want_scenario 3; then
    if [ -n "$rapello_testbin" ]; then
        rapello_tls=(env "RAPELLO_TEST_ROOTS=$tls_dir/ca.pem" "$rapello_testbin")
    else
        build_rapello "$out/build-ca" "-DRAPELLO_ROOTS=$tls_dir/ca.pem"
        rapello_tls=("$out/build-ca/rapello")
    fi
fi

# ---------------------------------------------------------------- test data
data_dir=$out/data
mkdir -p "$data_dir"
make_data() { # MiB -> prints the file name
    local mib=$1 f=$data_dir/random_${1}MiB.bin
    if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" != $((mib * 1048576)) ] || [ ! -s "$f.sha256" ]; then
        log "bench: writing $mib MiB of random data"
        head -c $((mib * 1048576)) /dev/urandom >"$f.tmp"
        sha256sum <"$f.tmp" | cut -d' ' -f1 >"$f.sha256"
        mv "$f.tmp" "$f"
    fi
    basename "$f"
}
big_file=$(make_data "$size_mib")
slow_file=$(make_data "$slow_mib")
mixed_file=$(make_data "$mixed_mib")
cap_file=$(make_data "$cap_size_mib")
capped_file=$(make_data "$capped_mib")
declare -A sha_of=([$big_file]=$(cat "$data_dir/$big_file.sha256")
    [$slow_file]=$(cat "$data_dir/$slow_file.sha256")
    [$mixed_file]=$(cat "$data_dir/$mixed_file.sha256")
    [$cap_file]=$(cat "$data_dir/$cap_file.sha256")
    [$capped_file]=$(cat "$data_dir/$capped_file.sha256"))

# ---------------------------------------------------------------- nginx
write_nginx_conf() { # http port, https port
    local user_line=
    [ "$(id -u)" != 0 ] || user_line="user $(id -un) $(id -gn);"
    mkdir -p "$nginx_dir/tmp"
    local locations="
        root $data_dir;
        location / { }
        location /slow/ { alias $data_dir/; limit_rate ${rate_mib}m; sendfile_max_chunk 256k; }
        location /noranges/ { alias $data_dir/; max_ranges 0; }"
    cat >"$nginx_conf" <<EOF
$user_line
worker_processes auto;
pid $nginx_pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 1024; }
http {
    default_type application/octet-stream;
    log_format bench '\$connection \$connection_requests \$status \$bytes_sent \$request_method \$request_uri "\$http_range" \$request_time';
    access_log $access_log bench;
    # Scenario 5: nginx numbers connections in the order it accepts them, one
    # counter for all workers: one in five is slow, and which of a client's
    # connections that hits depends on how many came before it.
    map \$connection \$mixed_rate { "~[05]\$" ${mixed_slow_kib}k; default ${rate_mib}m; }
    # Scenario 7: at most $conn_limit connections of one address at once.
    limit_conn_zone \$binary_remote_addr zone=capped:1m;
    limit_conn_log_level info;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60s;
    keepalive_requests 1000;
    client_body_temp_path $nginx_dir/tmp/body;
    proxy_temp_path $nginx_dir/tmp/proxy;
    fastcgi_temp_path $nginx_dir/tmp/fastcgi;
    uwsgi_temp_path $nginx_dir/tmp/uwsgi;
    scgi_temp_path $nginx_dir/tmp/scgi;
    server {
        listen 127.0.0.1:$1;
        $locations
        location /mixed/ { alias $data_dir/; limit_rate \$mixed_rate; sendfile_max_chunk 256k; }
        location /capped/ {
            alias $data_dir/; limit_conn capped $conn_limit; limit_conn_status 503;
            limit_rate ${rate_mib}m; sendfile_max_chunk 256k;
        }
    }
    server {
        listen 127.0.0.1:$2 ssl;
        ssl_certificate $tls_dir/server.pem;
        ssl_certificate_key $tls_dir/server.key;
        $locations
    }
}
EOF
}

start_nginx() {
    stop_nginx
    mkdir -p "$nginx_dir"
    local attempt
    for attempt in $(seq 20); do
        http_port=$(random_port) || die "no free port on 127.0.0.1"
        https_port=$(random_port) || die "no free port on 127.0.0.1"
        [ "$http_port" != "$https_port" ] || continue
        write_nginx_conf "$http_port" "$https_port"
        : >"$access_log"
        if timeout 30 nginx -p "$nginx_dir" -c "$nginx_conf" -e "$nginx_dir/error.log" 2>>"$nginx_dir/start.log"; then
            if timeout 10 curl -sf -o /dev/null "http://127.0.0.1:$http_port/$big_file" -r 0-0 &&
                timeout 10 curl -sf -o /dev/null --cacert "$tls_dir/ca.pem" \
                    "https://127.0.0.1:$https_port/$big_file" -r 0-0; then
                : >"$access_log"
                return 0
            fi
            stop_nginx
        fi
        grep -q 'Address already in use' "$nginx_dir/start.log" 2>/dev/null ||
            { log "bench: nginx did not start:"; cat "$nginx_dir/start.log" >&2; exit 1; }
        : >"$nginx_dir/start.log"
    done
    log "bench: no free port for nginx after $attempt attempts"
    exit 1
}

# ---------------------------------------------------------------- clients
declare -A skip_reason=()
have aria2c || skip_reason[aria2c]="not installed"
have axel || skip_reason[axel]="not installed"

# axel has no option for a CA file; it uses OpenSSL's default verify paths,
# which SSL_CERT_FILE replaces. If it does not honour that, https skips it.
axel_tls_env=()
probe_axel_tls() {
    [ -z "${skip_reason[axel]:-}" ] || return 0
    local f=$out/dl/axel_probe url="https://127.0.0.1:$https_port/$slow_file"
    mkdir -p "$out/dl"
    rm -f "$f" "$f.st"
    # Without the CA it must refuse (it verifies), with it it must succeed.
    if timeout 30 axel -q -n 1 -o "$f" "$url" </dev/null >/dev/null 2>&1 && [ -s "$f" ]; then
        axel_tls_skip="axel does not verify certificates"
    elif rm -f "$f" "$f.st" && SSL_CERT_FILE=$tls_dir/ca.pem timeout 60 axel -q -n 1 -o "$f" "$url" \
        </dev/null >/dev/null 2>&1 &&
        [ "$(sha256sum <"$f" | cut -d' ' -f1)" = "${sha_of[$slow_file]}" ]; then
        axel_tls_env=(env "SSL_CERT_FILE=$tls_dir/ca.pem")
    else
        axel_tls_skip="no CA option; with the CA in SSL_CERT_FILE it still rejects the server"
    fi
    rm -f "$f" "$f.st"
}

# client_cmd CLIENT N URL FILE SCHEME [CAP] -> fills cmd=()
# CAP is a total rate in MiB/s for all the client's connections together;
# "M" means 1024 × 1024 bytes to curl, aria2c and rapello alike, and axel
# takes bytes per second.
client_cmd() {
    local client=$1 n=$2 url=$3 file=$4 scheme=$5 cap=${6:-}
    case $client in
        curl)
            cmd=(curl -s -o "$file")
            [ "$scheme" = http ] || cmd+=(--cacert "$tls_dir/ca.pem")
            [ -z "$cap" ] || cmd+=(--limit-rate "${cap}M")
            cmd+=("$url")
            ;;
        aria2c)
            cmd=(aria2c -q -x "$n" -s "$n" -k 1M -d "$(dirname "$file")" -o "$(basename "$file")")
            [ "$scheme" = http ] || cmd+=("--ca-certificate=$tls_dir/ca.pem")
            [ -z "$cap" ] || cmd+=("--max-overall-download-limit=${cap}M")
            cmd+=("$url")
            ;;
        axel)
            cmd=()
            [ "$scheme" = http ] || cmd+=("${axel_tls_env[@]}")
            cmd+=(axel -q -n "$n")
            [ -z "$cap" ] || cmd+=(-s $((cap * 1048576)))
            cmd+=(-o "$file" "$url")
            ;;
        rapello)
            if [ "$scheme" = http ]; then cmd=("$rapello_bin"); else cmd=("${rapello_tls[@]}"); fi
            cmd+=("$url" "$file" --parts "$n")
            [ -z "$cap" ] || cmd+=(--limit-rate "${cap}M")
            ;;
    esac
}

# ---------------------------------------------------------------- runs
dl_dir=$out/dl
logs_dir=$out/logs
runs_tsv=$out/runs.tsv
skips_tsv=$out/skips.tsv
rm -rf "$dl_dir" "$logs_dir"
mkdir -p "$dl_dir" "$logs_dir"
: >"$runs_tsv"
: >"$skips_tsv"
failures=0
seq_no=0

# run_one SCENARIO CLIENT N ROUND URL DATAFILE SCHEME EXPECTED_CONNS
run_one() {
    local scen=$1 client=$2 n=$3 round=$4 url=$5 data=$6 scheme=$7 expect=$8
    seq_no=$((seq_no + 1))
    local tag=s${scen}-${client}-n${n}-r${round}-${seq_no}
    local file=$dl_dir/out.bin tf=$logs_dir/$tag.time lf=$logs_dir/$tag.log
    rm -rf "$dl_dir" && mkdir -p "$dl_dir"
    # Dirty pages left by earlier work (the data, other programs) would
    # otherwise be written back during the run and charged to it.
    timeout 120 sync || true
    local cap=
    [ "$scen" != 6 ] || cap=$cap_mib
    client_cmd "$client" "$n" "$url?run=$tag" "$file" "$scheme" "$cap"
    printf '%s\n' "${cmd[*]}" >"$lf"
    local rc=0 limit=$client_timeout most
    if [ "$scen" = 7 ]; then
        # Its length is known too: size / ($conn_limit × rate) at best.
        most=$((capped_mib * 10 / (conn_limit * rate_mib)))
        [ "$most" -ge 60 ] || most=60
        [ "$most" -ge "$limit" ] || limit=$most
    elif [ "$scen" = 6 ]; then
        # A capped run's length is known, size / cap: ten times that is a
        # stall, not a slow client (axel 2.17 with -n 8 and -s was seen to
        # sleep on for good once nginx had closed its idle connections).
        most=$((cap_size_mib * 10 / cap_mib))
        [ "$most" -ge 60 ] || most=60
        [ "$most" -ge "$limit" ] || limit=$most
    fi
    # KILL, sent to timeout's whole process group: TERM would end time(1),
    # and with it the wait, while a client that catches TERM (axel) lived on
    # as an orphan.
    timeout -s KILL "$limit" /usr/bin/time -o "$tf" -f '%e %U %S %M' "${cmd[@]}" \
        </dev/null >>"$lf" 2>&1 &
    child=$!
    wait "$child" || rc=$?
    child=
    local wall=- user=- sys=- rss=- status=ok
    if [ -s "$tf" ]; then read -r wall user sys rss < <(tail -n 1 "$tf") || true; fi
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        status="TIMEOUT"
    elif [ "$rc" != 0 ]; then
        status="EXIT-$rc"
    elif [ ! -f "$file" ]; then
        status="NO-OUTPUT"
    elif [ "$(sha256sum <"$file" | cut -d' ' -f1)" != "${sha_of[$data]}" ]; then
        status="SHA256-MISMATCH"
    fi
    [[ $wall =~ ^[0-9.]+$ ]] || { wall=-; user=-; sys=-; rss=-; }
    if [ "$status" = ok ]; then
        rm -f "$lf" "$tf"
    else
        failures=$((failures + 1))
        log "bench: !!! $tag: $status (log: $lf)"
    fi
    rm -rf "$dl_dir"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scen" "$client" "$n" "$round" \
        "$wall" "$user" "$sys" "$rss" "$status" "$tag" "$expect" >>"$runs_tsv"
    printf '  %-7s N=%-2s run %s: %6ss  cpu %s+%ss  %s\n' "$client" "$n" "$round" "$wall" \
        "$user" "$sys" "$status" >&2
}

# Rapello asks for at most one part per whole MiB and at most 20 parts.
rapello_parts() { # N MiB
    local n=$1
    [ "$n" -le "$2" ] || n=$2
    [ "$n" -le 20 ] || n=20
    [ "$n" -ge 1 ] || n=1
    echo "$n"
}

# scenario NUMBER SCHEME PATH-PREFIX DATAFILE MiB PARTS...
scenario() {
    local scen=$1 scheme=$2 prefix=$3 data=$4 mib=$5
    shift 5
    local ns=("$@") port=$http_port
    [ "$scheme" = http ] || port=$https_port
    local url="$scheme://127.0.0.1:$port$prefix/$data"
    log "bench: scenario $scen: $url ($mib MiB, $runs run(s))"
    local client n round reason expect
    for client in "${clients[@]}"; do
        reason=${skip_reason[$client]:-}
        [ "$scen" != 3 ] || [ "$client" != axel ] || [ -z "${axel_tls_skip:-}" ] || reason=$axel_tls_skip
        if [ -n "$reason" ]; then
            printf '%s\t%s\t%s\n' "$scen" "$client" "$reason" >>"$skips_tsv"
            log "bench: scenario $scen: $client skipped: $reason"
        fi
    done
    local work_list=()
    for client in "${clients[@]}"; do
        grep -q "^$scen	$client	" "$skips_tsv" && continue
        for n in "${ns[@]}"; do
            # curl has one connection only.
            if [ "$client" = curl ]; then
                [ "$n" = "${ns[0]}" ] || continue
                n=1
            elif { [ "$scen" = 5 ] || [ "$scen" = 7 ]; } && [ "$n" = 1 ]; then
                continue
            fi
            work_list+=("$client $n")
        done
    done
    if [ ${#work_list[@]} -eq 0 ]; then
        log "bench: scenario $scen: nothing to run with these clients and connection counts"
        return 0
    fi
    local cn
    for round in $(seq "$runs"); do
        # A run leaves the kernel in a state (sockets, page cache, memory
        # layout) that changes the cost of the next one: a new order each
        # round keeps one client from always following the same other.
        while read -r client cn; do
            expect=-
            if [ "$client" = rapello ]; then
                # In scenario 5 a client may open connections to take work off
                # the slow ones, so there is no right count: the row shows it.
                # In scenario 6 the cap changes the pace, not the plan: N
                # connections with ranges, as in scenario 1. In scenario 7 the
                # server refuses connections past its limit: fewer is right.
                case $scen in
                    4) expect=1 ;;
                    5 | 7) expect=- ;;
                    *) expect=$(rapello_parts "$cn" "$mib") ;;
                esac
            fi
            run_one "$scen" "$client" "$cn" "$round" "$url" "$data" "$scheme" "$expect"
        done < <(printf '%s\n' "${work_list[@]}" | if [ "$runs" -gt 1 ]; then shuf; else cat; fi)
    done
}

start_nginx
log "bench: nginx on 127.0.0.1:$http_port (http) and :$https_port (https)"
axel_tls_skip=
! want_scenario 3 || probe_axel_tls

scenario_title=()
scenario_title[1]="1 http, $size_mib MiB"
scenario_title[2]="2 http, $rate_mib MiB/s per conn, $slow_mib MiB"
scenario_title[3]="3 https, $size_mib MiB"
scenario_title[4]="4 http, no ranges, $size_mib MiB"
mixed_slow_text=$(awk -v k="$mixed_slow_kib" 'BEGIN { printf "%g", k / 1024 }')
scenario_title[5]="5 http, $rate_mib MiB/s per conn, 1 in 5 at $mixed_slow_text MiB/s, $mixed_mib MiB"
scenario_title[6]="6 http, capped at $cap_mib MiB/s in all, $cap_size_mib MiB"
scenario_title[7]="7 http, $rate_mib MiB/s per conn, $conn_limit conns at once, $capped_mib MiB"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
! want_scenario 1 || scenario 1 http "" "$big_file" "$size_mib" "${parts[@]}"
! want_scenario 2 || scenario 2 http /slow "$slow_file" "$slow_mib" "${parts[@]}"
! want_scenario 3 || scenario 3 https "" "$big_file" "$size_mib" "${parts[@]}"
! want_scenario 4 || scenario 4 http /noranges "$big_file" "$size_mib" "$noranges_parts"
! want_scenario 5 || scenario 5 http /mixed "$mixed_file" "$mixed_mib" "${parts[@]}"
! want_scenario 6 || scenario 6 http "" "$cap_file" "$cap_size_mib" "${parts[@]}"
! want_scenario 7 || scenario 7 http /capped "$capped_file" "$capped_mib" "${parts[@]}"

# Stopping nginx finishes every log line before they are counted.
stop_nginx

# ---------------------------------------------------------------- report
# Per run tag: connections that carried a GET (the body), connections that
# carried only other requests (a size probe: a HEAD, or a GET of the first
# byte alone), requests, bytes sent, GET
# connections scenario 5 served slowly (their numbers end in 0 or 5), and
# requests refused with 503 (scenario 7's connection limit); a connection
# whose GETs were all refused carried no body.
conns_tsv=$out/conns.tsv
awk '{
    if (match($6, /[?&]run=[^&]*/) == 0) next
    tag = substr($6, RSTART + 5, RLENGTH - 5)
    tags[tag] = 1
    if (!((tag, $1) in kind)) kind[tag, $1] = "other"
    if ($5 == "GET" && $7 != "\"bytes=0-0\"" && $3 != 503) kind[tag, $1] = "get"
    if ($3 == 503) refused[tag]++
    reqs[tag]++; bytes[tag] += $4
} END {
    for (k in kind) {
        split(k, p, SUBSEP)
        if (kind[k] == "get") { get[p[1]]++; if (p[2] ~ /[05]$/) slow[p[1]]++ } else other[p[1]]++
    }
    for (t in tags) printf "%s\t%d\t%d\t%d\t%.0f\t%d\t%d\n", t, get[t], other[t], reqs[t], bytes[t], slow[t], refused[t]
}' "$access_log" >"$conns_tsv"

table=$(
    awk -F'\t' -v conns_file="$conns_tsv" -v skips_file="$skips_tsv" -v size="$size_mib" -v slow="$slow_mib" -v rate="$rate_mib" \
        -v mixed="$mixed_mib" -v cap="$cap_mib" -v capsize="$cap_size_mib" \
        -v capped="$capped_mib" -v climit="$conn_limit" -v t7="${scenario_title[7]}" \
        -v t1="${scenario_title[1]}" -v t2="${scenario_title[2]}" -v t3="${scenario_title[3]}" \
        -v t4="${scenario_title[4]}" -v t5="${scenario_title[5]}" -v t6="${scenario_title[6]}" '
    function sortv(a, k,    i, j, v) {
        for (i = 2; i <= k; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
    }
    # Median of the numeric values in a space-separated list ("-" when none).
    function median(list,    a, b, k, i, m) {
        k = split(list, a, " "); m = 0
        for (i = 1; i <= k; i++) if (a[i] != "-") b[++m] = a[i] + 0
        if (m == 0) return "-"
        sortv(b, m)
        return (m % 2) ? b[(m + 1) / 2] : (b[m / 2] + b[m / 2 + 1]) / 2
    }
    function range(list,    a, b, k, i, m) {
        k = split(list, a, " "); m = 0
        for (i = 1; i <= k; i++) if (a[i] != "-") b[++m] = a[i] + 0
        if (m == 0) return "-"
        sortv(b, m)
        return (b[1] == b[m]) ? b[1] : b[1] "–" b[m]
    }
    function fmt(v, f) { return v == "-" ? "–" : sprintf(f, v) }
    function mibof(s) { return (s == 2) ? slow : (s == 5) ? mixed : (s == 6) ? capsize : (s == 7) ? capped : size }
    # Served/size of every run: its smallest and largest, to three places.
    function served_range(list,    a, b, k, i, m) {
        k = split(list, a, " "); m = 0
        for (i = 1; i <= k; i++) if (a[i] != "-") b[++m] = a[i] + 0
        if (m == 0) return "–"
        sortv(b, m)
        return (sprintf("%.3f", b[1]) == sprintf("%.3f", b[m])) ? sprintf("%.3f", b[1]) : sprintf("%.3f–%.3f", b[1], b[m])
    }
    FILENAME == conns_file { conns[$1] = $2; probes[$1] = $3; reqs[$1] = $4; sent[$1] = $5; slowc[$1] = $6; refc[$1] = $7; next }
    FILENAME == skips_file { key = $1 SUBSEP $2 SUBSEP "-"; if (!(key in seen)) { seen[key] = 1; order[++nk] = key }; skip[key] = $3; next }
    {
        key = $1 SUBSEP $2 SUBSEP $3
        if (!(key in seen)) { seen[key] = 1; order[++nk] = key }
        total[key]++
        st = $9
        c = ($10 in conns) ? conns[$10] : 0
        cs = c; if (probes[$10] > 0) cs = c "+" probes[$10]
        if ($1 == 5) cs = cs " (" slowc[$10] + 0 " slow)"
        # Its first part reads on while the others are not answered yet: a
        # server that sends faster than a request is answered sees fewer.
        if (st == "ok" && $11 != "-" && (c > $11 || c < 1)) st = "GET-CONNS-" c "-NOT-1-TO-" $11
        if (st == "ok") ok[key]++; else if (index(bad[key], st) == 0) bad[key] = bad[key] " " st
        wall[key] = wall[key] " " $5
        cpu[key] = cpu[key] " " (($6 == "-") ? "-" : $6 + $7)
        rss[key] = rss[key] " " (($8 == "-") ? "-" : $8 / 1024)
        if (index("/" cl[key] "/", "/" cs "/") == 0) cl[key] = cl[key] "/" cs
        rq[key] = rq[key] " " ((($10 in reqs)) ? reqs[$10] : 0)
        rf[key] = rf[key] " " refc[$10] + 0
        sv[key] = sv[key] " " ((($10 in sent)) ? sent[$10] / (mibof($1) * 1048576) : "-")
    }
    END {
        # Rows by scenario, then client (curl, aria2c, axel, rapello), then N.
        ci["curl"] = 1; ci["aria2c"] = 2; ci["axel"] = 3; ci["rapello"] = 4
        for (i = 1; i <= nk; i++) { split(order[i], p, SUBSEP); rank[i] = p[1] * 1000000 + ci[p[2]] * 1000 + p[3] }
        for (i = 2; i <= nk; i++) {
            v = order[i]; r = rank[i]
            for (j = i - 1; j >= 1 && rank[j] > r; j--) { order[j + 1] = order[j]; rank[j + 1] = rank[j] }
            order[j + 1] = v; rank[j + 1] = r
        }
        for (i = 1; i <= nk; i++) {
            split(order[i], p, SUBSEP)
            if (p[2] == "curl" && !(order[i] in skip)) curlcpu[p[1]] = median(cpu[order[i]])
        }
        print "| Scenario | Client | N | Wall s | MiB/s | CPU s | CPU/curl | Wall/ideal | Peak RSS MiB | Conns | Reqs | Served/size | Runs |"
        print "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|"
        title[1] = t1; title[2] = t2; title[3] = t3; title[4] = t4; title[5] = t5; title[6] = t6; title[7] = t7
        for (i = 1; i <= nk; i++) {
            key = order[i]; split(key, p, SUBSEP)
            if (key in skip) {
                printf "| %s | %s | – | – | – | – | – | – | – | – | – | – | skipped: %s |\n", title[p[1]], p[2], skip[key]
                continue
            }
            mib = mibof(p[1])
            w = median(wall[key]); cp = median(cpu[key])
            speed = (w == "-" || w == 0) ? "-" : mib / w
            ratio = "-"
            if ((p[1] == 1 || p[1] == 3) && cp != "-" && (p[1] in curlcpu) && curlcpu[p[1]] != "-" && curlcpu[p[1]] > 0)
                ratio = cp / curlcpu[p[1]]
            ideal = "-"
            if ((p[1] == 2 || p[1] == 5) && w != "-") ideal = w / (mib / (p[3] * rate))
            if (p[1] == 6 && w != "-") ideal = w / (mib / cap)
            if (p[1] == 7 && w != "-") ideal = w / (mib / (climit * rate))
            rqs = range(rq[key])
            if (p[1] == 7) rqs = rqs " (" range(rf[key]) " refused)"
            runs = ok[key] + 0 "/" total[key] " ok"
            if (bad[key] != "") runs = "**!! FAILED:" bad[key] " !!** (" runs ")"
            printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", title[p[1]], p[2], p[3],
                fmt(w, "%.2f"), fmt(speed, "%.0f"), fmt(cp, "%.2f"), fmt(ratio, "%.2f"), fmt(ideal, "%.2f"),
                fmt(median(rss[key]), "%.1f"), substr(cl[key], 2), rqs, served_range(sv[key]), runs
        }
    }' "$conns_tsv" "$skips_tsv" "$runs_tsv"
)

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
version_of() { "$@" 2>&1 | head -n 1 || true; }
{
    echo "Command: \`$argv_text\`; $runs run(s) per row, medians shown; started $started."
    [ "$smoke" = 0 ] || echo "(A smoke run: it proves the script works; its numbers mean nothing.)"
    echo
    echo "Machine: ${cpu_model:-unknown CPU}, $(nproc) cores, Linux $(uname -r); nginx $(nginx -v 2>&1 | sed 's|.*/||'), sendfile on, client and server on 127.0.0.1."
    echo "Clients: rapello $("$rapello_bin" --version 2>/dev/null | head -n 1 | grep -o '[0-9][0-9.]*' | head -n 1) ($commit), $(version_of curl --version | cut -d' ' -f1-2)$(have aria2c && echo ", $(version_of aria2c --version)")$(have axel && echo ", $(version_of axel --version | cut -d' ' -f1-2)")."
    echo
    printf '%s\n' "$table"
    echo
    echo "Wall s, CPU s (user + system) and peak RSS are medians over the runs, measured by /usr/bin/time around the client; each round runs the rows in a new random order, after a sync."
    echo "MiB/s = size / wall. CPU/curl = CPU s / curl's CPU s in the same scenario."
    echo "Wall/ideal (scenarios 2 and 5) = wall / (size / (N × $rate_mib MiB/s)). 1.00 is the server's limit in scenario 2 (nginx paces each connection after every chunk it sends; sendfile_max_chunk 256k there). In scenario 5 the ideal still counts every connection at $rate_mib MiB/s: a client that leaves a slow connection's share on it ends far above 1."
    echo "Wall/ideal (scenario 6) = wall / (size / $cap_mib MiB/s) at every N: 1.00 is exactly the cap, below 1 the client went faster than it was told. Each client caps itself with its own option (nginx does not limit there): rapello --limit-rate ${cap_mib}M, curl --limit-rate ${cap_mib}M, aria2c --max-overall-download-limit=${cap_mib}M, axel -s $((cap_mib * 1048576)). The wall includes starting the client and its size probe. A run there may take 10 × size / cap (60 s at least, --timeout at most), then it counts as TIMEOUT."
    echo "Wall/ideal (scenario 7) = wall / (size / ($conn_limit × $rate_mib MiB/s)) at every N: nginx serves at most $conn_limit connections of one address at once (limit_conn, limit_conn_status 503), each at $rate_mib MiB/s, so 1.00 is the server's limit, and curl's one connection is at 4.00. Reqs there adds \"(k refused)\": the requests of a run nginx answered with 503; a connection whose requests were all refused counts after the + in Conns. A run there may take 10 × that ideal (60 s at least, --timeout at most)."
    echo "Conns and Reqs are counted in nginx's access log per run (distinct \$connection values, requests): \"4+1\" is four connections that carried a GET and one that carried only a size probe (a HEAD, or a GET of the first byte alone; rapello's probe is its first part's GET and counts as one); values that differ between runs are separated by /. In scenario 5, \"(1 slow)\" counts the GET connections nginx served at $mixed_slow_text MiB/s (those whose number ends in 0 or 5); which ones they are depends on the connections before the run, so the count can change between runs. rapello's GET connections are checked: at most N (one per whole MiB and 20, fewer when its first part brings the others' bytes before they are answered) with ranges, under scenario 6's cap too, 1 without; not in scenario 5, where opening more connections to take work off the slow ones is fair play, nor in scenario 7, where using fewer than N is right."
    echo "Served/size is the bytes nginx sent for a run (the sum of \$bytes_sent over its requests in the access log, heads included) over the file's size, the smallest and the largest of the runs: above 1 by what was asked for twice or sent past what a client read (a transfer ended before its answer did)."
    echo "Every output file was compared with the data by SHA-256."
    [ -z "${axel_tls_env[*]:-}" ] || echo "axel has no CA option: in scenario 3 it was given the CA through SSL_CERT_FILE."
} >"$out/results.md"

{
    cat <<'EOF'
## Benchmark

`bench/bench.sh` measures rapello against curl, aria2c and axel on one
machine. It installs what is missing from Debian (nginx-light, aria2, axel,
curl, time, openssl; `--no-install` skips that), builds a release rapello
(and an https variant whose only trust anchor is a throwaway CA) in
`bench/out/`, writes random test data, and starts its own nginx on
127.0.0.1 (a free port, stopped on exit or Ctrl-C). Scenarios: 1. http
unthrottled, 2. http with `limit_rate 8m` per connection, 3. https, 4. a
server without byte ranges (`max_ranges 0`), 5. http at 8 MiB/s per
connection but 1 MiB/s on every fifth connection nginx accepts (`map
$connection` into `limit_rate`; only curl runs at N = 1), 6. http
unthrottled, each client capped by its own option at 16 MiB/s for all its
connections together (`--cap`; rapello's `--limit-rate`), 7. http at 8
MiB/s per connection from a server that serves only 4 connections of one
address at once and refuses more with 503 (`limit_conn`; 256 MiB,
`--capped-size`; only curl runs at N = 1). Every output is
checked by SHA-256; the script exits non-zero if any run failed, produced
wrong bytes, or rapello used an unexpected number of connections
(scenarios 1 to 4 and 6).

```sh
bash bench/bench.sh                      # 512 / 128 / 128 / 128 / 256 MiB, 3 runs, N = 1, 4, 8, 16
bash bench/bench.sh --scenarios 6 --cap 32
bash bench/bench.sh --size 1024 --runs 5
bash bench/bench.sh --smoke              # under a minute: proves the script works
```

The table goes to `bench/out/results.md`. Latest run:

EOF
    cat "$out/results.md"
} >"$out/README-section.md"

echo
cat "$out/results.md"
echo
echo "Written to $out/results.md (raw runs: $runs_tsv)."
if [ "$failures" -gt 0 ] || grep -q 'FAILED' "$out/results.md"; then
    echo
    echo "!!!!!!!! $failures run(s) FAILED or used unexpected connections: see the table and $logs_dir !!!!!!!!"
    exit 1
fi
exit 0
