#!/usr/bin/env bash
# Runs the whole test suite: every leg in scripts/legs, in order. Installs what it needs.
# KEL_LEGS="10 20" runs only the legs whose names start with those numbers.
. "$(dirname "$0")/lib.sh"

failed=()
passed=0
for leg in "$KEL_ROOT"/scripts/legs/*.sh; do
  name=$(basename "$leg" .sh)
  if [ -n "${KEL_LEGS:-}" ] && ! [[ " $KEL_LEGS " == *" ${name%%-*} "* ]]; then continue; fi
  echo "==== leg $name"
  start=$(date +%s)
  if bash "$leg"; then
    echo "==== leg $name passed in $(($(date +%s) - start)) s"
    passed=$((passed + 1))
  else
    echo "==== leg $name FAILED after $(($(date +%s) - start)) s"
    failed+=("$name")
  fi
done
if [ $((passed + ${#failed[@]})) -eq 0 ]; then
  echo "no leg matches KEL_LEGS=\"${KEL_LEGS:-}\""
  exit 1
fi
[ ${#failed[@]} -eq 0 ] || echo "failed legs: ${failed[*]}"
echo "legs: $passed passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
