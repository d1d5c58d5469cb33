#!/usr/bin/env bash
# The password prompt on a real terminal: Ctrl-C while it waits gives the
# terminal its echo back and ends the run as an interruption does, with
# nothing created.
#
# Usage: prompt_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
set -u

# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
require_tools tmux stty

bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
start_tmux rapello-prompt

# --user NAME, in both forms; no server is needed, the prompt comes first.
n=0
for user in "--user alice" "--user=bob"; do
    n=$((n + 1))
    name=p$n
    # The shell outlives a program that Ctrl-C ends, and reports on it.
    cat >"$work/$name.sh" <<EOF
trap true INT
'$bin' http://127.0.0.1:9/f '$work/out$n' $user
echo "status=\$?"
echo "echo-is-\$(stty -a | tr ' ;' '\n\n' | grep -x -e echo -e -echo)"
exec sleep 60
EOF
    tm new-session -d -s "$name" -x 80 -y 24 "bash '$work/$name.sh'" ||
        { echo "FAIL: cannot start tmux"; exit 1; }
    wait_for "$name" "Enter the password of" 15 || continue
    tm send-keys -t "$name" 'typed-secret'
    sleep 0.2
    tm send-keys -t "$name" C-c
    wait_for "$name" "echo-is-" 15 || continue
    screen "$name" | grep -q "status=130" || fail "$name ($user): not status 130"
    screen "$name" | grep -q "Interrupted\.\.\." || fail "$name ($user): no 'Interrupted...'"
    screen "$name" | grep -q "echo-is-echo" || fail "$name ($user): the echo stayed off"
    screen "$name" | grep -q "typed-secret" && fail "$name ($user): the password was shown"
    [ -e "$work/out$n" ] && fail "$name ($user): a file was created"
done

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all prompt checks passed"
