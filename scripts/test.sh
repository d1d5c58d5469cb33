#!/usr/bin/env bash
# The whole test suite: the source format, a release build, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded parts
# under ThreadSanitizer, the fuzz harnesses, and the Windows build under
# Wine. Installs what is missing first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" --tests
jobs="$(nproc)"

run_suite() { # dir, extra cmake args..., then -- ctest args...
  local dir="$1"; shift
  local cfg=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cfg+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  echo "== $(basename "$dir"): configure and build"
  cmake -S "$root" -B "$dir" -DRAPELLO_WERROR=ON "${cfg[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  echo "== $(basename "$dir"): tests"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
  stage_done "$(basename "$dir")"
}

# Each stage says how long it took.
stage_start=$SECONDS
stage_done() {
  echo "== $1: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== format"
(cd "$root" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror)
stage_done format

run_suite "$root/build-test" -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

# clang-tidy (.clang-tidy) on the C++ files of the change: those changed
# since the merge-base with origin/main or, where there is no such branch or
# the change is main itself (a fresh clone in CI), those of the last commit.
# Only what the release build compiles can be checked: the flags come from
# its compile_commands.json. The compiler's own warnings are gcc's business.
echo "== clang-tidy"
changed_sources() {
  local base
  base="$(git -C "$root" merge-base HEAD origin/main 2>/dev/null || true)"
  if [ -n "$base" ] && [ "$base" != "$(git -C "$root" rev-parse HEAD)" ]; then
    git -C "$root" diff --name-only --diff-filter=d "$base" -- '*.cpp'
  elif git -C "$root" rev-parse -q --verify HEAD~1 >/dev/null; then
    git -C "$root" diff --name-only --diff-filter=d HEAD~1 -- '*.cpp'
  else
    git -C "$root" diff-tree -r --root --no-commit-id --name-only --diff-filter=d HEAD -- '*.cpp'
  fi
}
tidy_files=()
while IFS= read -r file; do
  if grep -qF "\"file\": \"$root/$file\"" "$root/build-test/compile_commands.json"; then
    tidy_files+=("$root/$file")
  fi
done < <(changed_sources)
echo "${#tidy_files[@]} changed source file(s)"
if [ ${#tidy_files[@]} -gt 0 ]; then
  printf '%s\0' "${tidy_files[@]}" |
    xargs -0 -n1 -P"$jobs" clang-tidy -p "$root/build-test" --quiet --extra-arg=-Wno-error
fi
stage_done clang-tidy

run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug "-DRAPELLO_SANITIZE=address;undefined" -- -LE realterm
run_suite "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DRAPELLO_SANITIZE=thread -- -L threads
# libFuzzer harnesses, a short run each; a failing input is kept, see tests/fuzz/run.sh.
"$root/tests/fuzz/run.sh"
stage_done fuzz

# The Windows build: rapello.exe and its tests under Wine (the unit tests
# that are not tied to Linux, and the program end to end against nginx).
export WINEPREFIX="${WINEPREFIX:-$root/build-windows/wineprefix}" WINEDEBUG=-all
"$root/scripts/build-windows.sh" -DRAPELLO_WERROR=ON
stage_done "windows build"
echo "== windows: tests under Wine"
# Wine now and then fails to start a test program at all (it fails in no
# time, having printed nothing): such a test is run once more, and a test
# that fails twice fails the stage.
(cd "$root/build-windows/rapello" && ctest --output-on-failure -j"$jobs" --repeat until-pass:2)
stage_done "windows tests"
echo "== all suites passed"
