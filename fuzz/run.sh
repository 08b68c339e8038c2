#!/usr/bin/env bash
# Runs fuzz programs of the fuzz preset by hand: each with its own working corpus (the shipped corpus/NAME
# seeds it; what the run finds stays in WORK/NAME, not in the repository), crashes, leaks, timeouts and
# inputs over the memory limit kept as WORK/NAME/crash-*, leak-*, timeout-*, oom-*.
# Usage: fuzz/run.sh SECONDS NAME... (env: WORK=/tmp/nox-fuzz, RUNS=10000000, JOBS=1 processes per program)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=$1
shift
work=${WORK:-/tmp/nox-fuzz}
for name in "$@"; do
  bin=build/fuzz/fuzz/${name}_libfuzzer
  [ -x "$bin" ] || { echo "no $bin: cmake --preset fuzz && cmake --build --preset fuzz -j 4" >&2; exit 1; }
  mkdir -p "$work/$name/corpus"
  (cd "$work/$name" && "$OLDPWD/$bin" -rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" \
    -runs="${RUNS:-10000000}" -jobs="${JOBS:-1}" -workers="${JOBS:-1}" -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$work/$name/" corpus "$OLDPWD/fuzz/corpus/$name" > "$work/$name/log" 2>&1) &
done
wait
for name in "$@"; do
  # -jobs writes each process's output to fuzz-N.log.
  log=$work/$name/fuzz-0.log
  start=$(grep -m1 -o 'INITED cov: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
  end=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  runs=$(cat "$work/$name"/fuzz-*.log | grep -o 'stat::number_of_executed_units: *[0-9]*' | grep -o '[0-9]*$' |
    paste -sd+ | bc)
  found=$(ls "$work/$name" | grep -cE '^(crash|leak|timeout|oom|slow-unit)-' || true)
  echo "$name runs=$runs cov_start=$start cov_end=$end findings=$found"
done
