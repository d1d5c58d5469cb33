#!/usr/bin/env bash
# Lists of files: rapello against aria2c -i, wget2 -i and curl --parallel on
# this machine, through a private nginx on 127.0.0.1, every client J files at
# once (--jobs):
#   small  --small-count files of --small-kib KiB (1000 of 64 KiB)
#   big    --big-count files of --big-mib MiB (20 of 64 MiB)
#   mixed  --mixed-count files of --mixed-mib MiB (20 of 8 MiB), the middle one
#          of the list served at --slow-kib KiB/s per connection (2048)
# Each client runs at its own default parts per file, and where it has a
# setting for them, at --parts P as well (rapello --parts P, aria2c -x P -s P
# -k 1M, wget2 --chunk-size of the file's size / P, 1 MiB at least); curl
# fetches each file over one connection. Each row runs --runs times. Every
# output is checked by SHA-256; wall time, CPU seconds and peak RSS come from
# /usr/bin/time, the connections from nginx's access log. Medians go to a
# markdown table, printed and written to OUT/results.md.
#
# Usage: bench/batch.sh [options]
#   --jobs J              files at once, for every client (4)
#   --parts P             the matched parts per file (5, rapello's default)
#   --runs K              runs per row (3)
#   --scenarios LIST      which lists, comma-separated (small,big,mixed)
#   --clients LIST        which clients, comma-separated (rapello,aria2c,wget2,curl)
#   --small-count N, --small-kib KiB, --big-count N, --big-mib MiB,
#   --mixed-count N, --mixed-mib MiB, --slow-kib KiB/s
#                         the lists' shapes (1000, 64, 20, 64, 20, 8, 2048)
#   --timeout S           limit for one client run in seconds (600)
#   --out DIR             work and result directory (bench/out-batch)
#   --smoke               a tiny run that only proves the script works
#   --no-install          never call apt-get; missing aria2c/wget2 are skipped
#   --rapello-bin PATH    use this rapello instead of building one
# A rapello without -i/--jobs (before the queue) is given the URLs on its
# command line and fetches them one after the other; the table says so.
# Exit status: 0 when every run completed with the right files (and rapello,
# with its queue, never had more than its per-host cap of connections open
# at once), 1 otherwise, 2 on a usage error, 3 when a required tool is
# missing.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$bench_dir/lib.sh"
root=$(cd "$bench_dir/.." && pwd)

jobs_j=4
parts_p=5
rapello_default_parts=5
# rapello's --max-per-host default: its queue keeps at most this many
# connections to one host.
rapello_host_cap=8
runs=3
scenario_list=small,big,mixed
client_list=rapello,aria2c,wget2,curl
small_count=1000
small_kib=64
big_count=20
big_mib=64
mixed_count=20
mixed_mib=8
slow_kib=2048
client_timeout=600
out=$bench_dir/out-batch
smoke=0
install=1
rapello_bin=
argv_text="bench/batch.sh${*:+ $*}"

usage() { sed -n '/^# Usage:/,/^# Exit status/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; }
die() { echo "batch: $*" >&2; exit 2; }
need_arg() { [ $# -ge 2 ] || die "$1 needs a value"; }
is_count() { [[ $1 =~ ^[1-9][0-9]*$ ]]; }

while [ $# -gt 0 ]; do
    case $1 in
        --jobs) need_arg "$@"; jobs_j=$2; shift 2 ;;
        --parts) need_arg "$@"; parts_p=$2; shift 2 ;;
        --runs) need_arg "$@"; runs=$2; shift 2 ;;
        --scenarios) need_arg "$@"; scenario_list=$2; shift 2 ;;
        --clients) need_arg "$@"; client_list=$2; shift 2 ;;
        --small-count) need_arg "$@"; small_count=$2; shift 2 ;;
        --small-kib) need_arg "$@"; small_kib=$2; shift 2 ;;
        --big-count) need_arg "$@"; big_count=$2; shift 2 ;;
        --big-mib) need_arg "$@"; big_mib=$2; shift 2 ;;
        --mixed-count) need_arg "$@"; mixed_count=$2; shift 2 ;;
        --mixed-mib) need_arg "$@"; mixed_mib=$2; shift 2 ;;
        --slow-kib) need_arg "$@"; slow_kib=$2; shift 2 ;;
        --timeout) need_arg "$@"; client_timeout=$2; shift 2 ;;
        --out) need_arg "$@"; out=$2; shift 2 ;;
        # The slow file takes about a second over one connection there.
        --smoke) smoke=1; small_count=20; big_count=3; big_mib=4; mixed_count=4; mixed_mib=2
            runs=1; client_timeout=60; shift ;;
        --no-install) install=0; shift ;;
        --rapello-bin) need_arg "$@"; rapello_bin=$2; shift 2 ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
