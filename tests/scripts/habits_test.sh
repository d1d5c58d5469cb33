#!/usr/bin/env bash
# What hands used to other downloaders type, each run in a real terminal
# against nginx on loopback: one row of the table at the end per habit.
#
# Usage: habits_test.sh RAPELLO_BIN [RAPELLO_TESTBIN]
set -u

# shellcheck source=tests/scripts/tmux_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/tmux_lib.sh"
require_tools tmux nginx cmp

bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
start_tmux rapello-habits

# Two files of different bytes, a.bin and b.bin; any other name is a 404.
start_throttled_nginx 2 ""
mv "$work/www/f.bin" "$work/www/a.bin"
head -c 3000000 /dev/urandom >"$work/www/b.bin"
base="http://127.0.0.1:$port"

# What a row's command, steps and checks may use; a configuration file of
# the tester's own has no say.
vars="rapello='$bin' url_a='$base/a.bin' url_b='$base/b.bin' url_missing='$base/missing.bin'
export XDG_CONFIG_HOME='$work/config'"

# For the steps: waits for the pane to show text, then types line and Enter.
answer() { # text line
    wait_for "$case_name" "$1" 15 || return 1
    tm send-keys -t "$case_name" -l -- "$2"
    tm send-keys -t "$case_name" Enter
}

# For the checks, run in the row's folder after the command ended; each
# names the row when it fails.
status_is() { [ "$status" = "$1" ] || fail "$case_name: status $status, not $1"; }
# The file holds the served file's bytes (named alike unless said).
same() { # file [served-name]
    cmp -s "$1" "$work/www/${2:-$1}" || fail "$case_name: '$1' is not ${2:-$1} as served"
}
no_file() { [ ! -e "$1" ] || fail "$case_name: '$1' was created"; }
pane_has() { grep -qF -- "$1" "$pane" || fail "$case_name: the pane does not show '$1'"; }
pane_lacks() { ! grep -qF -- "$1" "$pane" || fail "$case_name: the pane shows '$1'"; }
# The pane shows nothing but the line of the status.
pane_only_status() {
    [ "$(grep -v '^$' "$pane")" = "status=$status" ] || fail "$case_name: the pane shows more"
}

# One habit: a name, the command line (words as the shell reads them, with
# $rapello, $url_a, $url_b and $url_missing), steps run while it runs (""
# for none; answer types at a prompt), and checks run in its folder once
# it ended. A failed check shows the pane.
row() { # name command steps checks
    case_name=$1
    local dir="$work/case-$1"
    mkdir -p "$dir"
    pane="$work/$1.pane"
    cat >"$work/$1.sh" <<EOF
cd '$dir' || exit 1
$vars
$2
echo "status=\$?"
exec sleep 60
EOF
    tm new-session -d -s "$1" -x 100 -y 40 "bash '$work/$1.sh'" ||
        { fail "$1: cannot start tmux"; return; }
    eval "$vars; $3"
    wait_for_row "$1" '^status=[0-9]+$' 30 || { tm kill-session -t "$1"; return; }
    screen "$1" >"$pane"
    status=$(sed -n 's/^status=\([0-9]*\)$/\1/p' "$pane")
    local failed=$failures
    pushd "$dir" >/dev/null || return
    eval "$4"
    popd >/dev/null || return
    if [ "$failures" -gt "$failed" ]; then sed 's/^/    | /' "$pane"; fi
    tm kill-session -t "$1"
}

# The rows' words are expanded by the pane's shell and by eval, not here.
# shellcheck disable=SC2016
{
    row two-urls '$rapello $url_a $url_b' "" \
        'status_is 0; same a.bin; same b.bin'
    row two-urls-one-missing '$rapello $url_missing $url_b' "" \
        'status_is 1; pane_has "HTTP 404 Not Found"; no_file missing.bin; same b.bin'
    row output-first '$rapello -o x.bin $url_a' "" \
        'status_is 0; same x.bin a.bin; no_file a.bin'
    row directory 'mkdir sub && $rapello -d sub $url_a $url_b' "" \
        'status_is 0; same sub/a.bin a.bin; same sub/b.bin b.bin'
    row quiet '$rapello -q $url_a' "" \
        'status_is 0; pane_only_status; same a.bin'
    row unknown-option '$rapello $url_a --mirror 4' "" \
        'status_is 2; pane_has "unknown option '"'--mirror'"'"; pane_has "rapello --help"
         no_file 4; no_file a.bin'
    row help '$rapello --help' "" \
        'status_is 0; pane_has "-o, --output FILE"; pane_has "See man rapello"'
    row prompt-empty-path '$rapello' \
        'answer "Enter http/https URL" "$url_a"; answer "Enter output file path" ""
         answer "Enter number of parts" ""; answer "Press Enter to exit" ""' \
        'status_is 0; pane_has "saving as '"'a.bin'"'"; same a.bin'
    row continue '$rapello -q $url_a && truncate -s 1000000 a.bin && $rapello -c $url_a' "" \
        'status_is 0; same a.bin; pane_has "nothing can vouch"; no_file a.bin.rapello
         no_file a_1.bin'
    row skip-existing 'echo mine >a.bin && $rapello -nc $url_a' "" \
        'status_is 0; pane_has "exists: not downloaded"; no_file a_1.bin
         [ "$(cat a.bin)" = mine ] || fail "$case_name: a.bin was written"'
}

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all habit checks passed"
