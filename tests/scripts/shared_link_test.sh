#!/usr/bin/env bash
# Links planted by another user in a folder that every user can write to
# (mode 1777, as /tmp): the victim's run, as an ordinary user, never goes
# through one into the victim's own folders, whatever the kernel's
# fs.protected_symlinks says (it is set to 0 for the run where that can be
# done, and put back). The victim's own links there still lead where they
# lead. Needs root, to act as two ordinary users (setpriv).
#
# Usage: shared_link_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
set -u

rapello=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: cannot act as two users; skipping"
    exit 77
fi
require_tools nginx setpriv
start_tmux rapello-links
protected=$(sysctl -n fs.protected_symlinks 2>/dev/null || echo)
restore() {
    [ -n "$protected" ] && [ "$protected" != 0 ] &&
        sysctl -q -w fs.protected_symlinks="$protected" >/dev/null 2>&1
    cleanup
}
trap restore EXIT
if [ -n "$protected" ] && [ "$protected" != 0 ] &&
    ! sysctl -q -w fs.protected_symlinks=0 >/dev/null 2>&1; then
    echo "note: fs.protected_symlinks stays $protected here; the links are refused by rapello all the same"
fi
echo "fs.protected_symlinks = $(sysctl -n fs.protected_symlinks 2>/dev/null || echo unknown)"

start_throttled_nginx 1 "        location /f/ { alias $work/www/; }"
cp "$work/www/f.bin" "$work/www/authorized_keys"
cp "$rapello" "$work/rapello"
chmod 755 "$work/rapello"
rapello=$work/rapello
url="http://127.0.0.1:$port/f/authorized_keys"

victim=43001
other=43002
as() { # uid command...
    local uid=$1
    shift
    setpriv --reuid "$uid" --regid "$uid" --clear-groups env -i PATH="$PATH" HOME=/nonexistent "$@"
}
home="$work/home"
mkdir -p "$home/.ssh" "$home/dl"
chown -R "$victim:$victim" "$home"
chmod 700 "$home/.ssh"
shared="$work/shared"
mkdir -m 1777 "$shared"

# The other user's links: to the victim's .ssh, to the home above it, and
# a chain whose second link is theirs too.
as "$other" ln -s "$home/.ssh" "$shared/dl"
as "$other" ln -s "$home" "$shared/up"
as "$other" ln -s dl "$shared/chain"

expect_refused() { # case link-shown path...
    local name=$1 link=$2 status
    shift 2
    as "$victim" "$rapello" --quiet "$url" "$@" >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    [ "$status" -eq 1 ] || fail "$name: status $status, not 1: $(cat "$work/$name.err")"
    grep -qF "File Error..." "$work/$name.out" || fail "$name: no File Error: $(cat "$work/$name.out")"
    grep -qF "'$link' is another user's link in a folder all users may write to: not followed" \
        "$work/$name.err" || fail "$name: no cause names the link: $(cat "$work/$name.err")"
    [ -z "$(ls -A "$home/.ssh")" ] || fail "$name: written into .ssh: $(ls -A "$home/.ssh")"
}

# 1. The link as PATH's folder, the server naming the file.
expect_refused folder "$shared/dl" "$shared/dl"
expect_refused folder-slash "$shared/dl" "$shared/dl/"
# 2. The link among the folders of a PATH that names the file.
expect_refused named "$shared/dl" "$shared/dl/authorized_keys"
# 3. Deeper: a folder below the link, and a link reached through a link.
expect_refused below "$shared/up" "$shared/up/.ssh/authorized_keys"
expect_refused chain "$shared/chain" "$shared/chain/authorized_keys"
# 4. Through a link of the victim's own that leads into the shared folder.
as "$victim" ln -s "$shared" "$home/to-shared"
expect_refused own-then-theirs "$shared/dl" "$home/to-shared/dl/authorized_keys"

# 5. The victim's own link in the shared folder is followed as before.
as "$victim" ln -s "$home/dl" "$shared/mine"
as "$victim" "$rapello" --quiet "$url" "$shared/mine" >"$work/mine.out" 2>"$work/mine.err"
status=$?
[ "$status" -eq 0 ] || fail "mine: status $status: $(cat "$work/mine.err")"
cmp -s "$home/dl/authorized_keys" "$work/www/f.bin" || fail "mine: the file is not the resource"

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "shared links: all checks passed"