for v in "$jobs_j" "$parts_p" "$runs" "$small_count" "$small_kib" "$big_count" "$big_mib" \
    "$mixed_count" "$mixed_mib" "$slow_kib" "$client_timeout"; do
    is_count "$v" || die "'$v' is not a positive whole number"
done
# aria2c takes at most 16 connections per server.
[ "$parts_p" -le 16 ] || die "--parts must be 16 at most"
IFS=, read -r -a scenarios <<<"$scenario_list"
IFS=, read -r -a clients <<<"$client_list"
[ ${#scenarios[@]} -gt 0 ] || die "empty --scenarios"
[ ${#clients[@]} -gt 0 ] || die "empty --clients"
for s in "${scenarios[@]}"; do [[ $s =~ ^(small|big|mixed)$ ]] || die "bad scenario '$s'"; done
for c in "${clients[@]}"; do [[ $c =~ ^(rapello|aria2c|wget2|curl)$ ]] || die "bad client '$c'"; done
want_scenario() { [[ ,$scenario_list, == *,$1,* ]]; }
want_client() { [[ ,$client_list, == *,$1,* ]]; }

mkdir -p "$out"
out=$(cd "$out" && pwd)
[ -z "$rapello_bin" ] || rapello_bin=$(cd "$(dirname "$rapello_bin")" && pwd)/$(basename "$rapello_bin")

# ---------------------------------------------------------------- tools
declare -A package_of=([nginx]=nginx-light [aria2c]=aria2 [wget2]=wget2 [curl]=curl
    [/usr/bin/time]=time [sha256sum]=coreutils [timeout]=coreutils)
required=(nginx curl /usr/bin/time sha256sum timeout)
optional=(aria2c wget2)

ensure_tools batch

# ---------------------------------------------------------------- state and cleanup
nginx_dir=$out/nginx
nginx_conf=$nginx_dir/nginx.conf
nginx_pid=$nginx_dir/nginx.pid
access_log=$nginx_dir/access.log
dl_dir=$out/dl
child=

cleanup() {
    # A second signal (timeout(1) sends its group one too) must not cut this short.
    trap '' INT TERM
    kill_timeout_group "$child"
    child=
    stop_nginx
    rm -rf "$dl_dir"
}
trap cleanup EXIT
trap 'trap "" INT TERM; log "batch: interrupted"; exit 130' INT
trap 'trap "" INT TERM; log "batch: terminated"; exit 143' TERM

# ---------------------------------------------------------------- rapello
commit="commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
dirty=$(git -C "$root" status --porcelain -- src include CMakeLists.txt cmake 2>/dev/null | head -n 1 || true)
[ -z "$dirty" ] || commit="$commit with uncommitted changes"
if want_client rapello; then
    if [ -n "$rapello_bin" ]; then
        commit="a given binary; tree at $commit"
    else
        [ "$install" = 0 ] || [ ! -f "$root/scripts/deps.sh" ] || timeout 900 bash "$root/scripts/deps.sh" >&2
        build=$out/build
        log "batch: building rapello (release) in $build"
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DRAPELLO_TESTS=OFF >"$build.log" 2>&1 &&
            cmake --build "$build" --target rapello -j"$(nproc 2>/dev/null || echo 2)" >>"$build.log" 2>&1 ||
            { log "batch: build failed, see $build.log"; tail -20 "$build.log" >&2; exit 1; }
        rapello_bin=$build/rapello
    fi
    [ -x "$rapello_bin" ] || { log "batch: $rapello_bin is not an executable"; exit 3; }
fi
# With its queue rapello reads the list itself; before it, the URLs go on its
# command line and are fetched in turn.
rapello_queue=0
if want_client rapello && "$rapello_bin" --help 2>&1 | grep -q -- '--input-file' &&
    "$rapello_bin" --help 2>&1 | grep -q -- '--jobs'; then
    rapello_queue=1
fi

# ---------------------------------------------------------------- test data
# Every small file has its own bytes; the big and mixed lists are links to
# one file of their size each (nginx follows them), which keeps the data in
# the page cache small while every client still writes every file.
data_dir=$out/data
mkdir -p "$data_dir"
make_data() { # MiB -> the file's name
    local f=$data_dir/random_${1}MiB.bin
    if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" != $(($1 * 1048576)) ]; then
        log "batch: writing $1 MiB of random data"
        head -c $(($1 * 1048576)) /dev/urandom >"$f.tmp"
        mv "$f.tmp" "$f"
    fi
    basename "$f"
}
# make_list SCENARIO COUNT PREFIX TARGET|- KiB: DATA/SCENARIO/PREFIXnnnn.bin and
# DATA/SCENARIO.sha256 (the names and digests every client must save).
make_list() {
    local scen=$1 count=$2 prefix=$3 target=$4 kib=$5 dir=$data_dir/$1 i name
    if [ -s "$data_dir/$scen.sha256" ] && [ "$(wc -l <"$data_dir/$scen.sha256")" = "$count" ] &&
        [ "$(cat "$data_dir/$scen.shape" 2>/dev/null)" = "$count $kib $target" ]; then
        return 0
    fi
    rm -rf "$dir" "$data_dir/$scen.sha256"
    mkdir -p "$dir"
    for i in $(seq -f '%04g' "$count"); do
        name=$prefix$i.bin
        if [ "$target" = - ]; then
            head -c $((kib * 1024)) /dev/urandom >"$dir/$name"
        else
            ln -s "../$target" "$dir/$name"
        fi
    done
    (cd "$dir" && sha256sum -- *.bin) >"$data_dir/$scen.sha256.tmp"
    mv "$data_dir/$scen.sha256.tmp" "$data_dir/$scen.sha256"
    echo "$count $kib $target" >"$data_dir/$scen.shape"
}
! want_scenario small || make_list small "$small_count" f - "$small_kib"
! want_scenario big || make_list big "$big_count" b "$(make_data "$big_mib")" $((big_mib * 1024))
! want_scenario mixed || make_list mixed "$mixed_count" m "$(make_data "$mixed_mib")" $((mixed_mib * 1024))
# The mixed list's slow file: the middle one, so that files run both before
# and after it.
slow_index=$(((mixed_count + 1) / 2))
slow_name=$(printf 'm%04d.bin' "$slow_index")

# ---------------------------------------------------------------- nginx
# Every run's URLs begin with /run/TAG/: the log tells the runs apart, and
# the clients see clean names (no query string for wget2 to keep in them).
write_nginx_conf() { # port
    local user_line=
    [ "$(id -u)" != 0 ] || user_line="user $(id -un) $(id -gn);"
    mkdir -p "$nginx_dir/tmp"
    cat >"$nginx_conf" <<EOF
$user_line
worker_processes auto;
pid $nginx_pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 4096; }
http {
    default_type application/octet-stream;
    # \$connections_active: the connections open (to every worker, idle
    # kept-alive ones too) when the request ended.
    log_format batch '\$connection \$connection_requests \$msec \$request_time \$status \$bytes_sent \$connections_active \$request_method \$request_uri "\$http_range"';
    access_log $access_log batch;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60s;
    keepalive_requests 100000;
    client_body_temp_path $nginx_dir/tmp/body;
    proxy_temp_path $nginx_dir/tmp/proxy;
    fastcgi_temp_path $nginx_dir/tmp/fastcgi;
    uwsgi_temp_path $nginx_dir/tmp/uwsgi;
    scgi_temp_path $nginx_dir/tmp/scgi;
    server {
        listen 127.0.0.1:$1;
        location ~ ^/run/[^/]+/slow/(.+)\$ {
            alias $data_dir/\$1; limit_rate ${slow_kib}k; sendfile_max_chunk 256k;
        }
        location ~ ^/run/[^/]+/(.+)\$ { alias $data_dir/\$1; }
        location = /idle { stub_status; access_log off; }
    }
}
EOF
}

start_nginx() {
    stop_nginx
    mkdir -p "$nginx_dir"
    local attempt probe
    probe=$(head -n 1 "$data_dir/${scenarios[0]}.sha256" | awk '{ print $2 }')
    for attempt in $(seq 20); do
        http_port=$(random_port) || die "no free port on 127.0.0.1"
        write_nginx_conf "$http_port"
        : >"$access_log"
        if timeout 30 nginx -p "$nginx_dir" -c "$nginx_conf" -e "$nginx_dir/error.log" 2>>"$nginx_dir/start.log"; then
            if timeout 10 curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$http_port/run/probe/${scenarios[0]}/$probe"; then
                : >"$access_log"
                return 0
            fi
            stop_nginx
        fi
        grep -q 'Address already in use' "$nginx_dir/start.log" 2>/dev/null ||
            { log "batch: nginx did not start:"; cat "$nginx_dir/start.log" >&2; exit 1; }
        : >"$nginx_dir/start.log"
    done
    log "batch: no free port for nginx after $attempt attempts"
    exit 1
}

# Waits (two seconds at most) until nginx has seen every connection of the
# run before closed, so that none is counted open in the next one: the
# question itself is the one connection left.
wait_idle() {
    local i
    for i in $(seq 40); do
        [ "$(curl -s --max-time 2 "http://127.0.0.1:$http_port/idle" | sed -n 's/^Active connections: *//p' | tr -d ' ')" != 1 ] || return 0
        sleep 0.05
    done
    log "batch: nginx still has connections open from the run before"
}

# ---------------------------------------------------------------- clients
declare -A skip_reason=()
have aria2c || skip_reason[aria2c]="not installed"
have wget2 || skip_reason[wget2]="not installed"

size_kib_of() { # SCENARIO
    case $1 in small) echo "$small_kib" ;; big) echo $((big_mib * 1024)) ;; mixed) echo $((mixed_mib * 1024)) ;; esac
}

# write_lists SCENARIO TAG: OUT/list.txt (one URL a line) and OUT/curl.cfg.
write_lists() {
    local scen=$1 tag=$2 base="http://127.0.0.1:$http_port/run/$2"
    awk -v base="$base" -v scen="$scen" -v slow="$slow_name" -v dl="$dl_dir" -v list="$out/list.txt" '{
        url = base "/" ((scen == "mixed" && $2 == slow) ? "slow/" : "") scen "/" $2
        print url >list
        printf "url = \"%s\"\noutput = \"%s/%s\"\n", url, dl, $2
    }' "$data_dir/$scen.sha256" >"$out/curl.cfg"
}

