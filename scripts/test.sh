#!/usr/bin/env bash
# Runs the whole test suite: every leg in scripts/legs, in order. Installs what it needs.
# KEL_LEGS="10 20" runs only the legs whose names start with those numbers. The summary gives
# each leg's wall time and the CPU time of its processes (user and system, all cores).
. "$(dirname "$0")/lib.sh"

# children_cpu VAR: the CPU seconds of this shell's children that have ended so far, into VAR.
# Bash's times builtin, whose second line is theirs ("XmY.YYYs XmY.YYYs"), runs in this shell:
# in a subshell it would see only that subshell's children.
times_file=$(mktemp "${TMPDIR:-/tmp}/kel-times-XXXXXX")
trap 'rm -f "$times_file"' EXIT
children_cpu() {
  times >"$times_file"
  printf -v "$1" '%s' "$(tail -n 1 "$times_file" | tr 'ms' '  ' | awk '{ print $1 * 60 + $2 + $3 * 60 + $4 }')"
}
minutes() { awk -v before="$1" -v after="$2" 'BEGIN { printf "%.1f", (after - before) / 60 }'; }

failed=()
passed=0
summary=()
run_start=$SECONDS
children_cpu run_cpu
for leg in "$KEL_ROOT"/scripts/legs/*.sh; do
  name=$(basename "$leg" .sh)
  if [ -n "${KEL_LEGS:-}" ] && ! [[ " $KEL_LEGS " == *" ${name%%-*} "* ]]; then continue; fi
  echo "==== leg $name"
  start=$SECONDS
  children_cpu cpu
  if bash "$leg"; then
    outcome=passed
    passed=$((passed + 1))
  else
    outcome=FAILED
    failed+=("$name")
  fi
  wall=$((SECONDS - start))
  children_cpu now
  cpu=$(minutes "$cpu" "$now")
  echo "==== leg $name $outcome after $wall s"
  summary+=("$(printf '%-14s %-6s %6d s wall %7s CPU-min' "$name" "$outcome" "$wall" "$cpu")")
done
if [ $((passed + ${#failed[@]})) -eq 0 ]; then
  echo "no leg matches KEL_LEGS=\"${KEL_LEGS:-}\""
  exit 1
fi
echo "==== legs on $(nproc) cores"
printf '  %s\n' "${summary[@]}"
children_cpu now
printf '  %-21s %6d s wall %7s CPU-min\n' "all" "$((SECONDS - run_start))" "$(minutes "$run_cpu" "$now")"
[ ${#failed[@]} -eq 0 ] || echo "failed legs: ${failed[*]}"
echo "legs: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
