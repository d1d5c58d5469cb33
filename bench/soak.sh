#!/usr/bin/env bash
# Soak test of resumption, run by hand (too slow and too timing-bound for CI).
# A private nginx on 127.0.0.1 serves random data at a limited rate per
# connection, so every download takes a few seconds and can be cut short in
# the middle:
#   kill     rapello is killed (SIGKILL) at a random moment, then the same
#            command runs again and must finish the file;
#   int      the same with SIGINT: the first run must say it can be resumed,
#            the second must ask for exactly the bytes the first one lacked;
#   between  SIGINT, then the served file is replaced (same size, new mtime,
#            so a new ETag), then the same command: the new file, afresh;
#   during   the served file is replaced one second into a run (a rename, as
#            a careful publisher does): the output is the old file or the
#            new one, never a mix;
#   reload   the same, and nginx is reloaded so its old workers drop their
#            connections: the retries meet the new file, so the output must
#            be the new file, downloaded afresh.
# Every rapello run is bounded by timeout(1). nginx's access log (one line per
# request: connection, status, body bytes, Range, If-Range) tells what was
# fetched; a request to /__mark between runs tells one run's connections from
# the next one's. A markdown table goes to stdout and OUT/soak.md.
#
# Usage: bench/soak.sh [options]
#   --trials N            SIGKILL trials (20)
#   --int-trials N        SIGINT trials (3)
#   --replace-trials N    trials of each replacement variant (3)
#   --size MiB            size of the served file (64)
#   --rate MiB/s          nginx's limit_rate per connection (4)
#   --parts N             rapello's --parts (4)
#   --seed N              seed for the random kill moments (random)
#   --timeout S           limit for one rapello run in seconds (120)
#   --goals LIST          which trials to run, comma-separated
#                         (kill,int,between,during,reload)
#   --out DIR             work and result directory (bench/out/soak)
#   --quick               2 SIGKILL, 1 SIGINT, 1 of each replacement on 48 MiB:
#                         under a minute once rapello is built
#   --no-install          never call apt-get
#   --rapello-bin PATH    use this rapello (copied first) instead of building one
# Exit status: 0 when every trial passed, 1 when one failed, 2 on a usage
# error, 3 when a required tool is missing.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$bench_dir/lib.sh"
root=$(cd "$bench_dir/.." && pwd)

kill_trials=20
int_trials=3
replace_trials=3
size_mib=64
rate_mib=4
parts=4
seed=
run_timeout=120
out=$bench_dir/out/soak
install=1
rapello_bin=
quick=0
goals=kill,int,between,during,reload
argv_text="bench/soak.sh${*:+ $*}"

usage() { sed -n '/^# Usage:/,/^# Exit status/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; }
die() { echo "soak: $*" >&2; exit 2; }
need_arg() { [ $# -ge 2 ] || die "$1 needs a value"; }
is_count() { [[ $1 =~ ^[0-9]+$ ]]; }

while [ $# -gt 0 ]; do
    case $1 in
        --trials) need_arg "$@"; kill_trials=$2; shift 2 ;;
        --int-trials) need_arg "$@"; int_trials=$2; shift 2 ;;
        --replace-trials) need_arg "$@"; replace_trials=$2; shift 2 ;;
        --size) need_arg "$@"; size_mib=$2; shift 2 ;;
        --rate) need_arg "$@"; rate_mib=$2; shift 2 ;;
        --parts) need_arg "$@"; parts=$2; shift 2 ;;
        --seed) need_arg "$@"; seed=$2; shift 2 ;;
        --timeout) need_arg "$@"; run_timeout=$2; shift 2 ;;
        --goals) need_arg "$@"; goals=$2; shift 2 ;;
        --out) need_arg "$@"; out=$2; shift 2 ;;
        --quick) quick=1; kill_trials=2; int_trials=1; replace_trials=1; size_mib=48; shift ;;
        --no-install) install=0; shift ;;
        --rapello-bin) need_arg "$@"; rapello_bin=$2; shift 2 ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
for v in "$kill_trials" "$int_trials" "$replace_trials"; do is_count "$v" || die "'$v' is not a whole number"; done
for v in "$size_mib" "$rate_mib" "$parts" "$run_timeout"; do
    is_count "$v" && [ "$v" -gt 0 ] || die "'$v' is not a positive whole number"