# client_cmd CLIENT MODE SCENARIO -> fills cmd=(); MODE is "default" or the
# matched parts count.
client_cmd() {
    local client=$1 mode=$2 scen=$3
    case $client in
        rapello)
            cmd=("$rapello_bin" -q)
            if [ "$rapello_queue" = 1 ]; then
                cmd+=(-i "$out/list.txt" -j "$jobs_j" -d "$dl_dir")
            else
                local urls
                mapfile -t urls <"$out/list.txt"
                cmd+=(-d "$dl_dir" "${urls[@]}")
            fi
            [ "$mode" = default ] || cmd+=(--parts "$mode")
            ;;
        aria2c)
            cmd=(aria2c -q -i "$out/list.txt" -j "$jobs_j" -d "$dl_dir")
            [ "$mode" = default ] || cmd+=(-x "$mode" -s "$mode" -k 1M)
            ;;
        wget2)
            cmd=(wget2 -q -i "$out/list.txt" --max-threads "$jobs_j" -P "$dl_dir")
            if [ "$mode" != default ]; then
                local kib
                kib=$(size_kib_of "$scen")
                kib=$(((kib + mode - 1) / mode))
                [ "$kib" -ge 1024 ] || kib=1024
                cmd+=("--chunk-size=${kib}k")
            fi
            ;;
        curl)
            cmd=(curl -s --fail --parallel --parallel-max "$jobs_j" -K "$out/curl.cfg")
            [ "$mode" = default ] || cmd+=(--parallel-immediate)
            ;;
    esac
}

