#!/usr/bin/env bash
# Builds the libFuzzer harnesses (configure preset "fuzz": clang++, with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs each one for
# RAPELLO_FUZZ_SECONDS (20 by default), as many at a time as there are
# cores. libFuzzer first replays every input it is given, so each run is
# also a regression check of corpus/<target>/. The runs work on a copy of
# the corpus, so that what they discover never enters the repository
# unasked.
#
# A crash, leak, time-out, memory blow-up or broken property fails the
# script and leaves the input that caused it in build-fuzz/artifacts/<target>/.
# Such files are to be added to tests/fuzz/corpus/<target>/ as regression
# cases (with the fix), so that every later run replays them.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-fuzz"
seconds="${RAPELLO_FUZZ_SECONDS:-20}"
jobs="$(nproc)"
targets=(part_count accept_ranges content_range retry_after paths part_range control_file printable resume_decision server_name)

echo "== build-fuzz: configure and build"
(cd "$root" && cmake --preset fuzz >/dev/null)
cmake --build "$build" --target rapello_fuzzers -j"$jobs" >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
rm -rf "$artifacts"

run_one() { # target
  local target="$1"
  mkdir -p "$work/$target" "$artifacts/$target"
  cp -R "$root/tests/fuzz/corpus/$target/." "$work/$target/"
  # -max_total_time does not cover the last input's own run (up to -timeout)
  # or the report of a crash; the outer limit catches a fuzzer that hangs.
  if timeout --kill-after=10 $((seconds + 90)) "$build/tests/fuzz/fuzz_$target" "$work/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/$target/" >"$work/$target.log" 2>&1; then
    echo ok >"$work/$target.status"
  fi
}

echo "== fuzz: ${#targets[@]} harnesses, ${seconds} s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

failed=()
for target in "${targets[@]}"; do
  if [ -e "$work/$target.status" ]; then
    echo "== fuzz $target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$work/$target.log" | tail -n 1)"
    rmdir "$artifacts/$target" 2>/dev/null || true
    continue
  fi
  failed+=("$target")
  echo "== fuzz $target: FAILED; the end of its log:"
  tail -n 60 "$work/$target.log"
  for file in "$artifacts/$target"/*; do
    if [ -e "$file" ]; then
      echo "== fuzz $target: failing input: $file (add it to tests/fuzz/corpus/$target/ with the fix)"
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzz: failed: ${failed[*]}"
  exit 1
fi
rmdir "$artifacts" 2>/dev/null || true
echo "== fuzz: no harness found a failure"
