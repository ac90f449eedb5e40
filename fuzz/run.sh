#!/usr/bin/env bash
# Runs one fuzz target for a fixed number of runs over its seed corpus and
# prints libFuzzer's summary. New inputs go to BUILD/corpus/TARGET, never into
# the seeds; a crash, leak or sanitizer report leaves its input in
# BUILD/artifacts and fails.
#   fuzz/run.sh BUILD TARGET RUNS [SEED]
set -uo pipefail
build=$1 target=$2 runs=$3 seed=${4:-1}
seeds=$(dirname "$0")/corpus/$target
mkdir -p "$build/corpus/$target" "$build/artifacts"
echo "== $target: $runs runs"
started=$SECONDS
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$build/$target" -runs="$runs" -seed="$seed" -timeout=30 -rss_limit_mb=4096 -max_len=1024 -len_control=0 \
  -print_final_stats=1 \
  -artifact_prefix="$build/artifacts/$target-" "$build/corpus/$target" "$seeds" > "$build/$target.log" 2>&1
status=$?
if [ $status -ne 0 ]; then
  tail -n 80 "$build/$target.log"
  echo "$target failed (status $status): inputs in $build/artifacts"
  exit 1
fi
grep -E "^#[0-9]+[[:space:]]+DONE" "$build/$target.log" | tail -n 1
echo "$target: $((SECONDS - started)) s"