# ---------------------------------------------------------------- runs
logs_dir=$out/logs
runs_tsv=$out/runs.tsv
skips_tsv=$out/skips.tsv
rm -rf "$dl_dir" "$logs_dir"
mkdir -p "$logs_dir"
: >"$runs_tsv"
: >"$skips_tsv"
failures=0
seq_no=0

# run_one SCENARIO CLIENT MODE ROUND
run_one() {
    local scen=$1 client=$2 mode=$3 round=$4
    seq_no=$((seq_no + 1))
    local tag=$scen-$client-$mode-r$round-$seq_no
    local tf=$logs_dir/$tag.time lf=$logs_dir/$tag.log
    rm -rf "$dl_dir" && mkdir -p "$dl_dir"
    write_lists "$scen" "$tag"
    # Dirty pages left by the run before would otherwise be written back
    # during this one and charged to it.
    timeout 120 sync || true
    wait_idle
    client_cmd "$client" "$mode" "$scen"
    printf '%s\n' "${cmd[*]}" | cut -c 1-2000 >"$lf"
    local rc=0
    # KILL, sent to timeout's whole process group: TERM would end time(1),
    # and with it the wait, while the client lived on as an orphan.
    (cd "$dl_dir" && exec timeout -s KILL "$client_timeout" /usr/bin/time -o "$tf" -f '%e %U %S %M' "${cmd[@]}") \
        </dev/null >>"$lf" 2>&1 &
    child=$!
    wait "$child" || rc=$?
    child=
    local wall=- user=- sys=- rss=- status=ok saved
    if [ -s "$tf" ]; then read -r wall user sys rss < <(tail -n 1 "$tf") || true; fi
    # rapello's queue keeps a record of the files a list saved beside them,
    # so that the same command again fetches none of them twice.
    local kept=()
    [ "$client" != rapello ] || [ "$rapello_queue" != 1 ] || kept=(! -name .rapello-saved)
    saved=$(find "$dl_dir" -mindepth 1 "${kept[@]}" | wc -l)
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        status=TIMEOUT
    elif [ "$rc" != 0 ]; then
        status=EXIT-$rc
    elif ! (cd "$dl_dir" && sha256sum --status --strict -c "$data_dir/$scen.sha256") 2>/dev/null; then
        status=SHA256-MISMATCH
    elif [ "$saved" != "$(wc -l <"$data_dir/$scen.sha256")" ]; then
        # Only the list's files, under their own names: no control files,
        # no second copies.
        status=EXTRA-FILES
    fi
    [[ $wall =~ ^[0-9.]+$ ]] || { wall=-; user=-; sys=-; rss=-; }
    if [ "$status" = ok ]; then
        rm -f "$lf" "$tf"
    else
        failures=$((failures + 1))
        log "batch: !!! $tag: $status (log: $lf)"
    fi
    rm -rf "$dl_dir"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scen" "$client" "$mode" "$round" \
        "$wall" "$user" "$sys" "$rss" "$status" "$tag" >>"$runs_tsv"
    printf '  %-7s %-7s run %s: %6ss  cpu %s+%ss  %s\n' "$client" "$mode" "$round" "$wall" \
        "$user" "$sys" "$status" >&2
}

