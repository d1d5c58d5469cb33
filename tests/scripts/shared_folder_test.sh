#!/usr/bin/env bash
# Files planted beside a download in a folder that other users can write to
# (mode 1777, as /tmp): the victim's run, as an ordinary user, never resumes
# into them, never truncates them, and saves the resource exact under the
# next free name. Needs root, to act as two ordinary users (setpriv).
#
# Usage: shared_folder_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
set -u

rapello=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: cannot act as two users; skipping"
    exit 77
fi
require_tools nginx setpriv curl pkill
start_tmux rapello-shared
start_throttled_nginx 3 "        location /f/ { alias $work/www/; }"
# The build may sit in a folder only root can enter (a checkout made in a
# mktemp -d folder): the users run a copy in the work folder, which they can
# reach.
cp "$rapello" "$work/rapello"
chmod 755 "$work/rapello"
rapello=$work/rapello
url="http://127.0.0.1:$port/f/f.bin"
size=$(stat -c %s "$work/www/f.bin")
etag=$(curl -sI "$url" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
[ -n "$etag" ] || { echo "FAIL: nginx gave no ETag"; exit 1; }

# Two users that exist only as numbers: nothing in the system's user
# database changes.
victim=43001
other=43002
as() { # uid command...
    local uid=$1
    shift
    setpriv --reuid "$uid" --regid "$uid" --clear-groups env -i PATH="$PATH" HOME=/nonexistent "$@"
}
shared="$work/shared"
mkdir -m 1777 "$shared"

# What a run of the victim's did to the planted pair: the named file keeps
# its bytes, the resource lands under the next free name, status 0.
expect_left_alone() { # case file expected-content-file
    local name=$1 file=$2 before=$3 status
    as "$victim" "$rapello" --quiet "$url" "$shared/$file" >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    [ "$status" -eq 0 ] || fail "$name: status $status: $(cat "$work/$name.err")"
    cmp -s "$shared/$file" "$before" || fail "$name: '$file' was changed"
    local numbered="${file%.*}_1.${file##*.}"
    cmp -s "$shared/$numbered" "$work/www/f.bin" || fail "$name: '$numbered' is not the resource"
    grep -qF "not resuming into '$shared/$file'" "$work/$name.err" ||
        fail "$name: no line says why: $(cat "$work/$name.err")"
}

# 1. An unreadable, empty control file of another user's beside the
# victim's own file.
printf 'precious\n' >"$shared/keep.txt"
chown "$victim:$victim" "$shared/keep.txt"
cp "$shared/keep.txt" "$work/keep.before"
as "$other" sh -c "umask 777; : >'$shared/keep.txt.rapello'"
expect_left_alone unreadable keep.txt "$work/keep.before"

# 2. Another user's file of the right size and a well-formed control file
# claiming every byte for the right URL and validator (nginx's ETag is
# printable ASCII without '%', so it is written as it is).
as "$other" sh -c "head -c $size /dev/zero >'$shared/pkg.bin'; chmod 666 '$shared/pkg.bin'"
cp "$shared/pkg.bin" "$work/pkg.before"
printf 'rapello-control 1\nurl %s\neffective-url %s\nsize %s\netag %s\nlast-modified -\nparts 3\npid 1\nwritten\n0-%s\nend\n' \
    "$url" "$url" "$size" "$etag" "$((size - 1))" >"$work/planted.rapello"
as "$other" sh -c "cat '$work/planted.rapello' >'$shared/pkg.bin.rapello'; chmod 644 '$shared/pkg.bin.rapello'"
expect_left_alone planted pkg.bin "$work/pkg.before"

# 3. The victim's own file and a control file that is not one (their own
# garbage): the file is still not truncated.
as "$victim" sh -c "printf 'notes\n' >'$shared/notes.txt'; echo garbage >'$shared/notes.txt.rapello'"
cp "$shared/notes.txt" "$work/notes.before"
expect_left_alone garbage notes.txt "$work/notes.before"

# 4. The victim's own interrupted download still resumes: what the checks
# above refuse is only what is not provably theirs. The control file is
# the victim's, 0600, and the file holds the first half of the resource.
half=$((size / 2))
as "$victim" sh -c "umask 077; head -c $half '$work/www/f.bin' >'$shared/own.bin'; cat '$work/planted.rapello' >'$shared/own.bin.rapello'"
sed -i "s/^0-.*/0-$((half - 1))/" "$shared/own.bin.rapello"
as "$victim" "$rapello" "$url" "$shared/own.bin" >"$work/own.out" 2>"$work/own.err"
status=$?
[ "$status" -eq 0 ] || fail "own: status $status: $(cat "$work/own.err")"
cmp -s "$shared/own.bin" "$work/www/f.bin" || fail "own: the resumed file is not the resource"
grep -qF "$half bytes) from an earlier run" "$work/own.out" "$work/own.err" ||
    fail "own: not resumed: $(cat "$work/own.out" "$work/own.err")"

# 5. A new control file is the user's alone, whatever the umask.
timeout -s KILL 60 setpriv --reuid "$victim" --regid "$victim" --clear-groups \
    sh -c "umask 000; exec '$rapello' --quiet --limit-rate 300k '$url' '$shared/fresh.bin'" \
    >/dev/null 2>&1 &
runner=$!
mode=
for _ in $(seq 100); do
    mode=$(stat -c %a "$shared/fresh.bin.rapello" 2>/dev/null) && break
    sleep 0.05
done
pkill -INT -u "$victim" -x rapello
wait "$runner"
[ "$mode" = 600 ] || fail "fresh: the control file has mode '$mode', not 600"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "shared folder: all checks passed"
