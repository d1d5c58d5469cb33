# shellcheck shell=bash disable=SC2154
# Pieces bench.sh, batch.sh and soak.sh share: their own nginx on a free
# loopback port, and stopping it again. Sourced; the caller sets nginx_pid and
# nginx_conf.

log() { printf '%s\n' "$*" >&2; }
have() { command -v "$1" >/dev/null 2>&1; }

# The caller's tools: required and optional name them, package_of maps each
# to its Debian package. With install=1 the missing ones are installed (as
# root only); a required tool still missing ends the script with status 3.
# $1 names the script in the messages.
ensure_tools() {
    local who=$1 t
    local -a missing_pkgs=()
    for t in "${required[@]}" "${optional[@]}"; do
        have "$t" || missing_pkgs+=("${package_of[$t]}")
    done
    if [ ${#missing_pkgs[@]} -gt 0 ] && [ "$install" = 1 ]; then
        [ "$(id -u)" = 0 ] || {
            log "$who: missing ${missing_pkgs[*]}: run as root or install them (apt-get install ${missing_pkgs[*]})"
            exit 3
        }
        log "$who: installing ${missing_pkgs[*]}"
        export DEBIAN_FRONTEND=noninteractive
        timeout 600 apt-get update -qq
        timeout 900 apt-get install -y -qq --no-install-recommends "${missing_pkgs[@]}" >/dev/null
    fi
    for t in "${required[@]}"; do
        have "$t" || { log "$who: $t is missing (Debian package ${package_of[$t]})"; exit 3; }
    done
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A port nobody listens on, or nothing (status 1) after 1000 tries.
random_port() {
    local p
    for _ in $(seq 1000); do
        p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
        port_in_use "$p" || { echo "$p"; return 0; }
    done
    return 1
}

# The daemonized master's parent is init, which may take a second or more to
# reap it: a zombie has finished (its workers, and their log lines, with it),
# and waiting for the reaping would only slow down every run of the script.
alive() { # PID
    local st
    st=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$st" ] && [ "${st%% *}" != Z ]
}

# Kills a timeout(1) started in the background, and whatever it runs:
# timeout(1) leads its own process group, so the client goes with it. KILL,
# as a client may catch TERM and live on once its parent is gone.
kill_timeout_group() { # PID (empty: nothing to do)
    [ -n "$1" ] || return 0
    kill -KILL -- "-$1" 2>/dev/null || kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

stop_nginx() {
    [ -s "$nginx_pid" ] || return 0
    local pid
    pid=$(cat "$nginx_pid" 2>/dev/null) || return 0
    # Only a master started from this directory's configuration is ours.
    if [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$nginx_conf"; then
        kill -QUIT "$pid" 2>/dev/null || true
        for _ in $(seq 100); do
            alive "$pid" || break
            sleep 0.1
        done
        ! alive "$pid" || kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$nginx_pid"
}