# scenario NAME: every client's rows, each round in a new random order.
scenario() {
    local scen=$1 client reason round mode
    log "batch: scenario $scen ($runs run(s))"
    local work_list=()
    for client in "${clients[@]}"; do
        reason=${skip_reason[$client]:-}
        if [ -n "$reason" ]; then
            printf '%s\t%s\t%s\n' "$scen" "$client" "$reason" >>"$skips_tsv"
            log "batch: scenario $scen: $client skipped: $reason"
            continue
        fi
        work_list+=("$client default")
        # curl has no parts, but waits by default for a connection that could
        # carry several transfers at once (HTTP/2) rather than opening more:
        # its second row opens them at once. rapello's default is its own
        # row already.
        case $client in
            curl) work_list+=("$client immediate") ;;
            rapello) [ "$parts_p" = "$rapello_default_parts" ] || work_list+=("$client $parts_p") ;;
            *) work_list+=("$client $parts_p") ;;
        esac
    done
    [ ${#work_list[@]} -gt 0 ] || return 0
    for round in $(seq "$runs"); do
        # A run leaves the kernel in a state (sockets, page cache) that
        # changes the cost of the next one: a new order each round keeps one
        # client from always following the same other.
        while read -r client mode; do
            run_one "$scen" "$client" "$mode" "$round"
        done < <(printf '%s\n' "${work_list[@]}" | if [ "$runs" -gt 1 ]; then shuf; else cat; fi)
    done
}

start_nginx
log "batch: nginx on 127.0.0.1:$http_port"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for s in small big mixed; do
    ! want_scenario "$s" || scenario "$s"
done

# Stopping nginx finishes every log line before they are counted.
stop_nginx

# ---------------------------------------------------------------- report
# Per run tag: connections that carried a request, requests, answers other
# than 200 and 206, bytes sent, and the most connections open at once as
# nginx counted them when each of the run's requests ended.
conns_tsv=$out/conns.tsv
awk '{
    n = split($9, p, "/")
    if (n < 4 || p[2] != "run") next
    tag = p[3]
    if (!((tag, $1) in seen)) { seen[tag, $1] = 1; conns[tag]++ }
    if ($7 > most[tag]) most[tag] = $7
    reqs[tag]++; bytes[tag] += $6
    if ($5 != 200 && $5 != 206) bad[tag]++
} END {
    for (t in conns) printf "%s\t%d\t%d\t%d\t%.0f\t%d\n", t, conns[t], reqs[t], bad[t] + 0, bytes[t], most[t]
}' "$access_log" >"$conns_tsv"

