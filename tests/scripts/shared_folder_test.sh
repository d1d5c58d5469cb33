#!/usr/bin/env bash
# Files planted beside a download in a folder that other users can write to
# (mode 1777, as /tmp): the victim's run, as an ordinary user, never resumes
# into them (nor into a file of theirs a group they share may write, nor
# one another user holds locked), never truncates them, and saves the
# resource exact under the next free name. Needs root, to act as two
# ordinary users (setpriv).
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
require_tools nginx setpriv curl pkill flock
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
# A group both are in, as their primary group: a shared one such as
# "users", which is nobody's private group.
both=43100
as_in() { # gid uid command...
    local gid=$1 uid=$2
    shift 2
    setpriv --reuid "$uid" --regid "$gid" --clear-groups env -i PATH="$PATH" HOME=/nonexistent "$@"
}
as() { # uid command...
    as_in "$1" "$@"
}
shared="$work/shared"
mkdir -m 1777 "$shared"

# What a run of the victim's did to the planted pair: the named file keeps
# its bytes, the resource lands under the next free name, status 0.
expect_left_alone() { # case file expected-content-file [why]
    local name=$1 file=$2 before=$3 why=${4:-} status
    as_in "${victim_group:-$victim}" "$victim" "$rapello" "$url" "$shared/$file" \
        >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    [ "$status" -eq 0 ] || fail "$name: status $status: $(cat "$work/$name.err")"
    cmp -s "$shared/$file" "$before" || fail "$name: '$file' was changed"
    local numbered="${file%.*}_1.${file##*.}"
    cmp -s "$shared/$numbered" "$work/www/f.bin" || fail "$name: '$numbered' is not the resource"
    grep -qF "not resuming into '$shared/$file': $why" "$work/$name.err" ||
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

# 6. The victim's own interrupted download in their files' group, shared
# with the other user (a umask of 002 leaves the file writable to it): the
# other user changes bytes the control file claims.
as_in "$both" "$victim" sh -c "umask 002; head -c $half '$work/www/f.bin' >'$shared/grp.bin'"
sed "s/^0-.*/0-$((half - 1))/" "$work/planted.rapello" >"$work/half.rapello"
as "$victim" sh -c "umask 077; cat '$work/half.rapello' >'$shared/grp.bin.rapello'"
as_in "$both" "$other" sh -c "printf EVIL | dd of='$shared/grp.bin' conv=notrunc status=none" ||
    fail "group: the other user could not write the shared file"
cp "$shared/grp.bin" "$work/grp.before"
victim_group=$both expect_left_alone group grp.bin "$work/grp.before" "it can be written by its group"

# 7. Another user holds the lock of the victim's interrupted download, which
# they may read: that is no run of the victim's, whose name is only taken.
as "$victim" sh -c "umask 022; head -c $half '$work/www/f.bin' >'$shared/locked.bin'"
as "$victim" sh -c "umask 077; cat '$work/half.rapello' >'$shared/locked.bin.rapello'"
rm -f "$shared/lock-held"
# Not through the function: $! must be the process that ends up holding it.
setpriv --reuid "$other" --regid "$other" --clear-groups \
    sh -c "exec 9<'$shared/locked.bin'; flock -x 9; : >'$shared/lock-held'; exec sleep 60" \
    >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do
    [ -e "$shared/lock-held" ] && break
    sleep 0.05
done
[ -e "$shared/lock-held" ] || fail "locked: the other user holds no lock"
cp "$shared/locked.bin" "$work/locked.before"
expect_left_alone locked locked.bin "$work/locked.before" "another process has it open and locked"
kill "$holder"
wait "$holder" 2>/dev/null

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "shared folder: all checks passed"
