#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 20)
# from the seed corpus. New inputs go to the build folder, not the repo.
set -euo pipefail
seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
build=${FUZZ_BUILD:-$here/../build-fuzz}
cxx=${FUZZ_CXX:-clang++-19}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: skipped, $cxx is not installed (Debian: clang-19 libclang-rt-19-dev)"
  exit 0
fi
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
passed=0 failed=0
for target in uid_line utf8 slot_name agent_wire; do
  mkdir -p "$build/corpus/$target" "$build/artifacts"
  if "$build/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/${target}-" \
       "$build/corpus/$target" "$here/corpus/$target" >"$build/$target.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -n 40 "$build/$target.log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$build/$target.log")
  echo "fuzz $target: ${runs:-?} executions in ${seconds}s"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