table=$(
    awk -F'\t' -v conns_file="$conns_tsv" -v skips_file="$skips_tsv" \
        -v queue="$rapello_queue" -v cap="$rapello_host_cap" -v jobs="$jobs_j" \
        -v small_count="$small_count" -v small_kib="$small_kib" -v big_count="$big_count" -v big_mib="$big_mib" \
        -v mixed_count="$mixed_count" -v mixed_mib="$mixed_mib" -v slow_kib="$slow_kib" -v slow_index="$slow_index" '
    function sortv(a, k,    i, j, v) {
        for (i = 2; i <= k; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
    }
    function values(list, b,    a, k, i, m) {
        k = split(list, a, " "); m = 0
        for (i = 1; i <= k; i++) if (a[i] != "-") b[++m] = a[i] + 0
        sortv(b, m)
        return m
    }
    function median(list,    b, m) {
        m = values(list, b)
        if (m == 0) return "-"
        return (m % 2) ? b[(m + 1) / 2] : (b[m / 2] + b[m / 2 + 1]) / 2
    }
    function range(list,    b, m) {
        m = values(list, b)
        if (m == 0) return "–"
        return (b[1] == b[m]) ? b[1] : b[1] "–" b[m]
    }
    function fmt(v, f) { return v == "-" ? "–" : sprintf(f, v) }
    function mib_of(s) { return (s == "small") ? small_count * small_kib / 1024 : (s == "big") ? big_count * big_mib : mixed_count * mixed_mib }
    function files_of(s) { return (s == "small") ? small_count : (s == "big") ? big_count : mixed_count }
    FILENAME == conns_file { conns[$1] = $2; reqs[$1] = $3; badans[$1] = $4; sent[$1] = $5; peak[$1] = $6; next }
    FILENAME == skips_file { key = $1 SUBSEP $2 SUBSEP "-"; if (!(key in seen)) { seen[key] = 1; order[++nk] = key }; skip[key] = $3; next }
    {
        key = $1 SUBSEP $2 SUBSEP $3
        if (!(key in seen)) { seen[key] = 1; order[++nk] = key }
        total[key]++
        st = $9
        pk = ($10 in peak) ? peak[$10] : 0
        # With its queue, rapello keeps to its per-host cap.
        if (st == "ok" && $2 == "rapello" && queue == 1 && pk > cap) st = "PEAK-" pk "-OVER-CAP-" cap
        if (st == "ok") ok[key]++; else if (index(bad[key], st) == 0) bad[key] = bad[key] " " st
        wall[key] = wall[key] " " $5
        cpu[key] = cpu[key] " " (($6 == "-") ? "-" : $6 + $7)
        rss[key] = rss[key] " " (($8 == "-") ? "-" : $8 / 1024)
        cn[key] = cn[key] " " (($10 in conns) ? conns[$10] : 0)
        pc[key] = pc[key] " " pk
        rq[key] = rq[key] " " (($10 in reqs) ? reqs[$10] : 0)
        ba[key] = ba[key] " " (($10 in badans) ? badans[$10] : 0)
        sv[key] = sv[key] " " (($10 in sent) ? sent[$10] / (mib_of($1) * 1048576) : "-")
    }
    END {
        si["small"] = 1; si["big"] = 2; si["mixed"] = 3
        ci["rapello"] = 1; ci["aria2c"] = 2; ci["wget2"] = 3; ci["curl"] = 4
        for (i = 1; i <= nk; i++) { split(order[i], p, SUBSEP); rank[i] = si[p[1]] * 1000000 + ci[p[2]] * 1000 + ((p[3] == "default" || p[3] == "-") ? 0 : (p[3] == "immediate") ? 999 : p[3]) }
        for (i = 2; i <= nk; i++) {
            v = order[i]; r = rank[i]
            for (j = i - 1; j >= 1 && rank[j] > r; j--) { order[j + 1] = order[j]; rank[j + 1] = rank[j] }
            order[j + 1] = v; rank[j + 1] = r
        }
        title["small"] = sprintf("small: %d × %d KiB", small_count, small_kib)
        title["big"] = sprintf("big: %d × %d MiB", big_count, big_mib)
        title["mixed"] = sprintf("mixed: %d × %d MiB, #%d at %g MiB/s a conn", mixed_count, mixed_mib, slow_index, slow_kib / 1024)
        print "| List | Client | Setting | Wall s | Files/s | MiB/s | CPU s | Peak RSS MiB | Conns opened | Most open at once | Reqs | Not 2xx | Served/size | Runs |"
        print "|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|"
        for (i = 1; i <= nk; i++) {
            key = order[i]; split(key, p, SUBSEP)
            if (key in skip) {
                printf "| %s | %s | – | – | – | – | – | – | – | – | – | – | – | skipped: %s |\n", title[p[1]], p[2], skip[key]
                continue
            }
            w = median(wall[key])
            fps = (w == "-" || w == 0) ? "-" : files_of(p[1]) / w
            mps = (w == "-" || w == 0) ? "-" : mib_of(p[1]) / w
            name = p[2]
            if (p[2] == "rapello" && queue == 0) name = "rapello (in turn, no queue)"
            setting = (p[3] == "immediate") ? "--parallel-immediate" : (p[3] == "default") ? "default" : p[3] " parts"
            runs = ok[key] + 0 "/" total[key] " ok"
            if (bad[key] != "") runs = "**!! FAILED:" bad[key] " !!** (" runs ")"
            svr = range(sv[key]); if (svr != "–") { split(svr, q, "–"); svr = sprintf("%.3f", q[1]) ((2 in q) ? sprintf("–%.3f", q[2]) : "") }
            printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", title[p[1]], name, setting,
                fmt(w, "%.2f"), fmt(fps, "%.0f"), fmt(mps, "%.0f"), fmt(median(cpu[key]), "%.2f"),
                fmt(median(rss[key]), "%.1f"), range(cn[key]), range(pc[key]), range(rq[key]), range(ba[key]), svr, runs
        }
    }' "$conns_tsv" "$skips_tsv" "$runs_tsv"
)

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
version_of() { "$@" 2>&1 | head -n 1 || true; }
clients_text=
for c in "${clients[@]}"; do
    case $c in
        rapello) v="rapello $({ "$rapello_bin" --version 2>/dev/null || true; } | head -n 1 | { grep -o '[0-9][0-9.]*' || true; } | head -n 1) ($commit)" ;;
        aria2c) if have aria2c; then v=$(version_of aria2c --version); else continue; fi ;;
        wget2) if have wget2; then v=$(version_of wget2 --version | cut -d' ' -f1-3); else continue; fi ;;
        curl) v=$(version_of curl --version | cut -d' ' -f1-2) ;;
    esac
    clients_text="${clients_text:+$clients_text, }$v"
