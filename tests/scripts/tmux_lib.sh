# shellcheck shell=bash
# What the real-terminal checks share: a private tmux server with a work
# directory that goes with it, failure counting, reading a pane, and a
# throttled nginx of their own on loopback. Sourced.

# Exits 77 (skipped) unless every tool is installed.
require_tools() { # tool...
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
            echo "$tool is not installed: skipping"
            exit 77
        fi
    done
}

# A work directory and a tmux server of this script's own, both gone at
# exit, nginx too if one was started.
start_tmux() { # socket name prefix
    work=$(mktemp -d)
    chmod 755 "$work"
    socket="$1-$$-$RANDOM"
    printf 'set -g status off\nset -g history-limit 100\n' >"$work/tmux.conf"
    trap cleanup EXIT
}
tm() { tmux -L "$socket" -f "$work/tmux.conf" "$@"; }
cleanup() {
    tm kill-server >/dev/null 2>&1
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
    [ -f "$work/fault_serve.pid" ] && kill "$(cat "$work/fault_serve.pid")" 2>/dev/null
    sleep 0.2
    rm -rf "$work"
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

screen() { tm capture-pane -p -t "$1"; }
cursor_flag() { tm display -p -t "$1" '#{cursor_flag}'; }
row() { tm capture-pane -p -t "$1" -S "$2" -E "$2"; }
row_with_escapes() { tm capture-pane -p -e -t "$1" -S "$2" -E "$2"; }

# Polls (bounded) until the pane shows what grep looks for; else fails,
# showing the pane.
wait_until_shown() { # session grep-option pattern seconds what-failed
    local deadline=$((SECONDS + $4))
    while [ "$SECONDS" -lt "$deadline" ]; do
        screen "$1" | grep -q "$2" -- "$3" && return 0
        sleep 0.1
    done
    fail "$1: $5; the pane shows:"
    screen "$1" | sed 's/^/    | /'
    return 1
}
wait_for() { wait_until_shown "$1" -F "$2" "${3:-30}" "'$2' did not appear"; } # session text [seconds]
# Until a row of the pane matches the extended expression.
wait_for_row() { wait_until_shown "$1" -E "$2" "${3:-30}" "no row matches /$2/"; } # session regex [seconds]

# The temporary folders of an nginx of ours, inside the work directory.
nginx_temp_paths() {
    local kind
    for kind in client_body proxy fastcgi uwsgi scgi; do
        printf '    %s_temp_path %s;\n' "$kind" "$work/tmp"
    done
}

# A loopback port nobody listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Starts nginx with $work/nginx.conf (whose pid file is $work/nginx.pid, so
# that cleanup stops it) and waits, bounded, for its pid file.
run_nginx() {
    local nginx_bin
    nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
    "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/logs/error.log" || {
        echo "FAIL: nginx did not start"
        exit 1
    }
    for _ in $(seq 50); do [ -f "$work/nginx.pid" ] && break; sleep 0.1; done
}

# nginx on a free loopback port serving a random file of MiB mebibytes as
# $work/www/f.bin, with the given location blocks (the file is at "alias
# $work/www/;"); sets port.
start_throttled_nginx() { # MiB location-lines
    mkdir -p "$work/www" "$work/logs" "$work/tmp"
    head -c $(($1 * 1048576)) /dev/urandom >"$work/www/f.bin"
    port=$(free_port)
    cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
$(nginx_temp_paths)
    server {
        listen 127.0.0.1:$port;
        root $work/www;
$2
    }
}
CONF
    run_nginx
}

# The fault server as a program (tests/support/serve_main.cpp) on a free
# loopback port, with the given file and options; sets fault_port. It ends
# with the script (cleanup), or by itself once its lifetime has passed.
start_fault_serve() { # program file option...
    "$1" "${@:2}" >"$work/fault_serve.port" 2>"$work/fault_serve.err" &
    echo $! >"$work/fault_serve.pid"
    fault_port=
    for _ in $(seq 50); do
        fault_port=$(head -n 1 "$work/fault_serve.port" 2>/dev/null)
        [ -n "$fault_port" ] && return 0
        sleep 0.1
    done
    echo "FAIL: the fault server did not start: $(cat "$work/fault_serve.err")"
    exit 1
}
