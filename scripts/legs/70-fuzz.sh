#!/usr/bin/env bash
# The libFuzzer harnesses of tests/fuzz, built once with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, each run for KEL_FUZZ_SECONDS (30 by default) from its seed corpus,
# as many at once as there are jobs. A crash, a leak, a sanitizer's report or an input over the
# time limit fails the leg; its input is left in build/fuzz/findings/<harness>/.
. "$(dirname "$0")/../lib.sh"
kel_need_build_packages
kel_need_service_packages
kel_need_packages clang libclang-rt-dev

build=$KEL_ROOT/build/fuzz
seconds=${KEL_FUZZ_SECONDS:-30}
cmake -S "$KEL_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKEL_BUILD_FUZZERS=ON \
  -DKEL_BUILD_SERVICE=ON -DKEL_BUILD_TESTS=OFF -DKEL_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$KEL_JOBS" --target kel_fuzzers >/dev/null

findings=$build/findings
rm -rf "$findings"

# Runs one harness; its figures when it found nothing, its log when it did.
fuzz() {
  local name=$1
  local work=$findings/$name
  # New inputs go to the run's own corpus: the seeds in the tree stay as they are.
  mkdir -p "$work/corpus"
  if "$build/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" \
    "$KEL_ROOT/tests/fuzz/corpus/$name" </dev/null >"$work/log" 2>&1; then
    local runs done
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$work/log")
    done=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | grep -oE 'cov: [0-9]+ ft: [0-9]+')
    echo "$name: $runs runs in $seconds s, $done"
  else
    echo "FAILED: $name found a fault; its input is in $work"
    tail -n 80 "$work/log"
    return 1
  fi
}

failed=0
running=0
for corpus in "$KEL_ROOT"/tests/fuzz/corpus/*/; do
  fuzz "$(basename "$corpus")" &
  running=$((running + 1))
  if [ "$running" -ge "$KEL_JOBS" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
# Nothing this leg started may outlive it.
kel_no_processes_left
[ "$failed" -eq 0 ]