done
{
    echo "Command: \`$argv_text\`; $runs run(s) per row, medians shown; started $started."
    [ "$smoke" = 0 ] || echo "(A smoke run: it proves the script works; its numbers mean nothing.)"
    echo
    echo "Machine: ${cpu_model:-unknown CPU}, $(nproc) cores, Linux $(uname -r); nginx $(nginx -v 2>&1 | sed 's|.*/||'), sendfile on, client and server on 127.0.0.1."
    echo "Clients: $clients_text."
    echo
    printf '%s\n' "$table"
    echo
    echo "Every client fetches $jobs_j files at once: rapello -i LIST -j $jobs_j, aria2c -i LIST -j $jobs_j, wget2 -i LIST --max-threads $jobs_j, curl --parallel --parallel-max $jobs_j -K (a config of url and output lines)."
    [ "$rapello_queue" = 1 ] || echo "This rapello has no queue (-i/--jobs): it was given every URL on its command line and fetched them one after the other."
    echo "Setting \"default\" is each client's own parts per file (rapello 5; aria2c one connection a file, -x 1; wget2 no chunks; curl one connection a file); \"P parts\" is the matched setting: rapello --parts P, aria2c -x P -s P -k 1M, wget2 --chunk-size of the file's size / P but 1 MiB at least (the smallest piece aria2c splits off with -k 1M; rapello asks for at most one part a whole MiB). curl has no parts; by default it waits for a connection that might carry several transfers at once (HTTP/2) before opening another, and --parallel-immediate opens them at once."
    echo "Wall s, CPU s (user + system) and peak RSS (of the largest process) are medians over the runs, from /usr/bin/time around the client; MiB/s and files/s are the list's size and count over the wall."
    echo "From nginx's access log, per run (its URLs begin with /run/TAG/): Conns opened counts the distinct \$connection values; Most open at once is the largest \$connections_active nginx logged with the run's requests: the connections open (idle kept-alive ones too) as each request ended, a lower bound of the most open at any instant, which may fall between two requests' ends; Reqs counts requests, Not 2xx the answers other than 200 and 206; Served/size is the bytes sent over the list's size. Values that differ between runs show their smallest and largest."
    [ "$rapello_queue" = 0 ] || echo "rapello's runs are checked: never more than its per-host cap ($rapello_host_cap) open at once."
    echo "The big and mixed lists are links to one data file of their size (nginx serves it under every name); each small file has bytes of its own. Every saved file was compared with the data by SHA-256, and nothing else may be left in the folder but rapello's record of the files a list saved (.rapello-saved)."
} >"$out/results.md"

echo
cat "$out/results.md"
echo
echo "Written to $out/results.md (raw runs: $runs_tsv)."
if [ "$failures" -gt 0 ] || grep -q 'FAILED' "$out/results.md"; then
    echo
    echo "!!!!!!!! $failures run(s) FAILED: see the table and $logs_dir !!!!!!!!"
    exit 1
fi
exit 0