done
IFS=, read -r -a goal_list <<<"$goals"
[ ${#goal_list[@]} -gt 0 ] || die "empty --goals"
for g in "${goal_list[@]}"; do [[ $g =~ ^(kill|int|between|during|reload)$ ]] || die "bad goal '$g'"; done
want_goal() { [[ ,$goals, == *,$1,* ]]; }
[ -z "$seed" ] || is_count "$seed" || die "'$seed' is not a whole number"
# rapello uses at most one part per whole MiB and 20 parts: with more, the
# expected duration below would be wrong.
[ "$parts" -le 20 ] && [ "$parts" -le "$size_mib" ] || die "--parts must be at most 20 and at most --size"
# The kill moment is drawn from 0.3 s to 0.3 s before the expected end. nginx
# paces each connection after every chunk it sends (sendfile_max_chunk), so
# a download takes size / (parts x rate).
expected_ms=$((size_mib * 1000 / (parts * rate_mib)))
[ "$expected_ms" -ge 1000 ] || die "a download would take ${expected_ms} ms: make --size larger or --rate smaller"
[ -n "$seed" ] || seed=$((RANDOM * 32768 + RANDOM))
RANDOM=$seed

mkdir -p "$out"
out=$(cd "$out" && pwd)
[ -z "$rapello_bin" ] || rapello_bin=$(cd "$(dirname "$rapello_bin")" && pwd)/$(basename "$rapello_bin")


# ---------------------------------------------------------------- tools
declare -A package_of=([nginx]=nginx-light [sha256sum]=coreutils [timeout]=coreutils [awk]=mawk)
required=(nginx sha256sum timeout awk)
optional=()
ensure_tools soak
# The killed run is a child of timeout(1); its pid is read from here.
[ -r "/proc/self/task/$$/children" ] || [ -r "/proc/$$/task/$$/children" ] ||
    { log "soak: this kernel has no /proc/PID/task/TID/children"; exit 3; }

# ---------------------------------------------------------------- state and cleanup
nginx_dir=$out/nginx
nginx_conf=$nginx_dir/nginx.conf
nginx_pid=$nginx_dir/nginx.pid
access_log=$nginx_dir/access.log
data_dir=$out/data
www_dir=$out/www
dl_dir=$out/dl
logs_dir=$out/logs
tpid= # the timeout(1) of a run going on in the background

stop_background_run() {
    kill_timeout_group "$tpid"
    tpid=
}

cleanup() {
    # A second signal must not cut the cleanup short.
    trap '' INT TERM
    stop_background_run
    stop_nginx
    rm -rf "$dl_dir"
}
trap cleanup EXIT
trap 'trap "" INT TERM; log "soak: interrupted"; exit 130' INT
trap 'trap "" INT TERM; log "soak: terminated"; exit 143' TERM

# ---------------------------------------------------------------- rapello
commit="commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
dirty=$(git -C "$root" status --porcelain -- src include CMakeLists.txt cmake 2>/dev/null | head -n 1 || true)
[ -z "$dirty" ] || commit="$commit with uncommitted changes"
if [ -z "$rapello_bin" ]; then
    build=$out/build
    log "soak: building rapello (release) in $build"
    jobs=$(nproc 2>/dev/null || echo 2)
    [ "$jobs" -le 2 ] || jobs=2
    timeout 1800 cmake -S "$root" -B "$build" -DRAPELLO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >"$build.log" 2>&1 &&
        timeout 1800 cmake --build "$build" --target rapello -j"$jobs" >>"$build.log" 2>&1 ||
        { log "soak: build failed, see $build.log"; tail -20 "$build.log" >&2; exit 1; }
    rapello_bin=$build/rapello
    source_text="built from $commit"
else
    source_text="$rapello_bin ($(date -u -r "$rapello_bin" '+%H:%M UTC') binary; tree at $commit)"
fi
[ -x "$rapello_bin" ] || { log "soak: $rapello_bin is not an executable"; exit 3; }
# A copy, so that a rebuild of the given binary during the soak does not
# change the program under test between trials.
# A link step may be rewriting it right now: the copy must equal the file
# after it was taken, and run.
copied=0
for _ in 1 2 3 4 5; do
    cp "$rapello_bin" "$out/rapello.tmp" && cmp -s "$rapello_bin" "$out/rapello.tmp" &&
        "$out/rapello.tmp" --version >/dev/null 2>&1 && { copied=1; break; }
    sleep 3
done
[ "$copied" = 1 ] || { log "soak: could not take a stable copy of $rapello_bin"; exit 3; }
mv -f "$out/rapello.tmp" "$out/rapello"
rapello=$out/rapello

# ---------------------------------------------------------------- test data
# Two files of the same size, with mtimes a day apart: nginx's ETag is the
# mtime and the size, so the two differ in ETag and Last-Modified only by
# what a replacement on a real server changes.
size=$((size_mib * 1048576))
mkdir -p "$data_dir" "$www_dir"
make_data() { # NAME MTIME
    local f=$data_dir/$1
    if [ ! -f "$f" ] || [ "$(stat -c %s "$f")" != "$size" ] || [ ! -s "$f.sha256" ]; then
        log "soak: writing $size_mib MiB of random data ($1)"
        head -c "$size" /dev/urandom >"$f.tmp"
        sha256sum <"$f.tmp" | cut -d' ' -f1 >"$f.sha256"
        mv "$f.tmp" "$f"
    fi
    touch -d "@$2" "$f"
}
make_data old.bin 1767225600 # 2026-01-01 00:00 UTC
make_data new.bin 1767312000 # a day later
sha_old=$(cat "$data_dir/old.bin.sha256")
sha_new=$(cat "$data_dir/new.bin.sha256")

# The served name becomes a hard link to one of the two files by a rename:
# a request opens either the whole old file or the whole new one, and a
# response already going on keeps reading the file it opened.
serve() { # old.bin | new.bin
    # mv refuses two names of one file, and there is nothing to do then.
    [ ! "$www_dir/f.bin" -ef "$data_dir/$1" ] || return 0
    ln -f "$data_dir/$1" "$www_dir/.f.bin.next"
    mv -f "$www_dir/.f.bin.next" "$www_dir/f.bin"
}
serve old.bin

# ---------------------------------------------------------------- nginx
write_nginx_conf() { # port
    local user_line=
    [ "$(id -u)" != 0 ] || user_line="user $(id -un) $(id -gn);"
    mkdir -p "$nginx_dir/tmp"
    cat >"$nginx_conf" <<EOF
$user_line
worker_processes 2;
pid $nginx_pid;
error_log $nginx_dir/error.log warn;
# A reload (the "reload" trials) ends the old workers' responses at once
# instead of letting them finish: the server drops its connections.
worker_shutdown_timeout 100ms;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    # Body bytes, not bytes sent: the headers are no part of the file. If-Range
    # comes last because a Last-Modified date holds spaces.
    log_format soak '\$connection \$connection_requests \$status \$request_method \$body_bytes_sent \$msec \$request_uri \$http_range \$http_if_range';
    access_log $access_log soak;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 60s;
    # open_file_cache stays off: every request must open the name afresh to
    # see a replaced file.
    client_body_temp_path $nginx_dir/tmp/body;
    proxy_temp_path $nginx_dir/tmp/proxy;
    fastcgi_temp_path $nginx_dir/tmp/fastcgi;
    uwsgi_temp_path $nginx_dir/tmp/uwsgi;
    scgi_temp_path $nginx_dir/tmp/scgi;
    server {
        listen 127.0.0.1:$1;
        root $www_dir;
        # Paced in small chunks, so that little more than what the client has
        # read is ever in the socket buffers.
        location / { limit_rate ${rate_mib}m; sendfile_max_chunk 256k; }
        # nginx numbers connections in the order it accepts them: this answer
        # tells the runs before it from the runs after it in the log.
        location = /__mark { return 200 "\$connection\n"; }
    }
}
EOF
}

http_request() { # METHOD PATH -> the raw response (HTTP/1.0: the server closes)
    timeout 10 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" && printf "%s %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" "$1" "$2" >&3 && cat <&3' \
        "$port" "$1" "$2" 2>/dev/null
}

etag_served() {
    local head
    head=$(http_request HEAD /f.bin || true)
    printf '%s\n' "$head" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p'
}

start_nginx() {
    stop_nginx
    mkdir -p "$nginx_dir"
    local attempt
    for attempt in $(seq 20); do
        port=$(random_port) || break
        write_nginx_conf "$port"
        : >"$access_log"
        : >"$nginx_dir/start.log"
        if timeout 30 nginx -p "$nginx_dir" -c "$nginx_conf" -e "$nginx_dir/error.log" 2>>"$nginx_dir/start.log"; then
            local head
            head=$(http_request HEAD /f.bin || true)
            if [[ $head == "HTTP/1."[01]" 200 "* ]]; then
                return 0
            fi
            stop_nginx
        fi
        grep -q 'Address already in use' "$nginx_dir/start.log" 2>/dev/null ||
            { log "soak: nginx did not start:"; cat "$nginx_dir/start.log" "$nginx_dir/error.log" >&2 2>/dev/null; exit 1; }
    done
    log "soak: no free port for nginx after $attempt attempts"
    exit 1
}

reload_nginx() {
    local pid
    pid=$(cat "$nginx_pid")
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$nginx_conf" || { log "soak: nginx is gone"; exit 1; }
    kill -HUP "$pid"
}

mark() { # LABEL -> the connection number nginx gave this request
    local n
    n=$(http_request GET "/__mark?$1" || true)
    n=${n##*$'\n'}
    n=${n%$'\r'}
    [[ $n =~ ^[0-9]+$ ]] || { log "soak: no answer from nginx to /__mark"; exit 1; }
    echo "$n"
}

# ---------------------------------------------------------------- runs
now_ms() { local t=$EPOCHREALTIME; echo $((10#${t%.*} * 1000 + 10#${t#*.} / 1000)); }
sleep_ms() { sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"; }
# A moment from 0.3 s after the start to 0.3 s before the expected end.
random_moment() { echo $((300 + (RANDOM * 32768 + RANDOM) % (expected_ms - 600 + 1))); }

# Starts rapello under timeout(1) in the background; sets tpid and rpid (the
# rapello process itself, which is what gets the signal: SIGKILL sent to
# timeout(1) would leave rapello running).
start_run() { # URL STDOUT STDERR
    timeout -k 5 "$run_timeout" "$rapello" "$1" "$dl_dir/f.bin" --parts "$parts" </dev/null >"$2" 2>"$3" &
    tpid=$!
    rpid=
    local i c
    for i in $(seq 100); do
        c=$(cat "/proc/$tpid/task/$tpid/children" 2>/dev/null || true)
        c=${c%% *}
        if [ -n "$c" ]; then rpid=$c; return 0; fi
        alive "$tpid" || return 0
        sleep 0.05
    done
}

# Sets rc to the exit status of the background run. Not in a command
# substitution: a subshell cannot wait for its parent's child.
finish_run() {
    rc=0
    # The redirection keeps bash's "Killed" notice for the job off the screen.
    wait "$tpid" 2>/dev/null || rc=$?
    tpid=
}

run_fg() { # URL STDOUT STDERR -> exit status
    local rc=0
    timeout -k 5 "$run_timeout" "$rapello" "$1" "$dl_dir/f.bin" --parts "$parts" </dev/null >"$2" 2>"$3" || rc=$?
    echo "$rc"
}

# What the access log says about one trial's requests of f.bin. Runs are told
# apart by connection number: run 1 between marks M0 and M1, run 2 between M1
# and M2 (M2 = 0: one run only). CONTROL is the control file run 1 left
# (empty: none); with CHECK_GAPS = 1 run 2 must ask for exactly the bytes it
# does not mark as written: every range within a gap, every gap asked for
# from its first byte. ETAGS1 and ETAGS2 list the validators each run's
# If-Range may carry.
analyse() { # TAG M0 M1 M2 CONTROL CHECK_GAPS ETAGS1 ETAGS2
    awk -v tag="$1" -v m0="$2" -v m1="$3" -v m2="$4" -v control="$5" -v check_gaps="$6" \
        -v etags1="$7" -v etags2="$8" -v size="$size" '
    function num(s) { return s + 0 }
    BEGIN {
        n_ok1 = split(etags1, e1, " "); for (i = 1; i <= n_ok1; i++) ok1[e1[i]] = 1
        n_ok2 = split(etags2, e2, " "); for (i = 1; i <= n_ok2; i++) ok2[e2[i]] = 1
        # Written intervals of the control file; anything else in it (or no
        # file, or one that is not whole) leaves the whole file a gap.
        held = 0; ni = 0; valid = 0
        if (control != "") {
            state = 0
            while ((getline line < control) > 0) {
                if (state == 0) { if (line ~ /^rapello-control /) state = 1; else break; continue }
                if (state == 1) { if (line == "written") state = 2; continue }
                if (state == 2) {
                    if (line == "end") { valid = 1; break }
                    split(line, p, "-"); ni++; lo[ni] = num(p[1]); hi[ni] = num(p[2])
                }
            }
            close(control)
        }
        if (!valid) ni = 0
        ng = 0; cur = 0
        for (i = 1; i <= ni; i++) {
            held += hi[i] - lo[i] + 1
            if (lo[i] > cur) { ng++; gs[ng] = cur; ge[ng] = lo[i] - 1 }
            cur = hi[i] + 1
        }
        if (cur <= size - 1) { ng++; gs[ng] = cur; ge[ng] = size - 1 }
        want = "/f.bin?trial=" tag
    }
    $7 != want { next }
    {
        c = num($1)
        run = (c > m0 && c < m1) ? 1 : (m2 > 0 && c > m1 && c < m2) ? 2 : 0
        if (run == 0) { stray++; next }
        if ($4 != "GET") next
        gets[run]++; sent[run] += num($5)
        if (!((run, c) in seen)) { seen[run, c] = 1; conns[run]++ }
        if ($8 == "-") { if (num($5) > 0) whole[run]++; next }
        ifr = ""
        for (i = 9; i <= NF; i++) ifr = ifr (i > 9 ? " " : "") $i
        gsub(/\\x22/, "\"", ifr)
        # The first request of a run (or of a round begun afresh, and a
        # connection set up beside it: the first byte) learns the
        # length and the validator: it can carry no If-Range, and a resumed
        # run drops what it brings of bytes already held.
        if (ifr == "-" && $8 ~ /^bytes=0-(0|1048575)?$/) { if (run == 2) started[0] = 1; next }
        if (ifr == "-") noifr++
        else if ((run == 1 && !(ifr in ok1)) || (run == 2 && !(ifr in ok2))) { badifr++; badifr_text = ifr }
        if ($3 == "200") r200[run]++
        if (run == 2 && check_gaps == 1) {
            r = $8; sub(/^bytes=/, "", r); split(r, q, "-")
            a = num(q[1]); b = (q[2] == "") ? size - 1 : num(q[2])
            inside = 0
            for (g = 1; g <= ng; g++) if (a >= gs[g] && a <= ge[g]) { inside = (b <= ge[g]); break }
            if (!inside) { viol++; if (viol_text == "") viol_text = "range " a "-" b " is not within a missing interval" }
            started[a] = 1
        }
    }
    END {
        if (check_gaps == 1)
            for (g = 1; g <= ng; g++)
                if (!(gs[g] in started)) { viol++; if (viol_text == "") viol_text = "missing bytes " gs[g] "-" ge[g] " not asked for from their first byte" }
        printf "sent1 %.0f\nsent2 %.0f\nheld %.0f\nvalid %d\ngaps %d\n", sent[1], sent[2], held, valid, ng
        printf "gets1 %d\ngets2 %d\nconns1 %d\nconns2 %d\n", gets[1], gets[2], conns[1], conns[2]
        printf "r200_1 %d\nr200_2 %d\nwhole1 %d\nwhole2 %d\nstray %d\n", r200[1], r200[2], whole[1], whole[2], stray
        printf "noifr %d\nbadifr %d\nbadifr_text %s\nviol %d\nviol_text %s\n", noifr, badifr, badifr_text, viol, viol_text
    }' "$access_log"
}

declare -A A=()
load_analysis() { # same arguments as analyse; fills A
    A=()
    local k v
    while read -r k v; do A[$k]=$v; done < <(analyse "$@")
}

sha_of_output() { if [ -f "$dl_dir/f.bin" ]; then sha256sum <"$dl_dir/f.bin" | cut -d' ' -f1; else echo none; fi; }
# Names in the download directory besides f.bin (a control file, its
# temporary, a numbered sibling).
leftovers() { (cd "$dl_dir" && find . -mindepth 1 ! -name f.bin -printf '%P ') || true; }

trials_tsv=$out/trials.tsv
rm -rf "$logs_dir" "$dl_dir"
mkdir -p "$logs_dir"
: >"$trials_tsv"
failures=0
per_mib=1048576
mib() { awk -v b="$1" 'BEGIN { printf "%.2f", b / 1048576 }'; }

# Twice-fetched bytes after a SIGKILL: what was written since the last save
# of the control file (saved about once a second) plus what was in flight.
# Anything above two seconds of the full rate and 1 MiB per connection means
# bytes the file already held were fetched again.
kill_bound=$((2 * parts * rate_mib * per_mib + parts * per_mib))
# After SIGINT every byte received is kept: only what sat in socket buffers
# (nginx sends 256 KiB at a time) may come twice.
int_bound=$((parts * per_mib))

# record KIND TAG VERDICT WALL_S EXTRA_BYTES DETAIL REASONS
record() {
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$7" >>"$trials_tsv"
    local shown=$3
    [ "$3" = pass ] || shown="FAIL: $7"
    printf '  %-8s %-4s %6ss  extra %7s MiB  %s  %s\n' "$1" "$2" "$4" "$(mib "$5")" "$6" "$shown" >&2
}

# Keeps a failed trial's output and control file beside its logs.
keep_evidence() { # TAG
    local d=$logs_dir/$1
    cp -a "$dl_dir/." "$d/dl" 2>/dev/null || true
}

# kill | int | between: a run cut short by a signal, then the same command.
two_run_trial() { # KIND TAG
    local kind=$1 tag=$2 d=$logs_dir/$2
    local url="http://127.0.0.1:$port/f.bin?trial=$tag"
    local sig=INT want1=130
    [ "$kind" != kill ] || { sig=KILL; want1=137; }
    mkdir -p "$d"
    rm -rf "$dl_dir" && mkdir -p "$dl_dir"
    serve old.bin
    local etag_old etag_new
    etag_old=$(etag_served)
    local at reasons=() t0 t1 m0 m1 m2 rc1 rc2
    at=$(random_moment)
    m0=$(mark "trial=$tag&run=1")
    t0=$(now_ms)
    start_run "$url" "$d/out1" "$d/err1"
    sleep_ms "$at"
    if [ -n "$rpid" ] && alive "$rpid"; then kill -"$sig" "$rpid" 2>/dev/null || true; fi
    finish_run
    rc1=$rc
    [ -f "$dl_dir/f.bin.rapello" ] && cp "$dl_dir/f.bin.rapello" "$d/control1" || : >"$d/control1"
    ls -la "$dl_dir" >"$d/dir1"
    etag_new=$etag_old
    if [ "$kind" = between ]; then
        serve new.bin
        etag_new=$(etag_served)
    fi
    m1=$(mark "trial=$tag&run=2")
    rc2=$(run_fg "$url" "$d/out2" "$d/err2")
    m2=$(mark "trial=$tag&end")
    t1=$(now_ms)
    local wall
    wall=$(awk -v ms=$((t1 - t0)) 'BEGIN { printf "%.1f", ms / 1000 }')

    [ "$rc1" = "$want1" ] || reasons+=("run 1 ended with $rc1, not $want1 (SIG$sig at ${at} ms)")
    if [ "$sig" = INT ]; then
        grep -q 'Interrupted' "$d/out1" || reasons+=("run 1 did not print Interrupted")
        grep -q 'the same command resumes' "$d/err1" || reasons+=("run 1 did not say the same command resumes")
        [ -s "$d/control1" ] || reasons+=("run 1 left no control file")
    fi
    [ "$rc2" = 0 ] || reasons+=("run 2 ended with $rc2")
    local sha want_sha=$sha_old
    [ "$kind" != between ] || want_sha=$sha_new
    sha=$(sha_of_output)
    if [ "$sha" != "$want_sha" ]; then
        if [ "$sha" = "$sha_old" ]; then reasons+=("the output is the old file")
        elif [ "$sha" = "$sha_new" ]; then reasons+=("the output is the new file")
        else reasons+=("the output matches neither file (sha256 $sha)"); fi
    fi
    [ ! -e "$dl_dir/f.bin.rapello" ] || reasons+=("f.bin.rapello is still there")
    local left
    left=$(leftovers)

    # Gaps are checked when the control file is the one run 2 resumed from.
    local gaps=1
    [ "$kind" != between ] || gaps=0
    local etags2=$etag_old
    [ "$kind" != between ] || etags2=$etag_new
    load_analysis "$tag" "$m0" "$m1" "$m2" "$d/control1" "$gaps" "$etag_old" "$etags2"
    local sent1=${A[sent1]} sent2=${A[sent2]} held=${A[held]} extra detail
    [ "${A[noifr]}" = 0 ] || reasons+=("${A[noifr]} range request(s) without If-Range")
    [ "${A[badifr]}" = 0 ] || reasons+=("${A[badifr]} range request(s) with If-Range ${A[badifr_text]} (expected $etag_old${etags2:+ / $etags2})")
    [ "${A[viol]}" = 0 ] || reasons+=("run 2 did not ask for exactly the missing bytes: ${A[viol_text]} (${A[viol]} problem(s))")
    [ "${A[stray]}" = 0 ] || reasons+=("${A[stray]} request(s) outside both runs")
    case $kind in
        kill | int)
            extra=$((sent1 + sent2 - size))
            local lost1=$((sent1 - held)) more2=$((sent2 - (size - held)))
            detail="held $(mib "$held") MiB after ${at} ms (control file $([ "${A[valid]}" = 1 ] && echo ok || echo empty/none), ${A[gaps]} gap(s)); sent $(mib "$sent1") + $(mib "$sent2") MiB; not kept from run 1 $(mib "$lost1"), run 2 beyond the gaps $(mib "$more2")"
            if [ "$kind" = kill ]; then
                [ "$extra" -le "$kill_bound" ] || reasons+=("$(mib "$extra") MiB fetched twice, more than $(mib "$kill_bound")")
            else
                [ "$lost1" -le "$int_bound" ] || reasons+=("$(mib "$lost1") MiB sent in run 1 but not kept, more than $(mib "$int_bound")")
                [ "$more2" -le "$int_bound" ] || reasons+=("run 2 fetched $(mib "$more2") MiB more than the missing bytes")
            fi
            ;;
        between)
            extra=$((sent2 - size))
            detail="interrupted after ${at} ms; run 2 fetched $(mib "$sent2") MiB"
            grep -q 'downloading it afresh' "$d/err2" || reasons+=("run 2 did not say it was downloading it afresh")
            [ "${A[r200_2]}" = 0 ] || reasons+=("run 2 got ${A[r200_2]} 200 answer(s) to If-Range")
            ;;
    esac
    [ -z "$left" ] || detail="$detail; left behind: $left"
    finish_trial "$kind" "$tag" "$wall" "$extra" "$detail" "${reasons[@]}"
}

# during | reload: the served file is replaced one second into the run.
replace_during_trial() { # KIND TAG
    local kind=$1 tag=$2 d=$logs_dir/$2
    local url="http://127.0.0.1:$port/f.bin?trial=$tag"
    mkdir -p "$d"
    rm -rf "$dl_dir" && mkdir -p "$dl_dir"
    serve old.bin
    local etag_old etag_new reasons=() t0 t1 rc
    etag_old=$(etag_served)
    t0=$(now_ms)
    start_run "$url" "$d/out1" "$d/err1"
    sleep 1
    serve new.bin
    [ "$kind" != reload ] || reload_nginx
    etag_new=$(etag_served)
    finish_run
    t1=$(now_ms)
    local wall
    wall=$(awk -v ms=$((t1 - t0)) 'BEGIN { printf "%.1f", ms / 1000 }')
    [ "$rc" = 0 ] || reasons+=("the run ended with $rc")
    local sha got
    sha=$(sha_of_output)
    case $sha in
        "$sha_new") got=new ;;
        "$sha_old") got=old ;;
        *) got=neither; reasons+=("the output matches neither file (sha256 $sha)") ;;
    esac
    [ "$kind" != reload ] || [ "$got" != old ] || reasons+=("the output is the old file")
    if [ "$got" = new ] && ! grep -q 'downloading it afresh' "$d/err1"; then
        reasons+=("the output is the new file, yet the run did not say it was downloading it afresh")
    fi
    [ ! -e "$dl_dir/f.bin.rapello" ] || reasons+=("f.bin.rapello is still there")
    local left
    left=$(leftovers)
    # One run: the trial's tag alone tells its requests.
    load_analysis "$tag" 0 999999999999 0 "" 0 "$etag_old $etag_new" ""
    [ "${A[noifr]}" = 0 ] || reasons+=("${A[noifr]} range request(s) without If-Range")
    [ "${A[badifr]}" = 0 ] || reasons+=("${A[badifr]} range request(s) with If-Range ${A[badifr_text]}")
    local extra=$((${A[sent1]} - size))
    local what="the $got file"
    [ "$got" != neither ] || what="neither file"
    local detail
    detail="output: $what; ${A[gets1]} GETs, ${A[r200_1]} answered 200 to If-Range; sent $(mib "${A[sent1]}") MiB"
    [ -z "$left" ] || detail="$detail; left behind: $left"
    finish_trial "$kind" "$tag" "$wall" "$extra" "$detail" "${reasons[@]}"
}

finish_trial() { # KIND TAG WALL EXTRA DETAIL REASONS...
    local kind=$1 tag=$2 wall=$3 extra=$4 detail=$5
    shift 5
    local verdict=pass reason_text=
    if [ $# -gt 0 ]; then
        verdict=fail
        failures=$((failures + 1))
        reason_text=$(printf '%s; ' "$@")
        reason_text=${reason_text%; }
        keep_evidence "$tag"
    fi
    record "$kind" "$tag" "$verdict" "$wall" "$extra" "$detail" "$reason_text"
    rm -rf "$dl_dir"
}

start_nginx
log "soak: nginx on 127.0.0.1:$port, $size_mib MiB at $rate_mib MiB/s per connection, --parts $parts (about $expected_ms ms a download); seed $seed"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
soak_t0=$(now_ms)

! want_goal kill || for i in $(seq "$kill_trials"); do two_run_trial kill "k$i"; done
! want_goal int || for i in $(seq "$int_trials"); do two_run_trial int "i$i"; done
! want_goal between || for i in $(seq "$replace_trials"); do two_run_trial between "b$i"; done
! want_goal during || for i in $(seq "$replace_trials"); do replace_during_trial during "d$i"; done
# Last: the marks of the trials above rely on nginx's connection numbers
# going up, which nothing promises across a reload.
! want_goal reload || for i in $(seq "$replace_trials"); do replace_during_trial reload "r$i"; done

stop_nginx
soak_s=$(awk -v ms=$(($(now_ms) - soak_t0)) 'BEGIN { printf "%.0f", ms / 1000 }')

# ---------------------------------------------------------------- report
table=$(awk -F'\t' -v kb="$kill_bound" -v ib="$int_bound" '
    function sortv(a, k,    i, j, v) {
        for (i = 2; i <= k; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
    }
    function median(list,    a, k) {
        k = split(list, a, " "); if (k == 0) return "-"
        sortv(a, k)
        return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    function maxv(list,    a, k, i, m) {
        k = split(list, a, " "); if (k == 0) return "-"
        m = a[1] + 0; for (i = 2; i <= k; i++) if (a[i] + 0 > m) m = a[i] + 0
        return m
    }
    function mb(v) { return v == "-" ? "–" : sprintf("%.2f", v / 1048576) }
    {
        n[$1]++; if ($3 == "pass") ok[$1]++
        extra[$1] = extra[$1] " " $5; wall[$1] = wall[$1] " " $4
        if ($1 == "during") { if ($6 ~ /the new file/) newc++; else if ($6 ~ /the old file/) oldc++ }
    }
    END {
        title["kill"] = "SIGKILL mid-run, then the same command"
        title["int"] = "SIGINT mid-run, then the same command"
        title["between"] = "file replaced between runs (SIGINT, new file, the same command)"
        title["during"] = "file replaced 1 s into a run (rename)"
        title["reload"] = "file replaced 1 s into a run, nginx reloaded (connections dropped)"
        what["kill"] = "fetched twice: body bytes of both runs − size; limit " sprintf("%.0f", kb / 1048576) " MiB"
        what["int"] = "fetched twice (socket buffers at the SIGINT); limit " sprintf("%.0f", ib / 1048576) " MiB"
        what["between"] = "run 2 body bytes − size (run 1 fetched the old file)"
        what["during"] = "body bytes − size; outputs: " newc + 0 " new, " oldc + 0 " old"
        what["reload"] = "body bytes − size (the old file up to the drop, then the new one)"
        print "| Goal | Trials | Passed | Extra MiB, max | Extra MiB, median | Wall s, median | Extra means |"
        print "|---|--:|--:|--:|--:|--:|---|"
        split("kill int between during reload", order, " ")
        for (i = 1; i <= 5; i++) {
            k = order[i]; if (!(k in n)) continue
            passed = ok[k] + 0; pt = passed
            if (passed < n[k]) pt = "**" passed " !!**"
            printf "| %s | %d | %s | %s | %s | %.1f | %s |\n", title[k], n[k], pt, mb(maxv(extra[k])), mb(median(extra[k])), median(wall[k]), what[k]
        }
    }' "$trials_tsv")

trial_table=$(awk -F'\t' '
    BEGIN { print "| Trial | Result | Wall s | Extra MiB | What happened |"; print "|---|---|--:|--:|---|" }
    { printf "| %s %s | %s | %s | %.2f | %s |\n", $1, $2, ($3 == "pass") ? "pass" : "**FAIL**: " $7, $4, $5 / 1048576, $6 }' "$trials_tsv")

{
    echo "Command: \`$argv_text\`; started $started, $soak_s s in all; seed $seed."
    [ "$quick" = 0 ] || echo "(A quick run: it proves the script works; a few trials say little.)"
    echo
    echo "rapello $("$rapello" --version 2>/dev/null | grep -o '[0-9][0-9.]*' | head -n 1): $source_text. nginx $(nginx -v 2>&1 | sed 's|.*/||') on 127.0.0.1, $size_mib MiB served at $rate_mib MiB/s per connection, \`--parts $parts\`: about $(awk -v ms="$expected_ms" 'BEGIN { printf "%.1f", ms / 1000 }') s a download. Linux $(uname -r), $(nproc) cores."
    echo
    printf '%s\n' "$table"
    echo
    echo "Every trial checks: exit status 0 at the end, the output's SHA-256, no \`f.bin.rapello\` left, and If-Range on every range request naming the served file's ETag. Byte counts are \`\$body_bytes_sent\` of the GETs in nginx's access log; the runs of a trial are told apart by connection number."
    echo "- SIGKILL: the kill comes at a random moment from 0.3 s after the start to 0.3 s before the expected end. The second run must ask for exactly the bytes the control file on disk lacks (every range within a missing interval, every missing interval asked for from its first byte). Bytes fetched twice are those written after the last save of the control file (saved about once a second) plus those in flight; nginx counts as sent what was in the socket buffers when the client died, which the client never read. They count as fetched twice here too."
    echo "- SIGINT: the first run must end with 130, print \`Interrupted...\` and say that the same command resumes; the control file it leaves must account for every byte received, so the second run asks for exactly the rest. Fetched twice = what nginx had sent that was still in socket buffers."
    echo "- Replaced between runs: the second run must say \`downloading it afresh\` and produce the new file, sending If-Range with the new ETag only."
    echo "- Replaced during a run (rename): a response already going on keeps reading the file nginx opened, so when every range was asked for before the rename the whole old file arrives and is the right answer; a range asked for after it gets a 200 to If-Range and the new file is fetched afresh. Either way never a mix of the two."
    echo "- Replaced during a run with a reload: nginx's old workers drop their connections 0.1 s later (\`worker_shutdown_timeout\`); the retries carry If-Range with the old ETag, get 200, and the output must be the new file, fetched afresh."
    echo
    echo "Per trial:"
    echo
    printf '%s\n' "$trial_table"
} >"$out/soak.md"

echo
cat "$out/soak.md"
echo
echo "Written to $out/soak.md (raw: $trials_tsv, logs: $logs_dir)."
if [ "$failures" -gt 0 ]; then
    echo
    echo "!!!!!!!! $failures trial(s) FAILED; their rapello output is in $logs_dir/TAG/ !!!!!!!!"
    while IFS=$'\t' read -r kind tag verdict _ _ _ why; do
        [ "$verdict" = fail ] || continue
        echo "--- $kind $tag: $why"
        for f in err1 err2; do
            [ -s "$logs_dir/$tag/$f" ] || continue
            echo "    rapello stderr ($f):"
            sed 's/^/      /' "$logs_dir/$tag/$f" | tail -n 20
        done
    done <"$trials_tsv"
    exit 1
fi
exit 0
