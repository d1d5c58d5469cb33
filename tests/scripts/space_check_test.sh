#!/usr/bin/env bash
# Room before bytes, end to end on a file system that really is small: a
# 4 MiB tmpfs in a mount namespace of the script's own, resources from nginx
# on loopback. A resource that cannot fit is refused before any file is
# created; one that fits is saved exact; a resume needs room for its missing
# bytes only; a length of 2^63 - 1 is refused like any other; with
# --no-space-check the run starts whatever the room. Needs root (mount).
#
# Usage: space_check_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
set -u

rapello=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: cannot mount a tmpfs; skipping"
    exit 77
fi
# Once more inside a mount namespace of its own: the tmpfs is seen by this
# script alone and is gone with it, whatever way it ends.
if [ -z "${RAPELLO_SPACE_NAMESPACE:-}" ]; then
    if ! unshare -m --propagation private true 2>/dev/null; then
        echo "no mount namespace to be had here: skipping"
        exit 77
    fi
    RAPELLO_SPACE_NAMESPACE=1 exec unshare -m --propagation private \
        bash "${BASH_SOURCE[0]}" "$rapello" "${2:-}"
fi

# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
require_tools nginx curl python3 timeout mount
start_tmux rapello-space
start_throttled_nginx 1 ""
head -c $((8 * 1048576)) /dev/urandom >"$work/www/big.bin"
head -c $((3 * 1048576)) /dev/urandom >"$work/www/r3.bin"
url="http://127.0.0.1:$port"

small="$work/small"
mkdir "$small"
mount -t tmpfs -o size=4m,mode=755 tmpfs "$small" || {
    echo "FAIL: cannot mount a tmpfs"
    exit 1
}
huge_pid=
finish_up() {
    [ -n "$huge_pid" ] && kill "$huge_pid" 2>/dev/null
    umount "$small" 2>/dev/null
    cleanup
}
trap finish_up EXIT

# A run into the small folder, emptied first, bounded: status, then out
# and err in files named after the case.
empty_small() { find "$small" -mindepth 1 -delete; }
run() { # case rapello-arguments...
    local name=$1
    shift
    empty_small
    timeout -s KILL 60 "$rapello" --quiet "$@" >"$work/$name.out" 2>"$work/$name.err"
    status=$?
}
# What a refused run must show: status 1, File Error, the cause naming the
# size needed and the folder as given, and no file made.
expect_refused() { # case needed-text
    [ "$status" -eq 1 ] || fail "$1: status $status, not 1"
    grep -qF "File Error" "$work/$1.out" || fail "$1: no File Error: $(cat "$work/$1.out")"
    grep -qF "needs $2, " "$work/$1.err" || fail "$1: no 'needs $2' cause: $(cat "$work/$1.err")"
    grep -qF "free on '$small'" "$work/$1.err" || fail "$1: the cause names no folder: $(cat "$work/$1.err")"
    [ -z "$(ls -A "$small")" ] || fail "$1: files were made: $(ls -A "$small")"
}

# (a) 8 MiB into 4 MiB: refused before a file is made.
run big "$url/big.bin" "$small/big.bin"
expect_refused big "8.0 MiB"

# (b) 1 MiB fits, and is saved exact.
run fits "$url/f.bin" "$small/f.bin"
[ "$status" -eq 0 ] || fail "fits: status $status: $(cat "$work/fits.err")"
cmp -s "$small/f.bin" "$work/www/f.bin" || fail "fits: the file is not the resource"

# (c) A length of 2^63 - 1, the largest a file can have, from a server that
# only announces it: refused like any other that does not fit, after the
# probe alone. Every request the server gets is noted in huge.requests.
# shellcheck disable=SC2016
python3 -c '
import http.server
import sys
noted = open(sys.argv[1], "a", buffering=1)
total = 9223372036854775807
class Huge(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(206)
        self.send_header("Content-Range", "bytes 0-%d/%d" % (total - 1, total))
        self.send_header("Content-Length", str(total))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("ETag", "\"huge\"")
        self.end_headers()
        # The first bytes and never more: the probe is answered, and the run
        # is to stop before it reads on.
        self.wfile.write(bytes(65536))
        self.wfile.flush()
    def log_request(self, code="-", size="-"):
        noted.write("%s %s\n" % (self.command, self.headers.get("Range", "-")))
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Huge)
print(server.server_address[1], flush=True)
server.serve_forever()
' "$work/huge.requests" >"$work/huge.port" &
huge_pid=$!
for _ in $(seq 50); do [ -s "$work/huge.port" ] && break; sleep 0.1; done
if [ -s "$work/huge.port" ]; then
    run huge "http://127.0.0.1:$(cat "$work/huge.port")/huge.bin" "$small/huge.bin"
    expect_refused huge "8.0 EiB"
    [ "$(cat "$work/huge.requests")" = "GET bytes=0-1048575" ] ||
        fail "huge: other requests than the probe: $(cat "$work/huge.requests")"
else
    fail "huge: the server did not start"
fi

# (d) A resume: the first 2 MiB of 3 MiB are in the file, with a control
# file that says so. 3 MiB would not fit beside them; the missing 1 MiB does.
size=$((3 * 1048576))
half=$((2 * 1048576))
etag=$(curl -sI "$url/r3.bin" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
[ -n "$etag" ] || fail "resume: nginx gave no ETag"
empty_small
head -c "$half" "$work/www/r3.bin" >"$small/r3.bin"
printf 'rapello-control 1\nurl %s\neffective-url %s\nsize %s\netag %s\nlast-modified -\nparts 3\npid 1\nwritten\n0-%s\nend\n' \
    "$url/r3.bin" "$url/r3.bin" "$size" "$etag" "$((half - 1))" >"$small/r3.bin.rapello"
chmod 600 "$small/r3.bin.rapello"
timeout -s KILL 60 "$rapello" "$url/r3.bin" "$small/r3.bin" >"$work/resume.out" 2>"$work/resume.err"
status=$?
[ "$status" -eq 0 ] || fail "resume: status $status: $(cat "$work/resume.err")"
cmp -s "$small/r3.bin" "$work/www/r3.bin" || fail "resume: the file is not the resource"
grep -qF "$half bytes) from an earlier run" "$work/resume.out" "$work/resume.err" ||
    fail "resume: not resumed: $(cat "$work/resume.out" "$work/resume.err")"

# (e) --no-space-check: the same 8 MiB starts, fills the folder and fails
# on the full disk instead.
run unchecked --no-space-check "$url/big.bin" "$small/big.bin"
[ "$status" -eq 1 ] || fail "unchecked: status $status, not 1"
grep -qF "needs " "$work/unchecked.err" && fail "unchecked: refused up front: $(cat "$work/unchecked.err")"
[ -e "$small/big.bin" ] || fail "unchecked: the run did not start: $(cat "$work/unchecked.err")"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "space check: all checks passed"
